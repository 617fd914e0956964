# Logon checks and thread impersonation over PAM (the administration server's account
# check and the alert senders that act as the service account).
if(TARGET platform_base)
  find_library(STRATA_IMPERSONATION_PAM pam REQUIRED)
  strata_library(Common_Impersonation SOURCES ${CMAKE_CURRENT_LIST_DIR}/Impersonation.cpp
    DEPS platform_base platform_security ${STRATA_IMPERSONATION_PAM})
  # pam_unix calls crypt_r; under the sanitizers its interceptor only finds libcrypt
  # when the library is loaded at start-up.
  target_link_libraries(Common_Impersonation PUBLIC "-Wl,--no-as-needed" crypt "-Wl,--as-needed")
  strata_test(Common_Impersonation_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ImpersonationTests.cpp
    DEPS Common_Impersonation)
endif()
