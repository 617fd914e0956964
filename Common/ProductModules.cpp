/*
 * Holds one constant table from module names to file names, which callers can read whole or query
 * one name at a time.
 */
#include "Common/ProductModules.h"

namespace ProductModules {
namespace {

// The extension varies by row (.ocx for ConsolePanel, .exe for Keeper), so a file name cannot be
// derived from the module name alone.
const std::map<std::wstring, std::wstring> g_table = {
    {L"FooterSink", L"FooterSink.dll"},       {L"GatewaySink", L"GatewaySink.dll"},
    {L"StoreScan", L"StoreScan.dll"},         {L"AdminLink", L"AdminLink.dll"},
    {L"ConsolePanel", L"ConsolePanel.ocx"},   {L"DirectoryLink", L"DirectoryLink.dll"},
    {L"ConfMirror", L"ConfMirror.dll"},       {L"SharedTypes", L"SharedTypes.dll"},
    {L"ScanBridge", L"ScanBridge.dll"},       {L"ConfPorter", L"ConfPorter.dll"},
    {L"SysDiary", L"SysDiary.dll"},           {L"AttachRules", L"AttachRules.dll"},
    {L"StoreAlert", L"StoreAlert.dll"},       {L"ConfStore", L"ConfStore.dll"},
    {L"RelayAlert", L"RelayAlert.dll"},       {L"StatsStore", L"StatsStore.dll"},
    {L"AdminGate", L"AdminGate.dll"},         {L"Keeper", L"Keeper.exe"},
    {L"MailHost", L"MailHost.exe"},           {L"CrashSnap", L"CrashSnap.exe"},
    {L"JournalUnpack", L"JournalUnpack.exe"},
};

} // namespace

const std::map<std::wstring, std::wstring>& Table() {
    return g_table;
}

// The result is a copy of the row's value: L"Keeper" gives L"Keeper.exe", L"keeper" gives nothing.
std::optional<std::wstring> FileNameOf(const std::wstring& moduleName) {
    auto it = g_table.find(moduleName);
    if (it == g_table.end())
        return std::nullopt;
    return it->second;
}

} // namespace ProductModules
