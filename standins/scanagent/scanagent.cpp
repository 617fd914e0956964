// scanagent: a scan agent outside the service. It reads a message file (.eml),
// creates the main service's StreamScanner, submits the message for a virus scan or
// a spam check and prints every callback it receives, the changes and the verdict.
//
//   scanagent virus|spam <message.eml>... [--stamp <stamp>] [--repeat <n>] [--wait <seconds>]
//             [--set <property>=<text>] [--unset <property>] [--streams-at-end] [--quiet] [--times]
//
// The message's properties come from its headers (Message-ID, Subject, From, To,
// Cc); for a virus scan the body is the first entry and every MIME part with a file
// name is an attachment. --repeat submits the message again with the stamp that the
// previous submission left, as an agent that keeps the stamp with the message does.
// --set and --unset change a property as the agent delivers it (for address forms a
// message file cannot carry); --streams-at-end hands over streams positioned after
// their last byte, as a writer leaves them. Several messages go one after another
// through one scanner; --quiet prints only the verdicts, --times the time from the
// Begin call to the verdict of each submission, the span from the first Begin to the
// last verdict and the CPU time the submissions took in this process.
//
// When the service lets go of the agent without a verdict (it could not scan the
// message), scanagent says so and exits 1: the message stays with the agent.
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/ScanAgent/ScanAgent.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/crypt/Crypt.h"
#include "platform/kernel/Sync.h"

#include "mailhost/KRXExchService.h"
#include "sharedtypes/SharedTypes.h"
#include "standins/scanagent/MessageFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

std::mutex g_print;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_print);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string U8(const std::wstring& text) {
    return platform::ToUtf8(text);
}
std::wstring W(const std::string& text) {
    return platform::FromUtf8(text);
}

using scanagent::ResultName;

// ---- the message file

using messagefile::Address;
using messagefile::Addresses;
using messagefile::Parameter;
using messagefile::ParsePart;
using messagefile::Part;

using Message = scanagent::Message;

bool LoadMessage(const std::string& path, Message& message) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    message.mime.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    Part top = ParsePart(message.mime);
    auto header = [&](const char* name) {
        auto it = top.headers.find(name);
        return it == top.headers.end() ? std::string() : it->second;
    };
    auto put = [&](const wchar_t* name, const std::string& value) {
        message.properties.insert(std::make_pair(std::wstring(name), CComVariant(W(value).c_str())));
    };
    auto list = [](const std::vector<Address>& addresses, bool display) {
        std::string text;
        for (const Address& a : addresses)
            text += (text.empty() ? "" : ";") + (display ? a.name : "[SMTP:" + a.email + "]");
        return text;
    };
    if (!header("message-id").empty())
        put(L"PR_MESSAGE_ID", header("message-id"));
    put(L"PR_SUBJECT", header("subject"));
    std::vector<Address> to = Addresses(header("to")), cc = Addresses(header("cc")),
                         from = Addresses(header("from"));
    put(L"PR_ADDR_TO", list(to, false));
    put(L"PR_DISPLAY_TO", list(to, true));
    if (!cc.empty()) {
        put(L"PR_ADDR_CC", list(cc, false));
        put(L"PR_DISPLAY_CC", list(cc, true));
    }
    if (!from.empty()) {
        put(L"PR_SENDER_EMAIL_ADDRESS", from[0].email);
        put(L"PR_SENDER_ADDRTYPE", "SMTP");
        put(L"PR_SENDER_NAME", from[0].name);
    }

    std::string body;
    std::vector<scanagent::Entry> attachments;
    std::string boundary = Parameter(header("content-type"), "boundary");
    if (boundary.empty()) {
        body = top.body;
    } else {
        for (const messagefile::Piece& piece : messagefile::Pieces(top.body, boundary)) {
            if (piece.name.empty())
                body += piece.content;
            else
                attachments.push_back({0, W(piece.name), piece.content});
        }
    }
    std::string sender = from.empty() ? std::string() : from[0].email;
    message.entries.push_back(
        {0,
         W("Body of the message: \"" + header("subject") + "\" From: " + sender + " At: " + header("date")),
         body});
    LONG key = 1;
    for (auto& a : attachments) {
        a.key = key++;
        message.entries.push_back(a);
    }
    return true;
}

// User and system time of the whole process so far.
long long CpuMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

bool g_streamsAtEnd = false;
bool g_quiet = false;

int Usage() {
    std::fprintf(stderr, "usage: scanagent virus|spam <message.eml>... [--stamp <stamp>] [--repeat <n>] "
                         "[--wait <seconds>] [--set <property>=<text>] [--unset <property>] "
                         "[--streams-at-end] [--quiet] [--times]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    std::string mode = argv[1];
    if (mode != "virus" && mode != "spam")
        return Usage();
    std::string stamp;
    bool haveStamp = false, times = false;
    int repeat = 1;
    DWORD waitMs = 120000;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<std::string> unsets;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) != 0) {
            files.push_back(option);
            continue;
        }
        if (option == "--streams-at-end") {
            g_streamsAtEnd = true;
            continue;
        }
        if (option == "--quiet") {
            g_quiet = true;
            continue;
        }
        if (option == "--times") {
            times = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        if (option == "--set") {
            size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                return Usage();
            sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (option == "--unset") {
            unsets.push_back(value);
        } else if (option == "--stamp") {
            stamp = value;
            haveStamp = true;
        } else if (option == "--repeat") {
            repeat = std::max(1, std::atoi(value.c_str()));
        } else if (option == "--wait") {
            waitMs = DWORD(std::max(1, std::atoi(value.c_str()))) * 1000;
        } else {
            return Usage();
        }
    }
    if (files.empty())
        return Usage();
    // Every message is read first, so reading files is not part of a submission's time.
    std::vector<Message> messages(files.size());
    for (size_t f = 0; f < files.size(); ++f) {
        if (!LoadMessage(files[f], messages[f])) {
            std::fprintf(stderr, "scanagent: cannot read %s\n", files[f].c_str());
            return 2;
        }
        for (const std::string& name : unsets)
            messages[f].properties.erase(W(name));
        for (const auto& set : sets)
            messages[f].properties[W(set.first)] = CComVariant(W(set.second).c_str());
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int exitCode = 0;
    {
        CComPtr<IStreamScanner> scanner;
        HRESULT hr = CoCreateInstance(CLSID_StreamScanner, nullptr, CLSCTX_LOCAL_SERVER, IID_IStreamScanner,
                                      reinterpret_cast<void**>(&scanner));
        if (FAILED(hr)) {
            std::fprintf(stderr, "scanagent: StreamScanner not available: 0x%08X\n", unsigned(hr));
            CoUninitialize();
            return 1;
        }
        std::chrono::steady_clock::time_point first{}, last{};
        const long long cpuBefore = CpuMicroseconds();
        for (size_t f = 0; f < files.size() && exitCode == 0; ++f) {
            scanagent::CScanAgent* agent = nullptr;
            CComPtr<IUnknown> keep = scanagent::CScanAgent::Create(&messages[f], &agent);
            if (!keep) {
                exitCode = 1;
                break;
            }
            agent->SetStreamsAtEnd(g_streamsAtEnd);
            if (!g_quiet)
                agent->SetTrace(Print);
            if (haveStamp)
                agent->KeepStamp(W(stamp));
            for (int round = 0; round < repeat && exitCode == 0; ++round) {
                if (!g_quiet)
                    Print("--- submission " + std::to_string(round + 1) + " (" + mode + ")");
                scanagent::Outcome outcome = agent->Submit(
                    scanner, mode == "virus" ? scanagent::Mode::Virus : scanagent::Mode::Spam, waitMs);
                if (first == std::chrono::steady_clock::time_point{})
                    first = outcome.begun;
                if (outcome.end == scanagent::Outcome::End::NotStarted) {
                    exitCode = 1;
                    break;
                }
                if (outcome.end == scanagent::Outcome::End::Unscanned) {
                    Print("no verdict: the service gave the message back unscanned");
                    exitCode = 1;
                    break;
                }
                if (outcome.end == scanagent::Outcome::End::Timeout) {
                    Print("no verdict within the wait");
                    exitCode = 1;
                    break;
                }
                Print(std::string("verdict: ") + ResultName(outcome.verdict) +
                      (files.size() > 1 ? " " + files[f] : std::string()));
                last = outcome.completed;
                if (times)
                    Print("time " +
                          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             outcome.completed - outcome.begun)
                                             .count()) +
                          " us " + files[f]);
            }
            if (std::optional<std::wstring> kept = agent->Stamp(); kept && !g_quiet)
                Print("stamp kept with the message: " + U8(*kept));
        }
        // From the first Begin to the last verdict, on the machine's monotonic clock, so
        // the spans of several agents can be put together.
        auto us = [](std::chrono::steady_clock::time_point t) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        };
        if (times && exitCode == 0) {
            Print("span " + us(first) + " " + us(last));
            Print("cpu " + std::to_string(CpuMicroseconds() - cpuBefore) + " us");
        }
    }
    CoUninitialize();
    // The service may drop its last reference on the agent after this point (its
    // session closes asynchronously); end without running static destructors under it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode);
}
