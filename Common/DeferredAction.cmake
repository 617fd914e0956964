# Deferred actions: a header-only worker for owners' periodic and one-shot jobs.
add_library(Common_DeferredAction INTERFACE)
target_include_directories(Common_DeferredAction INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(Common_DeferredAction INTERFACE Common_Logging $<TARGET_NAME_IF_EXISTS:platform_kernel>
                                                      $<TARGET_NAME_IF_EXISTS:platform_com>)
strata_test(Common_DeferredAction_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/DeferredActionTests.cpp
            DEPS Common_DeferredAction)
