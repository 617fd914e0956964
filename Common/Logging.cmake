# Logging of every module: the logger front end, its live settings, the request queue
# with the line writer, log files and the log-server client.

# The source column of a log line is the statement's source path without its first
# two characters, so __FILE__ must read "./File.cpp". Every target that links the
# logging gets that for the sources of its own folder (a usage requirement below);
# strata_log_source_names(<target>) does the same for sources in its subfolders.
function(strata_log_source_names target)
  get_target_property(_base ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  foreach(_source ${_sources})
    get_filename_component(_path "${_source}" ABSOLUTE BASE_DIR ${_base})
    get_filename_component(_dir "${_path}" DIRECTORY)
    if(NOT _dir STREQUAL _base)
      # Options of a source come after those of its target, so this map wins.
      set_property(SOURCE ${_path} APPEND PROPERTY COMPILE_OPTIONS "-fmacro-prefix-map=${_dir}/=./")
    endif()
  endforeach()
endfunction()

set(_logging_deps)
foreach(_dep platform_base platform_kernel platform_registry platform_file platform_resources platform_sysinfo
             platform_automation platform_com Common_HRX Common_Singleton Common_SystemInfo)
  list(APPEND _logging_deps $<TARGET_NAME_IF_EXISTS:${_dep}>)
endforeach()

strata_library(Common_Logging
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CFileLogger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFunctionTracer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GetDefaultLogFileName.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogSettings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CLoggingParameters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRequestQueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFileLogWorkerThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CModuleVersionInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PreserveFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SimpleLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/COMLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GetLogDataSize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TruncateLogToData.cpp
  DEPS ${_logging_deps} Threads::Threads)
# Each module that links the logging has a logger of its own: nothing of it is
# exported to other modules of the process. The singletons are instantiated here with
# hidden visibility, which also wins over the copies a module's own sources make.
set_target_properties(Common_Logging PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(Common_Logging PUBLIC "-fmacro-prefix-map=$<TARGET_PROPERTY:SOURCE_DIR>/=./")

strata_program(strata-logdemo SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/LogDemo.cpp DEPS Common_Logging)
strata_log_source_names(strata-logdemo)

strata_test(Common_Logging_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/RequestQueueTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MessageTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LogSettingsTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/PreserveFileTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/FileLoggerTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/COMLogTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ModuleLoggerTests.cpp
  DEPS Common_Logging ${CMAKE_DL_LIBS})
strata_module(LogTestModule SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/LogTestModule.cpp DEPS Common_Logging)
if(TARGET Common_Logging_tests)
  strata_log_source_names(Common_Logging_tests)
  # The tests read the program's own version block into the module information block.
  if(COMMAND _strata_resources_attach)
    _strata_resources_attach(Common_Logging_tests app)
  endif()
  # The multi-process test starts the demo program; another test loads the module.
  add_dependencies(Common_Logging_tests strata-logdemo LogTestModule)
endif()

strata_bench(logging_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/LoggingBench.cpp DEPS Common_Logging platform_registry)
if(TARGET logging_bench)
  strata_log_source_names(logging_bench)
endif()
