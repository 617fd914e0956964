# The names, kinds and limits of the objects of the restart protocol, and the
# creation of the restart gate with its access list.
strata_library(Common_NamedObjects SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/NamedObjects.cpp
  DEPS Common_ServiceControl platform_kernel platform_security)
strata_test(Common_NamedObjects_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/NamedObjectsTests.cpp
  DEPS Common_NamedObjects)
