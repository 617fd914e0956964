# Where `cmake --install` and the Debian package put the system (FHS):
#   /usr/lib/strata           programs, modules, platform libraries and what they read beside them
#   /usr/share/strata         installation data (install/) and the scripts that lay out a machine
#   /lib/systemd/system       the service manager's unit
#   /var/lib/strata (0700)    the machine root, laid out by the package's postinst, never shipped
#   /var/log/strata           logs
# Programs find each other through RPATH $ORIGIN and their folder, so the layout under
# /usr/lib/strata is the build tree's bin/ folder, file for file.
set(STRATA_INSTALL_BIN lib/strata)
set(STRATA_INSTALL_DATA share/strata)
set(STRATA_INSTALL_UNITS /lib/systemd/system)
set(STRATA_MACHINE_ROOT /var/lib/strata)
set(STRATA_LOG_ROOT /var/log/strata)

# Installs a program, module or platform library unless it exists only for tests: built
# from a tests/ or bench/ folder (peers, doubles, probes, harnesses).
function(_strata_install target)
  if(STRATA_FUZZ)
    return()
  endif()
  set(paths ${CMAKE_CURRENT_LIST_DIR})
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND paths ${path})
  endforeach()
  foreach(path ${paths})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    if(rel MATCHES "(^|/)(tests|bench)(/|$)")
      return()
    endif()
  endforeach()
  # Libraries are read, not run: 0644 as Debian expects.
  install(TARGETS ${target}
    RUNTIME DESTINATION ${STRATA_INSTALL_BIN}
    LIBRARY DESTINATION ${STRATA_INSTALL_BIN}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
