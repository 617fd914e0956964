# The scan pipeline of the running main service: the neighbours it calls as COM
# classes MailHost loads through its component table, and a test program that runs
# the service under the machine's service manager and submits messages with scanagent.
# scanagent, the test peer of the host tests and the engine client join the build
# later in the tree; names are enough for the links and dependencies below.
if(TARGET platform_service AND TARGET MailHost)
  strata_module(ScanPipelineDoubles SOURCES ScanPipelineDoubles.cpp
    DEPS Common_ServiceUtils platform_com platform_automation platform_base)
  strata_idl(ScanPipelineDoubles ${PROJECT_SOURCE_DIR}/scanbridge/ScanBridge/ScanBridge.idl)
  strata_idl(ScanPipelineDoubles ${PROJECT_SOURCE_DIR}/mailhost/KRXExchService.idl)
  strata_idl(ScanPipelineDoubles ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
  strata_idl(ScanPipelineDoubles ${PROJECT_SOURCE_DIR}/attachrules/AttachRules.idl)
  strata_idl(ScanPipelineDoubles ${PROJECT_SOURCE_DIR}/directorylink/DirectoryLink.idl)
  set_target_properties(ScanPipelineDoubles PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  strata_test(MailHostScanService_tests SOURCES MailHostScanServiceTests.cpp
    DEPS platform_service platform_registry platform_kernel Common_Logging Common_Singleton engineclient
         ${CMAKE_DL_LIBS})
  if(TARGET MailHostScanService_tests)
    add_dependencies(MailHostScanService_tests MailHost scanagent ScanPipelineDoubles mailhost_testpeer reg regsvr
                     sc strata-scm ConfStore ConfMirror SharedTypes kvengine)
  endif()
endif()
