# The registrator in the running main service: the statistics store and the mail
# notifier as classes MailHost loads through its component table, and a test program
# that runs the service with the stand-in engine under the machine's service manager
# and submits a message with scanagent; and the registration harness on the road of
# the real engine proxy. scanagent, the engine, the host tests' peer
# and the engine client join the build later in the tree; names are enough below.
if(TARGET platform_service AND TARGET MailHost)
  strata_module(RegistrationServiceDoubles SOURCES RegistrationServiceDoubles.cpp
    DEPS Common_ServiceUtils Common_HRX platform_com platform_automation platform_base)
  strata_idl(RegistrationServiceDoubles ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
  set_target_properties(RegistrationServiceDoubles PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)

  strata_test(MailHostRegistrationService_tests SOURCES ServiceRegistrationTests.cpp HarnessScanTests.cpp
    DEPS platform_service platform_crypt platform_registry platform_kernel platform_file Common_Logging Common_Singleton
         engineclient ${CMAKE_DL_LIBS})
  if(TARGET MailHostRegistrationService_tests)
    add_dependencies(MailHostRegistrationService_tests MailHost scanagent RegistrationServiceDoubles
                     mailhost_testpeer reg regsvr sc strata-scm ConfStore ConfMirror ConfPorter SharedTypes
                     ScanBridge AttachRules DirectoryLink kvengine registration-harness)
  endif()
endif()

# With the statistics store built (its folder comes later in the tree), the test
# also runs against it.
function(_registration_service_store)
  if(TARGET StatsStore AND TARGET MailHostRegistrationService_tests)
    add_dependencies(MailHostRegistrationService_tests StatsStore)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _registration_service_store)
