# System information (CSystemInfo): the emulated Windows version and the mail server's
# generation and roles, and a small program that prints them.
strata_library(Common_SystemInfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/CSystemInfo.cpp
  DEPS platform_sysinfo platform_registry platform_base)
strata_program(strata-sysinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/SystemInfoTool.cpp
  DEPS Common_SystemInfo Common_Singleton)
strata_resources(strata-sysinfo FILE_DESCRIPTION "Kyrix Strata Suite system information")
strata_test(Common_SystemInfo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CSystemInfoTests.cpp
  DEPS Common_SystemInfo platform_registry)
