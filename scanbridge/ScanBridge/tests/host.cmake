# The proxy from the component host of the main service, in process, in an installed
# machine against the stand-in engine.
if(TARGET MailHostCore AND TARGET engineclient)
  strata_test(ScanBridgeHost_tests SOURCES HostTests.cpp
    DEPS MailHostCore engineclient platform_registry platform_file platform_kernel)
  if(TARGET ScanBridgeHost_tests)
    add_dependencies(ScanBridgeHost_tests ScanBridge kvengine reg regsvr ConfStore ConfMirror ConfPorter SharedTypes)
  endif()
endif()
