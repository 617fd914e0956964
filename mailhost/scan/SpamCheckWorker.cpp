/*
 * Runs the spam job for one message: it takes the MIME stream and properties from the agent and,
 * when the stored stamp is not valid and the profile enables the check, scans the stream, hands
 * back subject and header changes and sets a new stamp. Execute passes Run to RunScanJob, which
 * lends it the scan components and handles whatever Run throws. Building an HRXEx from a failing
 * HRESULT raises it, so the seemingly unused hr variables are the error checks. ScanCompleted is
 * the last call to the agent on each normal way out of Run.
 */
#include "mailhost/scan/VirusScanWorker.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/automation/AtlTypes.h"

#include <memory>

namespace {

const wchar_t* const kLog = ScanUtils::kLogFile;

std::wstring Bstr(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// The returned BSTR still belongs to the map, so it must not be freed. A missing property is added
// as an empty entry by operator[] and gives null.
BSTR MessageId(PropertyMap& properties) {
    VARIANT& id = properties[L"PR_MESSAGE_ID"];
    return id.vt == VT_BSTR ? id.bstrVal : nullptr;
}

// Header name -> value in ascending UTF-16 order of the names (all names are ASCII,
// so the wide-character order is the same).
typedef std::map<std::wstring, std::wstring> HeaderMap;

} // namespace

namespace ScanUtils {
// Keeps a value on one header line, since a line break inside it would start a new header. CR, LF
// and tab each become a space and other control characters are dropped: "a\r\nB: c" becomes "a  B:
// c" with two spaces.
std::wstring CleanHeaderValue(const std::wstring& value) {
    std::wstring clean;
    clean.reserve(value.size());
    for (wchar_t ch : value) {
        if (ch == L'\r' || ch == L'\n' || ch == L'\t')
            clean += L' ';
        else if (ch >= 0x20 && ch != 0x7F)
            clean += ch;
    }
    return clean;
}
} // namespace ScanUtils

CSpamCheckWorker::CSpamCheckWorker(IKRXSpamScanAgent* agent, IStreamScanner* scanner)
    : m_agent(agent), m_scanner(scanner) {
    if (m_agent)
        m_agent->AddRef();
    if (m_scanner)
        m_scanner->AddRef();
}

// This can run on a thread of the scanner's own pool, so the scanner reference is handed off
// instead of being released here; the last release shuts that pool down.
CSpamCheckWorker::~CSpamCheckWorker() {
    if (m_agent)
        m_agent->Release();
    ReleaseScannerLater(m_scanner);
}

// Errors stop here and are only logged. The caller learns of them from an empty stream or an empty
// map, which is why both are cleared before the agent is asked.
void CSpamCheckWorker::GetMimeStream(PropertyMap* properties, CComPtr<IStream>* stream) {
    CFunctionTracer tracer("CSpamCheckWorker::GetMimeStream", __FILE__, __LINE__, kLog);
    try {
        if (!properties || !stream)
            throw HRXEx(E_INVALIDARG);
        stream->Release();
        properties->clear();
        CComVariant props, content;
        // Typed as an array beforehand so that the variant's destructor frees what the agent
        // returns through parray.
        props.vt = VT_ARRAY | VT_VARIANT;
        props.parray = nullptr;
        HRXEx hr = m_agent->GetMimeStream(&content, &props.parray);
        if (props.parray)
            ServiceUtils::SafeArrayPtr2Map(props.parray, *properties);
        if (content.vt != VT_UNKNOWN)
            throw HRXEx(DISP_E_TYPEMISMATCH);
        if (!content.punkVal)
            throw HRXEx(E_NOINTERFACE);
        IStream* raw = nullptr;
        hr = content.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&raw));
        stream->Attach(raw);
    } catch (const HRXEx& e) {
        SCAN_LOG(3, "Error in "
                        << "CSpamCheckWorker::GetMimeStream"
                        << ": " << int(e.GetHr()));
    } catch (...) {
        SCAN_LOG(3, "FATAL ERROR!");
    }
}

void CSpamCheckWorker::Execute() {
    CFunctionTracer tracer("CSpamCheckWorker::Execute", __FILE__, __LINE__, kLog);
    if (!m_agent)
        return;
    // The failure callback answers clean, so a message whose check failed is let through without a
    // new stamp. It is not called when the components are missing or the service is stopping.
    RunScanJob(
        L"Spam check", L"CSpamCheckWorker::Execute", [this] { m_agent->ScanCompleted(sr_clean); },
        [this](const ScanUtils::ScanComponents& components) { Run(components); });
}

void CSpamCheckWorker::Run(const ScanUtils::ScanComponents& c) {
    PropertyMap properties;
    CComPtr<IStream> stream;
    // CComPtr overloads the & operator, so addressof is needed to pass the smart pointer itself.
    GetMimeStream(&properties, std::addressof(stream));
    {
        std::wstring line = L"spMimeStream = ";
        AppendHexValue(line, DWORD(reinterpret_cast<uintptr_t>(stream.p)));
        SCAN_LOG(3, line);
        std::wstring text;
        SCAN_LOG(3, "msgProps: " << PropertyMapToText(text, properties));
    }
    if (!stream || properties.empty()) {
        SCAN_LOG(3, "Message is corrupt!");
        HRXEx hr = m_agent->ScanCompleted(sr_clean);
        return;
    }
    CComBSTR stamp;
    { HRXEx hr = m_agent->GetStamp(&stamp); }
    SCAN_LOG(3, "bstrStamp = " << Bstr(stamp));
    ScanResult verdict = sr_clean;
    std::optional<std::wstring> version; // asked of the engine once for the check and the new stamp
    if (!ScanUtils::IsSpamStampValid(MessageId(properties), stamp, c, &version)) {
        SCAN_LOG(3, "Spam stamp is not valid. Spam check is started.");
        std::wstring recipients, sender;
        ScanUtils::ResolveProfiles(properties, recipients, sender, c);
        SCAN_LOG(3, "Profiles. By recipients: " << recipients << "; by sender: " << sender);
        VARIANT& named = properties[L"ProfileName"];
        // A ProfileName property of string type overrides the profile resolved from the
        // recipients, even when it is empty.
        std::wstring profile = named.vt == VT_BSTR ? Bstr(named.bstrVal) : recipients;
        if (SettingsHelpers::GetDWORDSetting(profile, L"Spam\\Enabled", c.settings.p) != 0) {
            SCAN_LOG(3, "Spam check is enabled.");
            CComBSTR subject;
            int score = 0;
            std::wstring details;
            verdict = ScanUtils::ScenarioSpamScanning(stream, properties, subject.m_str, score, details, c);
            HeaderMap headers;
            if (SettingsHelpers::GetDWORDSetting(profile, L"Spam\\WriteHeader", c.settings.p) != 0) {
                SCAN_LOG(3, "X-Header writing.");
                CComBSTR av, as;
                HRXEx hr = c.engine->GetVersionString(&av, &as);
                headers[L"X-AntiVirus"] = L"Checked by Kyrix [" + Bstr(av) + L"]";
                headers[L"X-Kyrix-SpamState"] = verdict != sr_clean ? L"Yes" : L"No";
                headers[L"X-Kyrix-SpamRate"] = std::to_wstring(score);
                headers[L"X-Kyrix-SpamReason"] = details;
                headers[L"X-Kyrix-SpamVersion"] = Bstr(as);
            }
            // Independent of Spam\WriteHeader: with that setting off, a redirected message still
            // carries this one header, and with it on there are six.
            if (verdict == sr_redir)
                headers[L"X-Kyrix-RedirectTo"] =
                    SettingsHelpers::GetStringSetting(profile, L"Spam\\RedirectionAddress", c.settings.p);
            CVariantArray array;
            if (!headers.empty()) {
                PropertyMap pairs;
                for (const auto& h : headers)
                    pairs.insert(
                        std::make_pair(h.first, CComVariant(ScanUtils::CleanHeaderValue(h.second).c_str())));
                ServiceUtils::Map2SafeArray(pairs, array);
            }
            { HRXEx hr = m_agent->SetChanges(subject, headers.empty() ? nullptr : array.GetArray()); }
            // Reached only after SetChanges succeeded. Had it failed, the message would stay
            // without a new stamp instead of being marked as checked with its changes lost.
            SCAN_LOG(3, "Stamping...");
            CComBSTR created;
            created.Attach(ScanUtils::CreateSpamStamp(MessageId(properties), c, &version));
            HRXEx hr = m_agent->SetStamp(created);
            SCAN_LOG(3, "bstrStampCreated = " << Bstr(created) << " bytes = " << SysStringByteLen(created));
        }
    }
    HRXEx hr = m_agent->ScanCompleted(verdict);
    SCAN_LOG(3, "Spam scanning is complete: scan_res = " << ScanUtils::ScanResultToString(verdict));
}
