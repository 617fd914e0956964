# The administration operations beyond settings (statistics, profiles and groups,
# configuration transfer and notifiers, directory and accounts, the login check) as a
# library of plain functions; the module's Ops*.cpp members call them, and the tests
# call them without the module.
if(NOT TARGET AdminOps AND TARGET Common_SettingsHelpers AND TARGET Common_Impersonation
   AND TARGET Common_SystemInfo AND TARGET Common_Logging AND TARGET Common_Singleton
   AND TARGET platform_tasks)
  strata_library(AdminOps
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops/OpsStats.cpp ${CMAKE_CURRENT_LIST_DIR}/ops/OpsProfiles.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ops/OpsConfig.cpp ${CMAKE_CURRENT_LIST_DIR}/ops/OpsDirectory.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ops/OpsLogon.cpp ${CMAKE_CURRENT_LIST_DIR}/ops/OpsReports.cpp
    DEPS Common_SettingsHelpers Common_ServiceUtils Common_Impersonation Common_SystemInfo Common_Logging
         Common_Singleton Common_HRX platform_registry platform_file platform_com platform_automation platform_tasks platform_base)
  strata_idl(AdminOps ${PROJECT_SOURCE_DIR}/statsstore/StatsStore.idl)
  strata_idl(AdminOps ${PROJECT_SOURCE_DIR}/directorylink/DirectoryLink.idl)
  strata_idl(AdminOps ${PROJECT_SOURCE_DIR}/settings/ConfPorter/ConfPorter.idl)
  strata_idl(AdminOps ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
  strata_idl(AdminOps ${PROJECT_SOURCE_DIR}/settings/ConfStore/ConfStore.idl)
  strata_log_source_names(AdminOps)
endif()
if(TARGET AdminOps AND DEFINED ADMINGATE_TARGET AND TARGET ${ADMINGATE_TARGET})
  target_link_libraries(${ADMINGATE_TARGET} PRIVATE AdminOps)
endif()
