# The crash handler: a dump of the process when it crashes or the runtime terminates
# it, by the configured dumper or as an ELF core file.
strata_library(Common_ElfCore SOURCES ${CMAKE_CURRENT_LIST_DIR}/ElfCore.cpp)
strata_library(Common_CrashHandler SOURCES ${CMAKE_CURRENT_LIST_DIR}/CrashHandler.cpp
  DEPS Common_ElfCore platform_registry platform_base ${CMAKE_DL_LIBS})
strata_program(crashhandler_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CrashHandlerPeer.cpp
  DEPS Common_CrashHandler)
strata_test(Common_CrashHandler_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CrashHandlerTests.cpp
  DEPS Common_CrashHandler platform_registry)
if(TARGET Common_CrashHandler_tests)
  add_dependencies(Common_CrashHandler_tests crashhandler_peer)
endif()
