# IIS: what the SMTP sinks share about the transport's message: the property and
# address reads, the header decoder and the stream over a message's content.
if(TARGET platform_smtp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/CFileLogger.h)
  strata_library(Common_IIS
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/IIS/helpers.cpp ${CMAKE_CURRENT_LIST_DIR}/IIS/DecodeHelpers.cpp
            ${CMAKE_CURRENT_LIST_DIR}/IIS/CMailMsgStream.cpp
    DEPS Common_ServiceUtils Common_Logging Common_HRX platform_smtp platform_kernel platform_base)
  strata_log_source_names(Common_IIS)
  strata_test(Common_IIS_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/IIS/tests/IISTests.cpp DEPS Common_IIS)
  strata_fuzz(Common_IIS_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/IIS/tests/fuzz/HeaderFuzz.cpp
    DEPS Common_IIS
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/IIS/tests/fuzz/corpus)
endif()
