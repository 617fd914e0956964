// What the product information asks of the scanning engine: one base-information
// call (versions, base records and the stamp) and the anti-spam engine's version.
// The process has one source, the engine client by default; tests put a double in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ProductInfo {

struct EngineVersion {
    uint16_t parts[4] = {};
};

struct BaseRecord {
    std::wstring name;
    uint32_t time = 0;
    uint32_t records = 0;
};

struct EngineAnswer {
    EngineVersion scanner;
    EngineVersion engine;
    std::vector<BaseRecord> bases;
};

class IEngineInfoSource {
public:
    virtual ~IEngineInfoSource() = default;
    // 0 when the call failed; else the newest time among the bases of kind 1, or 1
    // when there is none.
    virtual uint32_t GetBaseInfo(EngineAnswer& answer) = 0;
    // The anti-spam engine's version text; empty when its probe fails.
    virtual std::wstring GetSpamSiftVersion() = 0;
};

IEngineInfoSource& EngineInfoSource();
// Null puts the engine client back.
void SetEngineInfoSource(IEngineInfoSource* source);

} // namespace ProductInfo
