/*
 * Takes one mail message from its raw content to a verdict and then to the actions for it. The
 * content and the address and subject fields go to the scan engine, the result goes to the
 * registrator, and the map that comes back says what to do. The recipients choose the settings
 * profile, which switches the check and the scan headers on or off. Progress is kept in the
 * caller's Attempt, so a repeated call skips finished stages. An HRXEx leaves for the caller to
 * repeat the call, while other exceptions mark the message for a later try.
 */
#include "exchange/GatewaySink/CIISSinkImpl.h"

#include "exchange/GatewaySink/CMailHeaders.h"
#include "exchange/GatewaySink/GatewaySinkLog.h"

#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/IIS/DecodeHelpers.h"
#include "Common/IIS/helpers.h"
#include "Common/NamedSync.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/Text.h"
#include "platform/kernel/Thread.h"
#include "platform/smtp/MailMsgProps.h"

#include <cstdio>
#include <set>
#include <vector>

const wchar_t* const kGatewayAppRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

namespace {

const char kRoad[] = "CIISSinkImpl::OnMessageSubmission";

std::wstring Pointer(const void* p) {
    wchar_t text[32];
    std::swprintf(text, 32, L"0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// One address or subject field, read and decoded as the engine and the registrator
// get it; a default stays as it is.
std::wstring ReadField(IMailMsgProperties* message, DWORD id, const wchar_t* defaultValue) {
    bool usedDefault = false;
    std::wstring text = helpers::SafeGetString(message, id, defaultValue, &usedDefault);
    if (usedDefault)
        return text;
    std::string encoded = platform::ToUtf8(text);
    // Preset to the raw text, so a DecodeString that leaves its output alone yields the undecoded
    // field and not an empty one.
    std::wstring result = text;
    decoder::DecodeString(encoded, result);
    return result;
}

// The SMTP addresses of the transport's delivery list.
std::set<std::wstring> EnvelopeRecipients(IMailMsgProperties* message) {
    std::set<std::wstring> out;
    CComPtr<IMailMsgRecipients> recipients;
    // Without the interface or a count the set stays empty, and Road then falls back to the
    // addresses in the To field.
    if (FAILED(message->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&recipients.p))))
        return out;
    DWORD count = 0;
    if (FAILED(recipients->Count(&count)))
        return out;
    std::vector<char> name(1024);
    for (DWORD i = 0; i < count; ++i) {
        HRESULT hr = recipients->Item(i, IMMPID_RP_ADDRESS_SMTP, DWORD(name.size()), name.data());
        // The buffer grows once, from 1024 to 65536 bytes, and keeps that size for the remaining
        // recipients. An address that does not fit even then is left out, as is an entry that
        // fails otherwise or is empty.
        if (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) && name.size() < 65536) {
            name.resize(65536);
            hr = recipients->Item(i, IMMPID_RP_ADDRESS_SMTP, DWORD(name.size()), name.data());
        }
        if (SUCCEEDED(hr) && name[0])
            out.insert(platform::FromUtf8(name.data()));
    }
    return out;
}

// Despite the name, the result is UTF-8 and not a code page encoding.
std::string Ansi(const std::wstring& text) {
    return platform::ToUtf8(text);
}

} // namespace

CIISSinkImpl::CIISSinkImpl() : m_engine(CID_SCAN_ENGINE_PROXY), m_registrator(CID_INFECTION_REGISTRATOR) {
    InitializeCriticalSection(&m_cs);
}

CIISSinkImpl::~CIISSinkImpl() {
    DeleteCriticalSection(&m_cs);
}

HRESULT CIISSinkImpl::OnMessageSubmission(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext,
                                          Attempt* attempt) {
    GATEWAY_TRACE(kRoad);
    CCriticalSectionLock lock(m_cs);
    GATEWAY_LOG(3, "Synchronization...");
    if (!pMailMsg) {
        GATEWAY_LOG(3, "IMailMsgProperties* pMailMsg = " << Pointer(pMailMsg));
        return S_OK;
    }
    Attempt own;
    return Road(pMailMsg, pContext, attempt ? *attempt : own);
}

// Caches the version texts for one engine pointer, with their age taken from the steady clock so
// that a changed system time does not matter. The returned reference is to the member, so the next
// refresh overwrites the texts.
const CIISSinkImpl::VersionTexts& CIISSinkImpl::Versions(IKRXScanEngineProxy* engine) {
    auto now = std::chrono::steady_clock::now();
    if (m_versions.from == engine && now - m_versions.asked < kVersionTextsLife)
        return m_versions;
    // Cleared before the call, so an exception on the way leaves no half-filled entry that a later
    // call would accept.
    m_versions.from = nullptr;
    CComBSTR av, as;
    HRXEx hr = engine->GetVersionString(&av, &as);
    auto text = [](const CComBSTR& b) {
        return b.m_str ? std::wstring(b.m_str, SysStringLen(b.m_str)) : L"";
    };
    m_versions.av = text(av);
    m_versions.as = text(as);
    m_versions.from = engine;
    m_versions.asked = now;
    return m_versions;
}

HRESULT CIISSinkImpl::Road(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext, Attempt& attempt) {
    try {
        // The gate comes before the semaphore, so a thread held up at the restart event does not
        // occupy the semaphore meanwhile. Both objects are released before either handler below
        // runs, while the critical section taken in OnMessageSubmission is still held.
        CNamedEventWait gate(L"KRXWatchDogRestartEvent", INFINITE);
        GATEWAY_LOG(3, "WatchDog wait event passed");
        CNamedSemaphoreLock marker(L"KRXOnMessageSubmission");
        GATEWAY_LOG(3, "Itself lock passed");
        GATEWAY_LOG(3, "In ThreadID:" << unsigned(GetCurrentThreadId()));

        HRXEx hr;
        DWORD size = 0;
        hr = pMailMsg->GetContentSize(&size, nullptr);
        GATEWAY_LOG(3, "GetContentSize: " << unsigned(size));
        std::string content(size, '\0');
        DWORD done = 0;
        // A read may deliver less than asked, so the loop goes on at the offset reached: for 10000
        // bytes, reads of 4096, 4096 and 1808 move done to 4096, 8192 and 10000. A read of zero
        // bytes would repeat forever and becomes an HRXEx instead. Empty content skips the loop
        // and goes on.
        while (done < size) {
            DWORD read = 0;
            hr = pMailMsg->ReadContent(done, size - done, &read, reinterpret_cast<BYTE*>(&content[done]),
                                       nullptr);
            if (read == 0)
                throw HRXEx(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
            done += read;
        }
        GATEWAY_LOG(3, "Read Content is complete");

        GATEWAY_LOG(3, "Read Messsage Properties");
        PropertyMap props;
        static const struct {
            DWORD id;
            const wchar_t* name;
            const wchar_t* defaultValue;
            const char* label;
        } fields[] = {
            {IMMPID_MP_RFC822_TO_ADDRESS, L"PR_ADDR_TO", L"Unknown recipient", "Recipients: "},
            {IMMPID_MP_RFC822_CC_ADDRESS, L"PR_ADDR_CC", L"Unknown recipient", "Carbon Copy Recipients: "},
            {IMMPID_MP_RFC822_BCC_ADDRESS, L"PR_ADDR_BCC", L"Unknown recipient",
             "Blind Carbon Copy Recipients: "},
            {IMMPID_MP_RFC822_FROM_ADDRESS, L"PR_SENDER_EMAIL_ADDRESS", L"", "Sender: "},
        };
        std::wstring to, from;
        for (const auto& f : fields) {
            std::wstring text = ReadField(pMailMsg, f.id, f.defaultValue);
            GATEWAY_LOG(3, f.label << text);
            props[f.name] = CComVariant(text.c_str());
            if (f.id == IMMPID_MP_RFC822_TO_ADDRESS)
                to = text;
            if (f.id == IMMPID_MP_RFC822_FROM_ADDRESS)
                from = text;
        }
        // An empty sender alone does not skip the check, since bounce messages from outside have
        // none either. The message must also be flagged as a local submission; a failed GetBool
        // counts as coming from outside.
        if (from.empty()) {
            DWORD local = 0;
            if (SUCCEEDED(pMailMsg->GetBool(IMMPID_MP_LOCAL_SUBMISSION, &local)) && local) {
                GATEWAY_LOG(3, "Probably outgoing message, skipping");
                return S_OK;
            }
            GATEWAY_LOG(3, "No sender in a message from outside, checking it");
        }
        std::wstring subject = ReadField(pMailMsg, IMMPID_MP_RFC822_MSG_SUBJECT, L"");
        GATEWAY_LOG(3, "Subject: " << subject);
        props[L"PR_SUBJECT"] = CComVariant(subject.c_str());

        std::set<std::wstring> addresses = EnvelopeRecipients(pMailMsg);
        if (addresses.empty())
            helpers::AddressListToSet(to, addresses);
        GATEWAY_LOG(3, "GetProfileByEmail");
        std::wstring profile = SettingsHelpers::ResolveProfileKey(kGatewayAppRoot, addresses);

        bool spam = false;
        HRESULT result = S_OK;
        CComPtr<IKRXScanEngineProxy> engine;
        if (SettingsHelpers::GetDWORDSetting(profile, L"Spam\\Enabled") == 0) {
            GATEWAY_LOG(3, "Spam checking disabled by profile setting");
            attempt.score = 0;
            attempt.details.clear();
        } else {
            props[L"ProfileName"] = CComVariant(profile.c_str());
            CVariantArray propsArray;
            SAFEARRAY* psaProps = ServiceUtils::Map2SafeArray(props, propsArray);
            // A second run that finds registered set keeps the stored type, score, details and
            // map, and goes straight to the actions.
            if (!attempt.registered) {
                GATEWAY_LOG(3, "Scanning...");
                std::wstring wide = platform::FromUtf8(content);
                CComBSTR data;
                // The explicit length keeps zero characters inside the message, where a copy of a
                // terminated string would stop.
                data.m_str = SysAllocStringLen(wide.data(), UINT(wide.size()));
                if (!data.m_str)
                    throw HRXEx(E_OUTOFMEMORY);
                RegistrationType rt = rtClean;
                LONG score = 0;
                CComBSTR details;
                engine = m_engine.Get();
                HRESULT scan = engine->ScanBufferForSpam(data, psaProps, &rt, &score, &details, 1);
                // This code is treated apart from other failures: the message gets the retry
                // status and S_OK is returned, so no exception causes an immediate second run.
                // Nothing has been registered at this point.
                if (scan == HRESULT(0xFFFFFFFF)) {
                    GATEWAY_LOG(3, "Engine error! Message could not be checked.");
                    GATEWAY_LOG(3, "Error in " << kRoad << ": " << int(scan));
                    pMailMsg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
                    return S_OK;
                }
                hr = scan;
                attempt.rt = rt;
                attempt.score = score;
                attempt.details =
                    details.m_str ? std::wstring(details.m_str, SysStringLen(details.m_str)) : L"";
                GATEWAY_LOG(3, "Scanning complete");
                GATEWAY_LOG(3, "RegistrationType: " << RegistrationTypeToString(rt));
                GATEWAY_LOG(3, "Score: " << int(score));
                GATEWAY_LOG(3, "Details: " << attempt.details);

                PropertyMap infected;
                infected[L"SpamScore"] = CComVariant(LONG(score));
                PropertyMap detailsMap;
                detailsMap[L"InfectionName"] = CComVariant(attempt.details.c_str());
                detailsMap[L"InfectionType"] = CComVariant(LONG(-1));
                VirusMap viruses;
                viruses.emplace(L"SpamDetails", detailsMap);
                CVariantArray infectedArray, virusArray;
                SAFEARRAY* psaInfected = ServiceUtils::Map2SafeArray(infected, infectedArray);
                SAFEARRAY* psaViruses = ServiceUtils::MultiMap2SafeArray(viruses, virusArray);
                GATEWAY_LOG(3, "RegisterInfection...");
                CComPtr<IInfectionRegistrator> registrator = m_registrator.Get();
                SAFEARRAY* updated = nullptr;
                // Clean messages are registered too. The returned map matters only for the others,
                // whose SpamAction and new subject are read from it below.
                hr = registrator->RegisterInfection(rt, psaViruses, psaInfected, psaProps, &updated);
                GATEWAY_LOG(3, "RegisterInfection complete");
                attempt.updated.clear();
                try {
                    ServiceUtils::SafeArrayPtr2Map(updated, attempt.updated);
                } catch (...) {
                    if (updated)
                        SafeArrayDestroy(updated);
                    throw;
                }
                if (updated)
                    SafeArrayDestroy(updated);
                attempt.registered = true;
            }

            // An earlier run finished its actions and failed afterwards, so only its result is
            // reused; acting again could delete or redirect the message twice.
            if (attempt.rt != rtClean && attempt.acted) {
                spam = true;
                result = attempt.result;
            } else if (attempt.rt != rtClean) {
                spam = true;
                LONG action = 0;
                auto it = attempt.updated.find(L"SpamAction");
                if (it != attempt.updated.end())
                    action = it->second.lVal;
                // The action bits form two groups. In the first, 1 wins over 16 and 16 over 8; in
                // the second, 2 wins over 32. So 3 changes the subject and asks for the junk mark,
                // and 18 deletes the message, asks for the mark and gives result 2. Exactly 4 does
                // nothing, while 5 still changes the subject. A missing SpamAction leaves 0, which
                // does nothing either.
                if (action != 4) {
                    bool consumed = false;
                    if (action & 1) {
                        auto s = attempt.updated.find(L"PR_SUBJECT");
                        bool has = s != attempt.updated.end() && s->second.vt == VT_BSTR && s->second.bstrVal;
                        std::string newSubject =
                            has ? Ansi(std::wstring(s->second.bstrVal, SysStringLen(s->second.bstrVal))) : "";
                        ChangeSubject(pMailMsg, has ? newSubject.c_str() : nullptr);
                    } else if (action & 16) {
                        if (pContext)
                            AcceptAndDeleteMessage(pMailMsg, pContext);
                        else
                            AbortSubmission(pMailMsg);
                        consumed = true;
                    } else if (action & 8) {
                        if (pContext)
                            RejectMessage(pContext);
                        consumed = true;
                    }
                    if (action & 2) {
                        // Starts at 0 so that a call that yields no range can be recognised and no
                        // property with id 0 is written.
                        DWORD base = 0;
                        GetCFPropertyBase(pMailMsg, &base);
                        if (base == 0)
                            GATEWAY_LOG(3, "No property range for the junk mark: the message is not marked");
                        else
                            hr = pMailMsg->PutDWORD(base, 5);
                    } else if (action & 32) {
                        std::string address =
                            Ansi(SettingsHelpers::GetStringSetting(profile, L"Spam\\RedirectionAddress"));
                        if (RedirectMessageTo(pMailMsg, address.c_str()))
                            attempt.redirectedTo = platform::FromUtf8(address);
                    }
                    // A deleted or rejected message stays consumed whatever else was done.
                    result = consumed ? 2 : S_OK;
                }
                // Set after the last action, so an exception from one of them sends the second run
                // through the choice again with the stored map.
                attempt.acted = true;
                attempt.result = result;
            }
        }

        // Headers are a best effort. Any registration and action are done by now, so a failure
        // inside the block is swallowed and does not cause another run. The engine is fetched here
        // if no scan took place in this run, just for its version texts.
        if (SettingsHelpers::GetDWORDSetting(profile, L"Spam\\WriteHeader") != 0) {
            try {
                if (!engine)
                    engine = m_engine.Get();
                const VersionTexts& versions = Versions(engine);
                WriteScanHeaders(pMailMsg, versions.av, versions.as, spam, attempt.score, attempt.details,
                                 attempt.redirectedTo);
            } catch (...) {
            }
        }
        GATEWAY_LOG(3, "Out ThreadID:" << unsigned(GetCurrentThreadId()));
        return result;
    } catch (const HRXEx& e) {
        GATEWAY_LOG(3, "Error in " << kRoad << ": "
                                   << "Runtime error! hrx = " << int(e.GetHr()));
        // Passed on so that the caller can repeat the call with the same attempt. The handler
        // below returns S_OK instead, which the caller takes as a finished run.
        throw;
    } catch (...) {
        GATEWAY_LOG(3, "Fatal error in OnMessageSubmissionImpl!");
        try {
            pMailMsg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
        } catch (...) {
            GATEWAY_LOG(3, "IMailMsgProperties* pMailMsg = " << Pointer(pMailMsg));
        }
        return S_OK;
    }
}
