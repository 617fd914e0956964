# The product module table (module name -> shipped file name).
strata_library(Common_ProductModules SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProductModules.cpp)
strata_test(Common_ProductModules_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ProductModulesTests.cpp
  DEPS Common_ProductModules)
