# Settings access of every module: the shared vocabulary (Settings/SettingNames.h),
# the log statements of the settings modules and the typed setting reads.

# The module's logger once the logging units can be built; until then the settings
# code logs nowhere (tests install a sink of their own).
strata_library(Common_SettingsLog SOURCES ${CMAKE_CURRENT_LIST_DIR}/Settings/SettingsLog.cpp)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/HRX.h AND TARGET Common_Logging)
  target_link_libraries(Common_SettingsLog PUBLIC Common_Logging)
  target_compile_definitions(Common_SettingsLog PRIVATE STRATA_SETTINGS_WITH_LOGGER=1)
  strata_log_source_names(Common_SettingsLog)
endif()

# The typed setting reads, compiled into every module that reads settings.
if(TARGET Common_HRX AND TARGET Common_ServiceUtils AND TARGET platform_com AND COMMAND strata_idl)
  if(NOT STRATA_IDL_DIR)
    set(STRATA_IDL_DIR ${PROJECT_SOURCE_DIR}/platform/idl)
  endif()
  # The process's one settings component: a shared library, unlike the units above, so
  # that every module of a process reaches the same one.
  add_library(Common_SettingsComponent SHARED ${CMAKE_CURRENT_LIST_DIR}/Settings/SettingsComponent.cpp)
  target_link_libraries(Common_SettingsComponent PUBLIC platform_com platform_registry platform_base)
  _strata_common(Common_SettingsComponent)
  set_target_properties(Common_SettingsComponent PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${STRATA_BIN})
  strata_idl(Common_SettingsComponent ${PROJECT_SOURCE_DIR}/settings/ConfStore/ConfStore.idl)
  strata_library(Common_SettingsHelpers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Settings/SettingsHelpers.cpp
    DEPS Common_HRX Common_ServiceUtils Common_SettingsLog Common_SettingsComponent platform_com platform_registry
         platform_automation)
  strata_log_source_names(Common_SettingsHelpers)
  strata_idl(Common_SettingsHelpers ${PROJECT_SOURCE_DIR}/settings/ConfStore/ConfStore.idl)
  strata_test(Common_SettingsHelpers_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SettingsHelpersTests.cpp
    DEPS Common_SettingsHelpers)
endif()
