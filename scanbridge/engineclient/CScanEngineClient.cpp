/*
 * Gathers what a scan reports through the engine's callbacks. object_begin sets the name under
 * which infected_by files its entry, object_end merges the object's result word, and the getters
 * hand out the totals afterwards. The callbacks answer 0, but a failed string allocation leaves
 * infected_by as std::bad_alloc.
 */
#include "scanbridge/engineclient/CScanEngineClient.h"

#include "scanbridge/engineclient/result_flags.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/Singleton.h"

#include <new>

CScanEngineClient::CScanEngineClient() : kyrix::se_client_t(0, false, nullptr, nullptr, nullptr, false) {}

CScanEngineClient::~CScanEngineClient() = default;

void CScanEngineClient::reset() {
    m_currentObject.clear();
    m_resultFlags = 0;
    m_results.clear();
}

int32_t CScanEngineClient::object_begin(uint32_t, const wchar_t* name, uint64_t, uint64_t, uint32_t) {
    CFunctionTracer tracer("CScanEngineClient::object_begin", __FILE__, __LINE__);
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__, MakeLogMessage() << L"_obj: " << name, nullptr);
    // Replaces the "Error" that an infection in the previous object may have left here.
    m_currentObject = name ? name : L"";
    return 0;
}

int32_t CScanEngineClient::object_end(uint32_t, uint32_t flags, uint32_t) {
    CFunctionTracer tracer("CScanEngineClient::object_end", __FILE__, __LINE__);
    // Bits accumulate over the objects: result words 0x1 and 0x4 leave 0x5.
    m_resultFlags |= flags;
    return 0;
}

int32_t CScanEngineClient::infected_by(uint32_t, uint32_t type, const wchar_t* name, uint32_t) {
    CFunctionTracer tracer("CScanEngineClient::infected_by", __FILE__, __LINE__);
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(1)) {
        std::wstring line = L"CurrentObject: " + m_currentObject + L" " + kyrix::infection_type_text(type);
        if (name)
            line += std::wstring(L" ") + name;
        logger.Write(__FILE__, __LINE__, line, nullptr);
    }
    PropertyMap entry;
    CComVariant infectionType;
    infectionType.vt = VT_UI4;
    infectionType.ulVal = type;
    entry[L"InfectionType"] = infectionType;
    CComVariant infectionName;
    infectionName.vt = VT_BSTR;
    // Null keeps the variant valid for its destructor if the throw below happens. A report without
    // a name is stored this way too; COM reads a null BSTR as an empty string.
    infectionName.bstrVal = nullptr;
    if (name) {
        infectionName.bstrVal = SysAllocString(name);
        if (!infectionName.bstrVal)
            throw std::bad_alloc();
    }
    entry[L"InfectionName"] = infectionName;
    // Has to come before the rename below, or the entry would be filed under "Error" at once.
    m_results.emplace(m_currentObject, entry);
    m_currentObject = L"Error";
    return 0;
}
