# What both back ends below start with: the header through strata_idl(), then for the
# caller abs and rel (the file's absolute and source-relative paths), stem, iargs
# (the -I arguments of the imports) and compiler_files (what the commands depend on).
function(_strata_idl_extra target idl imports)
  strata_idl(${target} ${idl} IMPORTS ${imports})
  get_filename_component(abs ${idl} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${abs})
    _strata_idl_find(abs ${idl} ${CMAKE_CURRENT_SOURCE_DIR} ${imports})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  get_filename_component(stem ${rel} NAME_WE)
  set(iargs "")
  foreach(dir ${imports})
    get_filename_component(d ${dir} ABSOLUTE)
    list(APPEND iargs -I ${d})
  endforeach()
  file(GLOB compiler_files ${STRATA_IDL_DIR}/*.py)
  set(abs ${abs} PARENT_SCOPE)
  set(rel ${rel} PARENT_SCOPE)
  set(stem ${stem} PARENT_SCOPE)
  set(iargs ${iargs} PARENT_SCOPE)
  set(compiler_files ${compiler_files} PARENT_SCOPE)
endfunction()

# strata_idl_proxy(<target> <file.idl> [IMPORTS dirs...])
#
# Like strata_idl(), and also compiles the file's proxies into <target> (a static
# initialiser registers them), so the target can use the file's object interfaces
# across processes. Links platform_comremote.
function(strata_idl_proxy target idl)
  cmake_parse_arguments(A "" "" "IMPORTS" ${ARGN})
  _strata_idl_extra(${target} ${idl} "${A_IMPORTS}")
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/idlproxy_${target})
  add_custom_command(
    OUTPUT ${outdir}/${stem}_proxy.cpp
    COMMAND ${Python3_EXECUTABLE} ${STRATA_IDL_DIR}/stidl.py ${abs} -o ${outdir} -I ${PROJECT_SOURCE_DIR} ${iargs}
            --relpath ${rel} --backend proxy
    DEPENDS ${abs} ${compiler_files}
    COMMENT "Interface compiler (proxies): ${rel}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outdir}/${stem}_proxy.cpp)
  target_link_libraries(${target} PRIVATE platform_comremote)
endfunction()

# strata_idl_rpc(<target> <file.idl> CLIENT|SERVER [IMPORTS dirs...])
#
# Like strata_idl(), and also compiles the RPC client or server stubs of the file's
# `interface` blocks (uuid and version, not object) into <target>; the target
# includes "<stem>_rpc.h" for the interface handles. Links platform_rpcauto.
function(strata_idl_rpc target idl side)
  cmake_parse_arguments(A "" "" "IMPORTS" ${ARGN})
  _strata_idl_extra(${target} ${idl} "${A_IMPORTS}")
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/idlrpc_${target})
  set(outputs ${outdir}/${stem}_rpc.h ${outdir}/${stem}_c.cpp ${outdir}/${stem}_s.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${STRATA_IDL_DIR}/stidl.py ${abs} -o ${outdir} -I ${PROJECT_SOURCE_DIR} ${iargs}
            --relpath ${rel} --backend rpcstub
    DEPENDS ${abs} ${compiler_files}
    COMMENT "Interface compiler (RPC stubs): ${rel}"
    VERBATIM)
  if(side STREQUAL "CLIENT")
    target_sources(${target} PRIVATE ${outdir}/${stem}_c.cpp ${outdir}/${stem}_rpc.h)
  elseif(side STREQUAL "SERVER")
    target_sources(${target} PRIVATE ${outdir}/${stem}_s.cpp ${outdir}/${stem}_rpc.h)
  else()
    message(FATAL_ERROR "strata_idl_rpc: CLIENT or SERVER, not ${side}")
  endif()
  target_include_directories(${target} PRIVATE ${outdir})
  target_link_libraries(${target} PRIVATE platform_rpcauto)
endfunction()
