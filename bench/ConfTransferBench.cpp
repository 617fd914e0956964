// Configuration transfer: export (registry to configuration XML text) and import
// (text to registry, in one transaction) of 200 keys with 50 values each, against
// the registry's own script export and import of the same subtree measured in the
// same run.
#include "platform/base/Text.h"
#include "platform/registry/RegScript.h"
#include "platform/registry/Registry.h"
#include "settings/ConfPorter/ConfigTree.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// 200 keys of 50 values make 10000 values for each export and import.
const int kKeys = 200;
const int kValuesPerKey = 50;
const int kRounds = 5;
const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Spreads the keys over ten parents, twenty under each, and alternates the value types so both
// kinds are transferred equally. For k = 23 and v = 7 the key is Profiles\P3\K23 and V7 is the
// DWORD 23007; V8 in the same key is a string.
void Fill() {
    for (int k = 0; k < kKeys; ++k) {
        HKEY key = nullptr;
        std::wstring path = kApp + L"\\Profiles\\P" + std::to_wstring(k % 10) + L"\\K" + std::to_wstring(k);
        // Missing parent keys are created by the same call, so the Profiles and P levels need no
        // step of their own.
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        for (int v = 0; v < kValuesPerKey; ++v) {
            std::wstring name = L"V" + std::to_wstring(v);
            if (v % 2) {
                DWORD value = static_cast<DWORD>(k * 1000 + v);
                RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof value);
            } else {
                std::wstring text = L"text value " + std::to_wstring(v) + L" of key " + std::to_wstring(k);
                // The size of a REG_SZ value is in bytes and includes the terminating null, hence
                // the + 1 before the multiplication.
                RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
            }
        }
        RegCloseKey(key);
    }
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    Fill();
    const std::string storePath = "HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(kApp);

    // The start values are far above a real duration, so the first round replaces them. Keeping
    // the minimum leaves out rounds slowed by other work on the machine.
    double refExport = 1e9, refImport = 1e9, ownExport = 1e9, ownImport = 1e9;
    std::string script;
    // Holds the XML from the export to the import of the same round, and after the loop the last
    // round's text for the size line.
    BSTR text = nullptr;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        platform::registry::ExportRegScript(storePath, storePath, &script);
        refExport = std::min(refExport, Seconds(start));

        // Parsing is timed together with applying, because the import it is compared with also
        // starts from text.
        start = Clock::now();
        std::vector<platform::registry::ScriptKey> keys;
        int line = 0;
        std::string error;
        platform::registry::ParseRegScript(script, &keys, &line, &error);
        platform::registry::ScriptKey drop;
        drop.path = storePath;
        drop.remove = true;
        // The removal entry goes in front of the parsed keys, so the old subtree is dropped before
        // the script fills it again. At the end of the list it would ask for the removal of what
        // had just been written.
        keys.insert(keys.begin(), drop);
        platform::registry::ApplyRegScript(keys);
        refImport = std::min(refImport, Seconds(start));

        start = Clock::now();
        {
            // The inner block ends before the clock is read, so destroying the tree counts as part
            // of the export.
            CConfigTree tree(kApp);
            tree.ReadFromRegistry();
            // Frees the previous round's text before the pointer is overwritten. In the first
            // round it is null, which SysFreeString accepts.
            SysFreeString(text);
            tree.SaveToXmlString(&text);
        }
        ownExport = std::min(ownExport, Seconds(start));

        start = Clock::now();
        {
            // A fresh tree makes the import depend on the XML alone, not on what the export read.
            CConfigTree tree(kApp);
            // The order matters: the first failing step stops the chain, so nothing is written to
            // the registry from text that did not load. The error text is read while the tree
            // still exists.
            if (FAILED(tree.LoadFromXmlString(text)) || FAILED(tree.ApplyMachineValues()) ||
                FAILED(tree.WriteToRegistry())) {
                std::fprintf(stderr, "import failed: %s\n", platform::ToUtf8(tree.ErrorText()).c_str());
                return 1;
            }
        }
        ownImport = std::min(ownImport, Seconds(start));
    }
    std::printf("configuration of %d keys x %d values (%zu characters of XML), best of %d\n", kKeys,
                kValuesPerKey, static_cast<size_t>(SysStringLen(text)), kRounds);
    std::printf("%-52s %10s %8s\n", "road", "ms", "ratio");
    std::printf("%-52s %10.2f %8s\n", "reference: registry script export of the subtree", refExport * 1e3,
                "1.00");
    std::printf("%-52s %10.2f %8.2f\n", "export: registry to configuration XML text", ownExport * 1e3,
                ownExport / refExport);
    std::printf("%-52s %10.2f %8s\n", "reference: registry script import (one transaction)", refImport * 1e3,
                "1.00");
    // This is time over time, so above 1 means slower than the registry script: 30 ms against 20
    // ms prints 1.50.
    std::printf("%-52s %10.2f %8.2f\n", "import: configuration XML text to registry", ownImport * 1e3,
                ownImport / refImport);
    SysFreeString(text);
    return 0;
}
