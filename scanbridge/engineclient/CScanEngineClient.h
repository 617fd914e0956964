// The scanning client the engine proxy scans with: while the engine scans it collects
// the object reported last, the OR of the result words of all objects and one entry
// per infection report ("InfectionType" VT_UI4, "InfectionName" VT_BSTR) under the
// current object's name; after an infection the current object is "Error", so further
// reports for the same object are kept under that name. One object serves one scan at a
// time; reset() forgets what the previous scan collected, so a kept client serves the next.
#pragma once

#include "scanbridge/engineclient/se_client.h"

#include "Common/Helpers/ServiceUtils.h"

#include <string>

class CScanEngineClient : public kyrix::se_client_t {
public:
    CScanEngineClient();
    ~CScanEngineClient() override;

    int32_t object_begin(uint32_t, const wchar_t* name, uint64_t, uint64_t, uint32_t) override;
    int32_t object_end(uint32_t, uint32_t flags, uint32_t) override;
    int32_t infected_by(uint32_t, uint32_t type, const wchar_t* name, uint32_t) override;

    void reset();

    uint32_t get_result_flags() const { return m_resultFlags; }
    bool has_results() const { return !m_results.empty(); }
    const VirusMap& get_results() const { return m_results; }

private:
    std::wstring m_currentObject;
    uint32_t m_resultFlags = 0;
    VirusMap m_results;
};
