/*
 * Stands in for the settings store, the scan engine proxy and the infection registrator with
 * in-process COM objects. Tests script what the doubles answer and then read back what they were
 * asked. SetUp creates them, seeds the settings and points both lookups at them. Calls on a double
 * take its own mutex, but the fixture fills the containers without it, so script the answers
 * before other threads start calling.
 */
#include "exchange/GatewaySink/tests/SinkDoubles.h"

#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/com/Com.h"
#include "platform/smtp/MailMsgProps.h"
#include "testsupport/TestMachine.h"

STRATA_EXE_MODULE(_AtlModule)

namespace sinktest {

namespace {
// The lookup lambdas capture nothing, so they find the current fixture through this pointer.
SinkFixture* g_fixture = nullptr;
}

std::wstring W(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

HRESULT FakeSettings::GetSetting(BSTR profile, BSTR name, VARIANT* value) {
    std::lock_guard<std::mutex> guard(lock);
    std::wstring key = W(profile) + L"|" + W(name);
    // erase returns 1 the first time and 0 afterwards, so a listed key fails one read and the next
    // read goes on to values.
    if (failOnce.erase(key))
        return E_FAIL;
    auto it = values.find(key);
    if (it == values.end())
        return E_INVALIDARG;
    // VariantCopy first clears the destination, so the caller must pass an initialized VARIANT.
    return VariantCopy(value, &it->second);
}

HRESULT FakeSettings::ResolveEmailToProfile(BSTR, BSTR email, BSTR* profile, ULONG* priority) {
    std::lock_guard<std::mutex> guard(lock);
    resolved.push_back(W(email));
    *profile = SysAllocString(L"Default");
    *priority = 0;
    return S_OK;
}

HRESULT FakeSettings::GetString(BSTR, BSTR name, BSTR* value) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = texts.find(W(name));
    if (it == texts.end())
        return E_INVALIDARG;
    *value = SysAllocString(it->second.c_str());
    return S_OK;
}

HRESULT FakeEngine::ScanBufferForSpam(BSTR data, SAFEARRAY* info, RegistrationType* result, LONG* score,
                                      BSTR* text, LONG) {
    std::lock_guard<std::mutex> guard(lock);
    // The input is recorded before an answer is chosen, so scans scripted to fail are recorded
    // too.
    texts.push_back(W(data));
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(info, map);
    props.push_back(map);
    // With answers {A, B} the first call gets A and all later ones B. An empty queue gives the
    // default answer: S_OK, rtClean, score 0.
    SpamAnswer a = answers.empty() ? SpamAnswer() : answers.front();
    if (answers.size() > 1)
        answers.pop_front();
    if (FAILED(a.hr))
        return a.hr;
    *result = RegistrationType(a.rt);
    *score = a.score;
    *text = a.details.empty() ? nullptr : SysAllocString(a.details.c_str());
    return S_OK;
}

HRESULT FakeEngine::GetVersionString(BSTR* av, BSTR* as) {
    {
        std::lock_guard<std::mutex> guard(lock);
        ++versionCalls;
    }
    if (FAILED(versionHr))
        return versionHr;
    *av = SysAllocString(L"AV 1.2");
    *as = SysAllocString(L"AS 3.4");
    return S_OK;
}

HRESULT FakeRegistrator::RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                           SAFEARRAY* props, SAFEARRAY** result) {
    std::lock_guard<std::mutex> guard(lock);
    Registration r;
    r.rt = rt;
    ServiceUtils::SafeArray2MultiMap(viruses, r.viruses);
    ServiceUtils::SafeArrayPtr2Map(infected, r.infected);
    ServiceUtils::SafeArrayPtr2Map(props, r.props);
    calls.push_back(r);
    // Unlike the engine's answers, failures run out: with two queued, calls one and two fail, the
    // third succeeds, and calls holds three entries.
    if (!failures.empty()) {
        HRESULT hr = failures.front();
        failures.pop_front();
        return hr;
    }
    *result = nullptr;
    // With nothing scripted the result stays null. Otherwise the caller gets its own copy, which
    // outlives the local array.
    if (!updated.empty()) {
        CVariantArray out;
        ServiceUtils::Map2SafeArray(updated, out);
        SafeArrayCopy(out.GetArray(), result);
    }
    return S_OK;
}

void SinkFixture::SetUp() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The subject change creates the platform's message class.
    ASSERT_EQ(0, testsupport::RunCommand(testsupport::BinPath("regsvr") + " " +
                                         testsupport::BinPath("libplatform_mail.so")));
    // CreateInstance returns an object with a reference count of zero; the AddRef is the fixture's
    // own reference, dropped in TearDown.
    CComObject<FakeSettings>::CreateInstance(&settings);
    settings->AddRef();
    CComObject<FakeEngine>::CreateInstance(&engine);
    engine->AddRef();
    CComObject<FakeRegistrator>::CreateInstance(&registrator);
    registrator->AddRef();
    settings->Set(L"Settings\\UseMultiplyProfiles", CComVariant(LONG(0)), kAppRoot);
    settings->Set(L"Spam\\Enabled", CComVariant(LONG(1)));
    settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(1)));
    settings->Set(L"Spam\\RedirectionAddress", CComVariant(L"quarantine@example.test"));
    settings->texts[L"DeleteResponse"] = L"550 Deleted %s";
    settings->texts[L"MsgRejectedText"] = L"550 Rejected";
    settings->texts[L"ConnectionDroppedText"] = L"421 Dropped";
    g_fixture = this;
    SettingsHelpers::SetSettingsLookup([](IConfStore** store) -> HRESULT {
        *store = static_cast<IConfStore*>(g_fixture->settings);
        (*store)->AddRef();
        return S_OK;
    });
    ServiceUtils::SetInProcessHost(
        [](const wchar_t* id, IUnknown** answer) {
            *answer = nullptr;
            std::wstring cid = id;
            IUnknown* object = nullptr;
            // The cast names an interface because FakeSettings inherits IUnknown along two paths
            // and a direct conversion would be ambiguous.
            if (cid == CID_SETTINGS)
                object = static_cast<IConfStore*>(g_fixture->settings);
            else if (cid == CID_SCAN_ENGINE_PROXY)
                object = static_cast<IKRXScanEngineProxy*>(g_fixture->engine);
            else if (cid == CID_INFECTION_REGISTRATOR)
                object = static_cast<IInfectionRegistrator*>(g_fixture->registrator);
            else
                throw HRXEx(REGDB_E_CLASSNOTREG);
            // The answer is not the object but a stream holding its marshaled interface, which a
            // thread in another apartment can unmarshal.
            CComPtr<IStream> stream;
            HRXEx hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, object, &stream.p);
            hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(answer));
        },
        nullptr);
}

void SinkFixture::TearDown() {
    // The lookups go first, so that none can reach a cleared g_fixture or a released double.
    // CoUninitialize comes last, after the fixture's COM references are dropped.
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    SettingsHelpers::SetSettingsLookup(nullptr);
    g_fixture = nullptr;
    registrator->Release();
    engine->Release();
    settings->Release();
    CoUninitialize();
}

CComPtr<IMailMsgProperties> SinkFixture::Message(const std::string& text,
                                                 platform::smtp::MailEnvelope envelope) {
    CComPtr<IMailMsgProperties> msg;
    EXPECT_EQ(S_OK, platform::smtp::CreateMailMsg(envelope, text, &msg.p));
    return msg;
}

std::string SinkFixture::Content(IMailMsgProperties* msg) {
    return platform::smtp::MailMsgOf(msg)->CommittedContent();
}

DWORD SinkFixture::Status(IMailMsgProperties* msg) {
    DWORD status = 0;
    msg->GetDWORD(IMMPID_MP_MESSAGE_STATUS, &status);
    return status;
}

// Scripts both halves of a spam case: the one queued answer repeats for every scan, and the
// registrator returns this action and subject once its queued failures are used up.
void SinkFixture::SpamWith(LONG action, const std::wstring& subject) {
    SpamAnswer a;
    a.rt = rtSpam;
    a.score = 100;
    a.details = L"GTUBE test message";
    engine->answers = {a};
    registrator->updated.clear();
    registrator->updated[L"SpamAction"] = CComVariant(action);
    registrator->updated[L"PR_SUBJECT"] = CComVariant(subject.c_str());
}

} // namespace sinktest
