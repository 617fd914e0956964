# Build helpers shared by every folder.
#
#   strata_platform_library(<area> SOURCES ... [DEPS ...])  -> shared library platform_<area>
#   strata_library(<name> SOURCES ... [DEPS ...])           -> static PIC library (Common/ units)
#   strata_module(<name> SOURCES ... [DEPS ...])            -> shared module <name>.so (no lib prefix)
#   strata_program(<name> SOURCES ... [DEPS ...])           -> program <name> in bin/
#   strata_test(<name> SOURCES ... [DEPS ...])              -> GoogleTest program, cases registered with CTest
#   strata_bench(<name> SOURCES ... [DEPS ...])             -> benchmark program in bin/bench
#   strata_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>) -> libFuzzer target (fuzz build only), run by CTest
#
# Programs, modules and platform libraries all land in ${STRATA_BIN} (the "installation
# folder"); everything finds its neighbours there through $ORIGIN. Those not built for tests
# are installed to the same layout under /usr/lib/strata (cmake/Install.cmake).

include(CMakeParseArguments)
include(${CMAKE_CURRENT_LIST_DIR}/Resources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Install.cmake)

function(_strata_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN;${STRATA_BIN}"
    INSTALL_RPATH "$ORIGIN")
endfunction()

function(strata_platform_library area)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(platform_${area} SHARED ${A_SOURCES})
  target_link_libraries(platform_${area} PUBLIC ${A_DEPS})
  _strata_common(platform_${area})
  set_target_properties(platform_${area} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${STRATA_BIN})
  _strata_install(platform_${area} ${A_SOURCES})
endfunction()

function(strata_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  _strata_common(${name})
endfunction()

function(strata_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${STRATA_BIN})
  _strata_resources_attach(${name} dll)
  if(STRATA_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  _strata_install(${name} ${A_SOURCES})
endfunction()

function(strata_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${STRATA_BIN})
  _strata_resources_attach(${name} app)
  if(STRATA_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  _strata_install(${name} ${A_SOURCES})
endfunction()

function(strata_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(STRATA_FUZZ)
    # Defined but never built, so that what folders declare on the test still configures.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} strata_testmain strata_testsupport GTest::gtest GTest::gmock)
    _strata_common(${name})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} strata_testmain strata_testsupport GTest::gtest GTest::gmock)
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "STRATA_BIN_DIR=${STRATA_BIN}")
endfunction()

function(strata_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(STRATA_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} strata_testsupport)
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${STRATA_BIN}/bench)
endfunction()

function(strata_fuzz name)
  if(NOT STRATA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _strata_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set(work ${PROJECT_BINARY_DIR}/fuzz/${name}.corpus)
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env STRATA_TEST=1
      ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${A_CORPUS} -DWORK=${work}
      -DSECONDS=${STRATA_FUZZ_SECONDS} -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
endfunction()
