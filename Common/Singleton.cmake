# Single instances and scope guards: header-only templates every deliverable compiles in.
add_library(Common_Singleton INTERFACE)
target_include_directories(Common_Singleton INTERFACE ${PROJECT_SOURCE_DIR})
strata_test(Common_Singleton_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SingletonTests.cpp DEPS Common_Singleton)
