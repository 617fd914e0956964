# The registration benchmark also measures the registrator of a running MailHost
# from another process: it runs the service with the stand-in engine and the doubles
# module. The benchmark is declared after this folder, hence the deferred call; the
# engine client and the engine join the build later, so they go by name.
function(_registration_bench_service)
  if(TARGET registration_bench AND TARGET MailHost AND TARGET RegistrationServiceDoubles
     AND COMMAND strata_idl_proxy)
    strata_idl_proxy(registration_bench ${PROJECT_SOURCE_DIR}/mailhost/KRXExchService.idl)
    strata_idl_proxy(registration_bench ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
    target_link_libraries(registration_bench PRIVATE platform_service platform_registry platform_comremote
                          engineclient)
    add_dependencies(registration_bench MailHost RegistrationServiceDoubles mailhost_testpeer kvengine reg regsvr sc
                     strata-scm ConfStore ConfMirror ConfPorter SharedTypes ScanBridge AttachRules DirectoryLink)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/.. CALL _registration_bench_service)
