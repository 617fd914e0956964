# The message-store routines of the mailbox notifier, over the platform's MAPI subset.
if(TARGET platform_mapi)
  strata_library(Common_MAPI SOURCES ${CMAKE_CURRENT_LIST_DIR}/MAPI/mapihelpers.cpp
    DEPS platform_mapi platform_registry Common_Logging Common_HRX Common_ServiceUtils)
  strata_log_source_names(Common_MAPI)
  strata_test(Common_MAPI_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/MAPI/tests/mapihelpersTests.cpp
    DEPS Common_MAPI platform_registry)
  if(TARGET Common_MAPI_tests)
    strata_log_source_names(Common_MAPI_tests)
  endif()
endif()
