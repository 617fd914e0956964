# Named synchronisation objects: work-in-flight markers, named event pairs, critical
# section and named mutex guards.
strata_library(Common_NamedSync SOURCES ${CMAKE_CURRENT_LIST_DIR}/NamedSync.cpp DEPS platform_kernel)
strata_test(Common_NamedSync_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/NamedSyncTests.cpp DEPS Common_NamedSync)
if(TARGET kernel_peer)
  add_dependencies(Common_NamedSync_tests kernel_peer)
endif()
