/*
 * Turns one call to the engine client into plain version numbers and copied base records, and
 * decides which source makes that call. EngineInfoSource returns the source given to
 * SetEngineInfoSource, or the built-in client while none is set, so callers need no null check.
 */
#include "mailhost/productinfo/EngineInfo.h"

#include "scanbridge/engineclient/base_client.h"

#include <atomic>
#include <cstdlib>

namespace ProductInfo {

namespace {

// A fresh client per call with its default connection arguments.
class CEngineClientSource : public IEngineInfoSource {
public:
    uint32_t GetBaseInfo(EngineAnswer& answer) override {
        kyrix::base_client_t client;
        engine_version_t a{}, b{};
        LONG c = 0, d = 0, count = 0;
        WCHAR* text = nullptr;
        base_file_record_t* records = nullptr;
        ULONG stamp = client.get_engine_info(&a, &b, &c, &d, &text, &count, &records);
        if (stamp != 0) {
            answer.scanner.parts[0] = a.v1, answer.scanner.parts[1] = a.v2;
            answer.scanner.parts[2] = a.v3, answer.scanner.parts[3] = a.v4;
            answer.engine.parts[0] = b.v1, answer.engine.parts[1] = b.v2;
            answer.engine.parts[2] = b.v3, answer.engine.parts[3] = b.v4;
            // A null array adds no bases whatever the count says, and a record without a name gets
            // an empty one.
            for (LONG i = 0; i < count && records; ++i) {
                BaseRecord r;
                r.name = records[i].name ? std::wstring(records[i].name) : std::wstring();
                r.time = records[i].time;
                r.records = records[i].record_count;
                answer.bases.push_back(r);
            }
        }
        // Runs after failure as well as success, and must follow the loop, which still reads the
        // names from these buffers.
        kyrix::free_engine_info(text, count, records);
        return stamp;
    }
    // The anti-spam engine has no client on this platform yet: its probe fails, which
    // leaves the version empty.
    std::wstring GetSpamSiftVersion() override { return std::wstring(); }
};

CEngineClientSource g_client;
std::atomic<IEngineInfoSource*> g_source{nullptr};

} // namespace

IEngineInfoSource& EngineInfoSource() {
    IEngineInfoSource* s = g_source.load();
    return s ? *s : g_client;
}

void SetEngineInfoSource(IEngineInfoSource* source) {
    // Only the pointer is kept and nothing here deletes it, so a source must outlive its use.
    g_source.store(source);
}

} // namespace ProductInfo
