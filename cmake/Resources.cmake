# Module resources: every program and module gets a version block (and, when asked, a
# string table) in its ELF section .strata_rsrc, generated at build time from one place:
# the project version and the fixed product strings below.
#
#   strata_resources(<target> [FILE_DESCRIPTION text] [ORIGINAL_FILENAME name]
#                    [INTERNAL_NAME name] [COMMENTS text] [STRINGS <file>])
#
# strata_program and strata_module call _strata_resources_attach themselves; an explicit
# strata_resources call after them only sets fields. STRINGS holds "<id>=<text>" lines.

set(STRATA_COMPANY_NAME "Norvane")
set(STRATA_PRODUCT_NAME "Kyrix Strata Suite")
set(STRATA_LEGAL_COPYRIGHT "Copyright (c) Norvane")

function(_strata_resources_attach target type)
  set(dir ${PROJECT_BINARY_DIR}/generated/resources)
  set(spec ${dir}/${target}.rsrc)
  set(source ${dir}/${target}_rsrc.cpp)
  set(p "$<TARGET_PROPERTY:${target},")
  file(GENERATE OUTPUT ${spec} CONTENT
"Type=${type}
CompanyName=${STRATA_COMPANY_NAME}
ProductName=${STRATA_PRODUCT_NAME}
LegalCopyright=${STRATA_LEGAL_COPYRIGHT}
FileVersion=${STRATA_PRODUCT_VERSION}
ProductVersion=${STRATA_PRODUCT_VERSION}
FileDescription=$<IF:$<BOOL:${p}STRATA_FILE_DESCRIPTION>>,${p}STRATA_FILE_DESCRIPTION>,${target}>
OriginalFilename=$<IF:$<BOOL:${p}STRATA_ORIGINAL_FILENAME>>,${p}STRATA_ORIGINAL_FILENAME>,$<TARGET_FILE_NAME:${target}>>
InternalName=$<IF:$<BOOL:${p}STRATA_INTERNAL_NAME>>,${p}STRATA_INTERNAL_NAME>,${target}>
Comments=${p}STRATA_COMMENTS>
Strings=${p}STRATA_STRINGS>
")
  add_custom_command(OUTPUT ${source}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/platform/resources/MakeResources.py ${spec} ${source}
    DEPENDS ${spec} ${PROJECT_SOURCE_DIR}/platform/resources/MakeResources.py ${p}STRATA_STRINGS>
    COMMENT "Resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()

function(strata_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "FILE_DESCRIPTION;ORIGINAL_FILENAME;INTERNAL_NAME;COMMENTS;STRINGS" "")
  foreach(field FILE_DESCRIPTION ORIGINAL_FILENAME INTERNAL_NAME COMMENTS)
    if(DEFINED A_${field})
      set_property(TARGET ${target} PROPERTY STRATA_${field} "${A_${field}}")
    endif()
  endforeach()
  if(A_STRINGS)
    get_filename_component(strings "${A_STRINGS}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(TARGET ${target} PROPERTY STRATA_STRINGS "${strings}")
  endif()
endfunction()
