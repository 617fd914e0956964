# The service frame and what it stands on: the installation log, service control
# and security helpers, the logon right, and KRXE::CAtlServiceModuleT (AtlModuleFix).
strata_library(Common_ServiceRegisterLogger
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CServiceRegisterLogger.cpp
  DEPS platform_base platform_registry platform_file Common_Singleton)
strata_library(Common_ServiceControl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CServiceControl.cpp ${CMAKE_CURRENT_LIST_DIR}/SecurityHelpers.cpp
  DEPS platform_base platform_kernel platform_service platform_security)
if(TARGET platform_com)
  strata_library(Common_AtlModuleFix
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AtlModuleFix.cpp ${CMAKE_CURRENT_LIST_DIR}/ServiceLogonRight.cpp
    DEPS Common_ServiceRegisterLogger Common_ServiceControl platform_com platform_eventlog
         platform_service platform_security platform_kernel platform_registry)
  # Module-log lines and traces go to the module's logger once the logging units exist.
  target_link_libraries(Common_AtlModuleFix PUBLIC $<TARGET_NAME_IF_EXISTS:Common_Logging>)
  target_compile_definitions(Common_AtlModuleFix PRIVATE $<$<TARGET_EXISTS:Common_Logging>:STRATA_HAVE_FILE_LOGGER=1>)
  strata_program(FrameTestService SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/FrameTestService.cpp
    DEPS Common_AtlModuleFix)
  strata_test(Common_ServiceFrame_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ServiceRegisterLoggerTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ServiceControlTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ServiceFrameTests.cpp
    DEPS Common_AtlModuleFix platform_eventlog platform_service platform_registry)
  if(TARGET Common_ServiceFrame_tests)
    add_dependencies(Common_ServiceFrame_tests FrameTestService strata-scm sc service_peer eventlog)
  endif()
endif()
