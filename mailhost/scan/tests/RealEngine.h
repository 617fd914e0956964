// The scan pipeline's tests choose their engine: the double, or the real engine proxy
// (ScanBridge.so, created by its class id in an installed test machine) against the
// stand-in engine kvengine with its shipped bases. Cases whose verdicts the stand-in's
// bases give run with both; the double is then scripted to answer as the stand-in
// does, so one set of expectations holds for either.
#pragma once

#include "mailhost/scan/ScanUtils.h"

#include "platform/automation/AtlTypes.h"
#include "standins/engine/tests/EngineProcess.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/types.h>

namespace scantest {

enum class EngineKind { Double, StandIn };

std::string EngineKindName(const ::testing::TestParamInfo<EngineKind>& info);
void PrintTo(EngineKind kind, std::ostream* out);

// What the stand-in's bases find and say.
extern const char kEicar[];
// Rated 60 by the stand-in's rules, above its threshold of 50.
extern const char kSpamMime[];
extern const LONG kSpamScore;
extern const wchar_t kSpamReason[];
// Rated 0: no rule matches.
extern const char kCleanMime[];

// The virus list the stand-in gives for EICAR scanned under the name: one report by
// hash, then one by pattern, both filed under the name.
VirusMap StandInEicarList(const std::wstring& name);

class RealEngine {
public:
    RealEngine() = default;
    RealEngine(const RealEngine&) = delete;
    RealEngine& operator=(const RealEngine&) = delete;
    ~RealEngine();

    // Installs the machine, gives the engine a bases folder of its own, starts it and
    // creates the proxy; false with the reason.
    bool Start(std::string* why);
    void StopEngine();
    // Adds a signature base and reloads the engine, so its version line changes.
    bool AddBase(std::string* why);
    std::wstring VersionLine();

    CComPtr<IKRXScanEngineProxy> proxy;

private:
    enginetest::EngineProcess engine_;
    std::string bases_;
};

} // namespace scantest
