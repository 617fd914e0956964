# ServiceUtils: property arrays (PropertyMap, VirusMap, CVariantArray and their
# conversions) and list splitting, compiled into every deliverable that passes
# message data. It needs the HRESULT convention and the logger beside it.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/HRX.h AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/CFileLogger.h)
  strata_library(Common_ServiceUtils
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/ServiceUtils.cpp ${CMAKE_CURRENT_LIST_DIR}/Helpers/CVariantArray.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Helpers/ComponentLookup.cpp
    DEPS platform_automation platform_com $<TARGET_NAME_IF_EXISTS:Common_HRX> $<TARGET_NAME_IF_EXISTS:Common_Logging>)
  # The lookup client calls the host through the shared interfaces.
  strata_idl(Common_ServiceUtils ${PROJECT_SOURCE_DIR}/sharedtypes/SharedTypes.idl)
  strata_test(Common_ServiceUtils_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/ServiceUtilsTests.cpp
    DEPS Common_ServiceUtils)
  strata_fuzz(Common_ServiceUtils_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/fuzz/PropertyArrayFuzz.cpp
    DEPS Common_ServiceUtils
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/Helpers/tests/fuzz/corpus)
endif()
