# strata_idl(<target> <file.idl> [IMPORTS dirs...] [BACKENDS names...])
#
# Runs the interface compiler on <file.idl> at build time. Outputs go to
# ${PROJECT_BINARY_DIR}/generated/<dir of the file relative to the repo>/: <stem>.h and
# <stem>_typeinfo.cpp, plus what extra BACKENDS write. Each .idl is compiled once
# per build tree into a static library idl_<path> (its type information); every
# target that names the file links that library, and through it the libraries of
# the files it imports, so `import "sharedtypes/SharedTypes.idl"` finds its header
# already generated. Imports resolve against the file's folder, IMPORTS and the
# repo root.

set(STRATA_IDL_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Folder of the interface compiler")

function(_strata_idl_find out name from_dir)
  foreach(dir ${from_dir} ${ARGN} ${PROJECT_SOURCE_DIR})
    if(EXISTS ${dir}/${name})
      get_filename_component(found ${dir}/${name} ABSOLUTE)
      set(${out} ${found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets up generation of one file (once) and returns the name of its library.
function(_strata_idl_setup out abs imports backends)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  string(MAKE_C_IDENTIFIER "${rel}" key)
  set(lib idl_${key})
  get_property(done GLOBAL PROPERTY STRATA_IDL_LIB_${key} SET)
  if(done)
    set(${out} ${lib} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY STRATA_IDL_LIB_${key} ${lib})
  get_filename_component(reldir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  get_filename_component(srcdir ${abs} DIRECTORY)
  set(outdir ${PROJECT_BINARY_DIR}/generated/${reldir})

  # Imports known at configure time so their libraries come first.
  file(STRINGS ${abs} lines REGEX "^[ \t]*import[ \t]+\"")
  set(deplibs "")
  set(depfiles "")
  foreach(line ${lines})
    string(REGEX MATCHALL "\"[^\"]+\"" names "${line}")
    foreach(q ${names})
      string(REPLACE "\"" "" name ${q})
      string(TOLOWER ${name} lower)
      if(lower MATCHES "^(oaidl|ocidl|objidl|unknwn|wtypes|oleidl)\\.idl$")
        continue()
      endif()
      _strata_idl_find(found ${name} ${srcdir} ${imports})
      if(found)
        _strata_idl_setup(dep ${found} "${imports}" "")
        list(APPEND deplibs ${dep})
        list(APPEND depfiles ${found})
      endif()
    endforeach()
  endforeach()

  set(outputs "")
  set(bargs "")
  set(all_backends header typeinfo ${backends})
  list(REMOVE_DUPLICATES all_backends)
  foreach(b ${all_backends})
    list(APPEND bargs --backend ${b})
    if(b STREQUAL "header")
      list(APPEND outputs ${outdir}/${stem}.h)
    elseif(b STREQUAL "typeinfo")
      list(APPEND outputs ${outdir}/${stem}_typeinfo.cpp)
    else()
      execute_process(COMMAND ${Python3_EXECUTABLE} ${STRATA_IDL_DIR}/stidl.py --outputs --backend ${b}
                      OUTPUT_VARIABLE suffixes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "strata_idl: unknown backend ${b}")
      endif()
      foreach(s ${suffixes})
        list(APPEND outputs ${outdir}/${stem}${s})
      endforeach()
    endif()
  endforeach()
  set(iargs "")
  foreach(dir ${imports})
    get_filename_component(d ${dir} ABSOLUTE)
    list(APPEND iargs -I ${d})
  endforeach()
  file(GLOB compiler_files ${STRATA_IDL_DIR}/*.py)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${STRATA_IDL_DIR}/stidl.py ${abs} -o ${outdir} -I ${PROJECT_SOURCE_DIR} ${iargs}
            --relpath ${rel} ${bargs}
    DEPENDS ${abs} ${depfiles} ${compiler_files}
    COMMENT "Interface compiler: ${rel}"
    VERBATIM)
  set(cpp_outputs ${outputs})
  list(FILTER cpp_outputs INCLUDE REGEX "\\.(cpp|c)$")
  add_library(${lib} STATIC ${outputs})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${lib} PUBLIC ${deplibs})
  if(TARGET platform_automation)
    target_link_libraries(${lib} PUBLIC platform_automation)
  endif()
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

function(strata_idl target idl)
  cmake_parse_arguments(A "" "" "IMPORTS;BACKENDS" ${ARGN})
  get_filename_component(abs ${idl} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${abs})
    _strata_idl_find(abs ${idl} ${CMAKE_CURRENT_SOURCE_DIR} ${A_IMPORTS})
  endif()
  if(NOT abs)
    message(FATAL_ERROR "strata_idl: cannot find ${idl}")
  endif()
  _strata_idl_setup(lib ${abs} "${A_IMPORTS}" "${A_BACKENDS}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    target_link_libraries(${target} PUBLIC ${lib})
  else()
    target_link_libraries(${target} PRIVATE ${lib})
  endif()
endfunction()
