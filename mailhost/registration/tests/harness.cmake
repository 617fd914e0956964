# The registration harness scans through the engine proxy, so it needs the proxy's
# interface. The harness is declared after this folder, hence the deferred call.
function(_registration_harness_engine_proxy)
  if(TARGET registration-harness)
    strata_idl(registration-harness ${PROJECT_SOURCE_DIR}/scanbridge/ScanBridge/ScanBridge.idl)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/.. CALL _registration_harness_engine_proxy)
