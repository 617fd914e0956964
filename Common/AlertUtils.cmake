# AlertUtils: error alerts through the event-log alerter and the error texts behind them.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/HRX.h AND TARGET platform_resources)
  strata_library(Common_AlertUtils
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/AlertUtils.cpp
    DEPS Common_HRX platform_automation platform_base platform_resources)
  # The alerter's interface comes from its own type library.
  strata_idl(Common_AlertUtils ${PROJECT_SOURCE_DIR}/alerts/SysDiary/SysDiary.idl)
  # The "Error in" line goes to the module's logger once the logging units exist.
  target_link_libraries(Common_AlertUtils PUBLIC $<TARGET_NAME_IF_EXISTS:Common_Logging>)
  target_compile_definitions(Common_AlertUtils PRIVATE $<$<TARGET_EXISTS:Common_Logging>:STRATA_HAVE_FILE_LOGGER=1>)
  strata_test(Common_AlertUtils_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/AlertUtilsTests.cpp
    DEPS Common_AlertUtils)
endif()
