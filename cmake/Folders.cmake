# Folders of the system; each joins the build as soon as it has a CMakeLists.txt.
foreach(folder Common sharedtypes settings mailhost scanbridge attachrules directorylink statsstore alerts
               logs admin exchange tools standins install bench tests packaging)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
    add_subdirectory(${folder})
  endif()
endforeach()
