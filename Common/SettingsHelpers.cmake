# Settings access of every module: the shared vocabulary (Settings/SettingNames.h),
# the log statements of the settings modules and the typed setting reads.

# The module's logger once the logging units can be built; until then the settings
# code logs nowhere (tests install a sink of their own).
strata_library(Common_SettingsLog SOURCES ${CMAKE_CURRENT_LIST_DIR}/Settings/SettingsLog.cpp)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/HRX.h AND TARGET Common_Logging)
  target_link_libraries(Common_SettingsLog PUBLIC Common_Logging)
  target_compile_definitions(Common_SettingsLog PRIVATE STRATA_SETTINGS_WITH_LOGGER=1)
endif()
