# The administration operations beyond settings, called in process against an
# installed test machine, with doubles for the components they forward to.
if(TARGET AdminOps)
  strata_test(AdminOps_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpsTests.cpp DEPS AdminOps)
  # The installation registers the settings component the operations read.
  foreach(_module ConfStore ConfMirror ConfPorter SharedTypes reg regsvr)
    if(TARGET ${_module})
      add_dependencies(AdminOps_tests ${_module})
    endif()
  endforeach()
endif()
