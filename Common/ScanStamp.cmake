# ScanStamp: the sealed header by which the mail filter tells the store's background
# pass that a delivered message was already scanned with these signatures.
if(TARGET platform_crypt AND TARGET platform_registry)
  find_package(OpenSSL REQUIRED)
  strata_library(Common_ScanStamp
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/ScanStamp.cpp
    DEPS platform_crypt platform_registry OpenSSL::Crypto)
  strata_test(Common_ScanStamp_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/ScanStampTests.cpp
    DEPS Common_ScanStamp)
  strata_fuzz(Common_ScanStamp_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/fuzz/ScanStampFuzz.cpp
    DEPS Common_ScanStamp
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/fuzz/stamp-corpus)
endif()
