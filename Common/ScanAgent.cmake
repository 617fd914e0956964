# ScanAgent: the agent side of the main service's stream scanner (the object that hands
# a message to StreamScanner and takes its callbacks), shared by the scanagent tool and
# the mail-server bridges. A program that uses it compiles in the shared interfaces'
# proxies (strata_idl_proxy of SharedTypes.idl), since the service calls the agent back.
# (ServiceUtils.cmake comes after this fragment; a link to a later target is fine.)
if(TARGET platform_comremote AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/Helpers/ServiceUtils.cpp)
  strata_library(Common_ScanAgent
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScanAgent/ScanAgent.cpp
    DEPS Common_ServiceUtils platform_com platform_automation platform_kernel platform_base)
  strata_idl(Common_ScanAgent ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
endif()
