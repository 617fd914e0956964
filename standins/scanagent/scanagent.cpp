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
// Begin call to the verdict of each submission.
//
// When the service lets go of the agent without a verdict (it could not scan the
// message), scanagent says so and exits 1: the message stays with the agent.
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"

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

std::string ValueText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return "\"" + U8(value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : L"") +
               "\"";
    CComVariant copy;
    if (SUCCEEDED(VariantChangeType(&copy, &value, 0, VT_BSTR)) && copy.bstrVal)
        return U8(std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal)));
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "<vt %u>", unsigned(value.vt));
    return buffer;
}

std::string MapText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    PropertyMap map;
    try {
        ServiceUtils::SafeArrayPtr2Map(array, map);
    } catch (...) {
        return "(not a property array)";
    }
    std::string text = "{";
    bool first = true;
    for (const auto& e : map) {
        text += (first ? "" : ", ") + U8(e.first) + " = " + ValueText(e.second);
        first = false;
    }
    return text + "}";
}

// A property array in the order of its elements (the order is part of what a caller hands over).
std::string ArrayText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array, 1, &lo);
    SafeArrayGetUBound(array, 1, &hi);
    std::string text = "{";
    for (LONG i = lo; i <= hi; ++i) {
        CComVariant pair, name, value;
        if (FAILED(SafeArrayGetElement(array, &i, &pair)) || pair.vt != (VT_ARRAY | VT_VARIANT))
            return "(not a property array)";
        LONG k = 0;
        SafeArrayGetElement(pair.parray, &k, &name);
        k = 1;
        SafeArrayGetElement(pair.parray, &k, &value);
        text += (i == lo ? "" : ", ") + (name.vt == VT_BSTR ? U8(name.bstrVal ? name.bstrVal : L"") : "?") +
                " = " + ValueText(value);
    }
    return text + "}";
}

const char* ResultName(int r) {
    static const char* names[] = {"sr_clean", "sr_junk", "sr_redir", "sr_cured", "sr_block", "sr_delete"};
    return r >= 0 && r <= 5 ? names[r] : "sr_clean";
}

// ---- the message file

using messagefile::Address;
using messagefile::Addresses;
using messagefile::Parameter;
using messagefile::ParsePart;
using messagefile::Part;

struct Message {
    std::string raw;
    PropertyMap properties;
    struct Entry {
        LONG key;
        std::wstring name;
        std::string bytes;
    };
    std::vector<Entry> entries;
};

bool LoadMessage(const std::string& path, Message& message) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    message.raw.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    Part top = ParsePart(message.raw);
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
    std::vector<Message::Entry> attachments;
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

bool g_streamsAtEnd = false;
bool g_quiet = false;

CComPtr<IStream> StreamOf(const std::string& bytes) {
    CComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(bytes.data(), ULONG(bytes.size()), &written);
    LARGE_INTEGER zero{};
    if (!g_streamsAtEnd)
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

// ---- the agent

// The service holding the agent shows as an external connection: when it lets go of
// the agent without a verdict, the message was not scanned and stays with the agent.
class Agent : public CComObjectRootEx<CComMultiThreadModel>,
              public IKRXVirusScanAgent,
              public IKRXSpamScanAgent,
              public IExternalConnection {
public:
    BEGIN_COM_MAP(Agent)
    COM_INTERFACE_ENTRY(IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IKRXSpamScanAgent)
    COM_INTERFACE_ENTRY2(IKRXScanAgent, IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IExternalConnection)
    END_COM_MAP()

    DWORD STDMETHODCALLTYPE AddConnection(DWORD, DWORD) override {
        std::lock_guard<std::mutex> guard(lock);
        connectedInRound = round;
        return ++connections;
    }
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD, DWORD, BOOL) override {
        std::lock_guard<std::mutex> guard(lock);
        if (connections > 0 && --connections == 0 && connectedInRound == round)
            SetEvent(released);
        return connections;
    }
    void NextRound() {
        std::lock_guard<std::mutex> guard(lock);
        ++round;
        ResetEvent(released);
    }

    HRESULT STDMETHODCALLTYPE GetStamp(BSTR* stamp) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!g_quiet)
            Print("GetStamp -> " + (hasStamp ? "\"" + U8(stampText) + "\"" : std::string("(null)")));
        *stamp = hasStamp ? SysAllocString(stampText.c_str()) : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStamp(BSTR stamp) override {
        std::lock_guard<std::mutex> guard(lock);
        stampText = stamp ? std::wstring(stamp, SysStringLen(stamp)) : std::wstring();
        hasStamp = true;
        if (!g_quiet)
            Print("SetStamp(\"" + U8(stampText) + "\")");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMessageInfo(SAFEARRAY** props, SAFEARRAY** attachments) override {
        if (!g_quiet)
            Print("GetMessageInfo -> properties " + MapText(PropertiesArray()) + ", " +
                  std::to_string(message->entries.size()) + " entries");
        CVariantArray list;
        list.CreateArray(VT_VARIANT, ULONG(message->entries.size()));
        for (size_t i = 0; i < message->entries.size(); ++i) {
            const auto& e = message->entries[i];
            CVariantArray pair, item;
            pair.CreateArray(VT_VARIANT, 2);
            pair.PutElement(0, CComVariant(e.name.c_str()));
            CComPtr<IStream> stream = StreamOf(e.bytes);
            pair.PutElement(1, CComVariant(static_cast<IUnknown*>(stream.p)));
            item.CreateArray(VT_VARIANT, 2);
            item.PutElement(0, CComVariant(e.key));
            item.PutElement(1, pair);
            list.PutElement(LONG(i), item);
            if (!g_quiet)
                Print("  entry " + std::to_string(e.key) + ": \"" + U8(e.name) + "\", " +
                      std::to_string(e.bytes.size()) + " bytes");
        }
        SafeArrayCopy(PropertiesArray(), props);
        return SafeArrayCopy(list.GetArray(), attachments);
    }
    HRESULT STDMETHODCALLTYPE SetMessageInfo(INT key, SAFEARRAY* updated) override {
        if (!g_quiet)
            Print("SetMessageInfo(" + std::to_string(key) + ", " + MapText(updated) + ")");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AccompanyText(SAFEARRAY* text) override {
        if (!g_quiet)
            Print("AccompanyText(" + MapText(text) + ")");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMimeStream(VARIANT* content, SAFEARRAY** props) override {
        if (!g_quiet)
            Print("GetMimeStream -> " + std::to_string(message->raw.size()) + " bytes, properties " +
                  MapText(PropertiesArray()));
        content->vt = VT_UNKNOWN;
        content->punkVal = StreamOf(message->raw).Detach();
        return SafeArrayCopy(PropertiesArray(), props);
    }
    HRESULT STDMETHODCALLTYPE SetChanges(BSTR subject, SAFEARRAY* headers) override {
        if (!g_quiet)
            Print("SetChanges(subject " + (subject ? "\"" + U8(subject) + "\"" : std::string("(null)")) +
                  ", headers " + ArrayText(headers) + ")");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ScanCompleted(ScanResult result) override {
        completedAt = std::chrono::steady_clock::now();
        if (!g_quiet)
            Print(std::string("ScanCompleted(") + ResultName(int(result)) + ")");
        verdict = int(result);
        SetEvent(completed);
        return S_OK;
    }

    SAFEARRAY* PropertiesArray() {
        if (!properties.GetArray())
            ServiceUtils::Map2SafeArray(message->properties, properties);
        return properties.GetArray();
    }

    std::mutex lock;
    Message* message = nullptr;
    CVariantArray properties;
    std::wstring stampText;
    bool hasStamp = false;
    int verdict = -1;
    std::chrono::steady_clock::time_point completedAt;
    HANDLE completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD connections = 0;
    int round = 0, connectedInRound = -1;
};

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
        for (size_t f = 0; f < files.size() && exitCode == 0; ++f) {
            CComObject<Agent>* agent = nullptr;
            CComObject<Agent>::CreateInstance(&agent);
            CComPtr<IUnknown> keep(static_cast<IKRXVirusScanAgent*>(agent));
            agent->message = &messages[f];
            if (haveStamp) {
                agent->stampText = W(stamp);
                agent->hasStamp = true;
            }
            for (int round = 0; round < repeat && exitCode == 0; ++round) {
                if (!g_quiet)
                    Print("--- submission " + std::to_string(round + 1) + " (" + mode + ")");
                agent->NextRound();
                auto begun = std::chrono::steady_clock::now();
                if (first == std::chrono::steady_clock::time_point{})
                    first = begun;
                hr = mode == "virus" ? scanner->BeginVirusScan(agent) : scanner->BeginSpamCheck(agent);
                if (!g_quiet)
                    Print(std::string(mode == "virus" ? "BeginVirusScan" : "BeginSpamCheck") + " -> " +
                          (SUCCEEDED(hr) ? std::string("S_OK") : std::to_string(int(hr))));
                if (FAILED(hr)) {
                    exitCode = 1;
                    break;
                }
                HANDLE ends[2] = {agent->completed, agent->released};
                DWORD end = WaitForMultipleObjects(2, ends, FALSE, waitMs);
                if (end == WAIT_OBJECT_0 + 1) {
                    Print("no verdict: the service gave the message back unscanned");
                    exitCode = 1;
                    break;
                }
                if (end != WAIT_OBJECT_0) {
                    Print("no verdict within the wait");
                    exitCode = 1;
                    break;
                }
                Print(std::string("verdict: ") + ResultName(agent->verdict) +
                      (files.size() > 1 ? " " + files[f] : std::string()));
                last = agent->completedAt;
                if (times)
                    Print("time " +
                          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             agent->completedAt - begun)
                                             .count()) +
                          " us " + files[f]);
            }
            if (agent->hasStamp && !g_quiet)
                Print("stamp kept with the message: " + U8(agent->stampText));
        }
        // From the first Begin to the last verdict, on the machine's monotonic clock, so
        // the spans of several agents can be put together.
        auto us = [](std::chrono::steady_clock::time_point t) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        };
        if (times && exitCode == 0)
            Print("span " + us(first) + " " + us(last));
    }
    CoUninitialize();
    // The service may drop its last reference on the agent after this point (its
    // session closes asynchronously); end without running static destructors under it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode);
}
