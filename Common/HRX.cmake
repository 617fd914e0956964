# The HRESULT convention (HRXBase/HRX/HRXEx), compiled into every deliverable.
strata_library(Common_HRX SOURCES ${CMAKE_CURRENT_LIST_DIR}/HRX.cpp DEPS platform_automation platform_base)
strata_test(Common_HRX_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/HRXTests.cpp DEPS Common_HRX)
