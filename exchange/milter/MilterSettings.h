// The mail filter's settings, under HKLM\SOFTWARE\Norvane\Strata Suite\Milter:
//
//   Socket        REG_SZ     where Postfix connects: "unix:<path>" (the default,
//                            <machine>/run/milter/milter.sock) or "inet:<port>@127.0.0.1"
//   SocketGroup   REG_SZ     the group that may connect to a Unix socket ("postfix")
//   VirusScan     REG_DWORD  1: scan through the main service's stream scanner
//   GatewaySink   REG_DWORD  1: raise the anti-spam sink's events
//   FooterSink    REG_DWORD  1: raise the disclaimer sink's event
//   OnFailure     REG_DWORD  what a message gets when it could not be checked (the
//                            main service or the engine is down, a step failed):
//                            0 tempfail (451, the client sends it again), 1 accept
//   ScanTimeout   REG_DWORD  milliseconds to wait for the scan's verdict (120000)
//
// The socket settings are read when the filter starts; the others for every message,
// so a change takes effect with the next message. A missing or unreadable value
// keeps its default.
#pragma once

#include <string>

namespace milter {

struct MilterSettings {
    std::string socket;
    std::string socketGroup = "postfix";
    bool virusScan = true;
    bool gatewaySink = true;
    bool footerSink = true;
    bool acceptOnFailure = false;
    unsigned scanTimeoutMs = 120000;

    static MilterSettings Read();
};

extern const wchar_t kSettingsKey[];
std::string DefaultSocket();

// A listening address the filter may open: a Unix socket by an absolute path, or TCP
// on the loopback interface only (nothing is served to the network). Fills why.
bool CheckSocket(const std::string& spec, std::string* why);

} // namespace milter
