// A process serving the stream scanner over the doubles, for the agents of the
// cross-process tests:
//   scanpipeline_testpeer <log file> [infected] [hold <file>]
// "infected": the engine reports every attachment infected; "hold": every virus
// scan waits until the file exists. Each registration and scan start is appended to
// the log; "ready" is written once the class is published; the peer ends when its
// standard input closes.
#include "mailhost/scan/StreamScanner.h"
#include "mailhost/scan/tests/ScanDoubles.h"

#include "platform/base/Text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace scantest;

namespace {
// Publishes the stream scanner's class object from a process of its own, with a registrator and an
// engine that write to a shared log. main sets the log and hold paths, hands the doubles to the
// components host and only then registers the class. Later calls may run on other threads, so each
// log write goes through one mutex. The process lives until its standard input ends.
std::string g_log;
std::string g_hold;
std::mutex g_lock;

void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the lock is released and another process can read it.
    std::ofstream(g_log, std::ios::app) << line << "\n";
}

class LoggingRegistrator : public RegistratorDouble {
public:
    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                                SAFEARRAY* props, SAFEARRAY** updated) override {
        // The base call comes first because the log line is built from the last entry of calls.
        HRESULT hr = RegistratorDouble::RegisterInfection(rt, viruses, infected, props, updated);
        std::lock_guard<std::mutex> guard(lock);
        const Call& call = calls.back();
        std::string line = "register rt=" + std::to_string(int(rt)) + " viruses=";
        for (const auto& v : call.viruses)
            line += platform::ToUtf8(v.first) + ";";
        line +=
            " file=" + platform::ToUtf8(Text(call.infected.count(L"FileName") ? call.infected.at(L"FileName")
                                                                              : CComVariant()));
        // Logs presence, not content: body=1 when the properties include FileBody, otherwise
        // body=0.
        line += " body=" + std::to_string(call.infected.count(L"FileBody"));
        Log(line);
        return hr;
    }
};

class HoldingEngine : public EngineDouble {
public:
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream* stream, BSTR fileName, BSTR profile,
                                                   RegistrationType* rt, SAFEARRAY** viruses,
                                                   BSTR* text) override {
        // Logged before the wait, so a test can see that a scan has begun while it is still held.
        Log("scan " + platform::ToUtf8(fileName ? fileName : L""));
        // Polls every 20 ms without a time limit; an empty g_hold skips the wait.
        while (!g_hold.empty() && access(g_hold.c_str(), F_OK) != 0)
            usleep(20000);
        return EngineDouble::ScanStreamForViruses(stream, fileName, profile, rt, viruses, text);
    }
};
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    g_log = argv[1];
    bool infected = false;
    // A trailing "hold" without a file name is ignored, as are unknown words.
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "infected"))
            infected = true;
        else if (!std::strcmp(argv[i], "hold") && i + 1 < argc)
            g_hold = argv[++i];
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Doubles d;
    CComObject<LoggingRegistrator>* registrator = nullptr;
    CComObject<LoggingRegistrator>::CreateInstance(&registrator);
    d.components.registrator = registrator;
    CComObject<HoldingEngine>* engine = nullptr;
    CComObject<HoldingEngine>::CreateInstance(&engine);
    d.components.engine = engine;
    if (infected) {
        engine->virusRt = rtInfected;
        engine->virusList.insert({L"found", PropertyMap{{L"InfectionName", CComVariant(L"EICAR-Test")}}});
    }
    for (const wchar_t* name : {L"AntiDistribution\\Enabled", L"Filtering\\Enabled", L"Disclaimer\\Enabled"})
        d.settings->Set(name, CComVariant(LONG(0)));
    d.settings->Set(L"Registrator\\UncurableAction", CComVariant(LONG(3)));
    d.settings->Set(L"Spam\\Enabled", CComVariant(LONG(1)));
    d.settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(1)));
    // Must precede the registration below, since a client's call can arrive on another thread once
    // the class is published.
    stdex::singleton<ScanUtils::CComponentsHost>::Instance().Fill(d.components);

    CComPtr<IClassFactory> factory;
    CComClassFactory::Make(&CStreamScanner::_CreatorClass::CreateInstance, IID_IClassFactory,
                           reinterpret_cast<void**>(&factory));
    DWORD cookie = 0;
    HRESULT hr =
        CoRegisterClassObject(CLSID_StreamScanner, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoResumeClassObjects();
    Log(SUCCEEDED(hr) ? "ready" : "register failed");
    char buffer[64];
    // The bytes read are discarded; end of input or a read error ends the loop.
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    CoRevokeClassObject(cookie);
    Log("stopped");
    // Skips the destructors of d and the globals, which a scan still held on another thread may be
    // using.
    _exit(0);
}
