# Qt 6 Widgets for the administration console. The fuzz build leaves it out: no decoder
# of outside bytes lives in the widgets, and the clang build needs no GUI.
#
#   strata_qt_test(<name> SOURCES ... [DEPS ...] CASES <class>... [XVFB_CASES <class>...])
#       -> QtTest program; every test class is one CTest test, run headless
#          (QT_QPA_PLATFORM=offscreen, Fusion style) inside a machine of its own;
#          XVFB_CASES run in a real X window on a private Xvfb display instead.
set(STRATA_HAVE_QT OFF)
if(NOT STRATA_FUZZ)
  find_package(Qt6 QUIET COMPONENTS Widgets Test)
  if(Qt6Widgets_FOUND AND Qt6Test_FOUND)
    set(STRATA_HAVE_QT ON)
  endif()
endif()

function(strata_qt_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;CASES;XVFB_CASES" ${ARGN})
  if(NOT STRATA_HAVE_QT)
    return()
  endif()
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/testsupport/QtTestMain.cpp)
  target_link_libraries(${name} PRIVATE ${A_DEPS} strata_testsupport Qt6::Widgets Qt6::Test)
  target_compile_definitions(${name} PRIVATE STRATA_TEST_BIN_DIR="${STRATA_BIN}"
                                             STRATA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  foreach(case ${A_CASES})
    add_test(NAME ${name}.${case} COMMAND ${name} ${case})
    set_tests_properties(${name}.${case} PROPERTIES TIMEOUT 60
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;STRATA_BIN_DIR=${STRATA_BIN};DBUS_SESSION_BUS_ADDRESS=disabled:")
  endforeach()
  find_program(STRATA_XVFB_RUN xvfb-run)
  foreach(case ${A_XVFB_CASES})
    if(NOT STRATA_XVFB_RUN)
      break()
    endif()
    # Without a session bus LeakSanitizer would report what libdbus keeps.
    add_test(NAME ${name}.${case}
      COMMAND ${STRATA_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${name}> ${case})
    set_tests_properties(${name}.${case} PROPERTIES TIMEOUT 60
      ENVIRONMENT "QT_QPA_PLATFORM=xcb;STRATA_BIN_DIR=${STRATA_BIN};DBUS_SESSION_BUS_ADDRESS=disabled:")
  endforeach()
endfunction()
