# The engine cases of the scenario and worker tests run with the real engine proxy as
# well: its module, the stand-in engine and what installs a test machine. The
# scanning bridge configures after this folder, so its targets are named only.
if(TARGET MailHostScan_tests)
  target_sources(MailHostScan_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/RealEngine.cpp)
  add_dependencies(MailHostScan_tests ScanBridge kvengine reg regsvr ConfStore ConfMirror ConfPorter SharedTypes)
endif()
