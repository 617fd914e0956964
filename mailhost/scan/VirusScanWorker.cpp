// The alerter header names the alerter id itself, before the shared id list.
#include "Common/Helpers/AlertUtils.h"

#include "mailhost/scan/VirusScanWorker.h"

#include "mailhost/productinfo/StreamUtils.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/automation/AtlTypes.h"
#include "platform/kernel/Thread.h"

#include <thread>

// The common frame of both scan jobs: it gets the components, runs the body and turns any
// exception into a log line and an alert. With an empty onFailure the agent hears nothing after a
// failure; otherwise the callback gives it an answer. A body that returns normally leaves at once,
// past the alert.
void RunScanJob(const wchar_t* kind, const wchar_t* function, const std::function<void()>& onFailure,
                const std::function<void(const ScanUtils::ScanComponents&)>& body) {
    auto& holder = stdex::singleton<ScanUtils::CComponentsHost>::Instance();
    ScanUtils::ScanComponents components;
    switch (holder.BeginScan(components, &ScanUtils::ComponentsWaitTimeout)) {
    case ScanUtils::CComponentsHost::ScanStart::Ready:
        break;
    case ScanUtils::CComponentsHost::ScanStart::NotReady:
        // No verdict at all: the agent keeps the message and submits it again.
        SCAN_LOG(1, kind << " not run: the scan components were not ready in time; the message "
                            "is left to the agent unscanned.");
        return;
    case ScanUtils::CComponentsHost::ScanStart::Stopping:
        SCAN_LOG(1, kind << " not run: the service is stopping; the message is left to the agent unscanned.");
        return;
    }
    // Created only after Ready, so each successful BeginScan is matched by one EndScan, whether
    // the body returns or throws. The scan still counts as in flight while its alert is raised.
    struct End {
        ScanUtils::CComponentsHost& holder;
        ~End() { holder.EndScan(); }
    } end{holder};
    // Stays E_FAIL when something other than an HRXEx is caught, so the alert has a failure code
    // in that case too.
    HRESULT hr = E_FAIL;
    try {
        body(components);
        return;
    } catch (const HRXEx& e) {
        hr = e.GetHr();
        if (onFailure)
            onFailure();
        SCAN_LOG(3, "Error in " << function << ": " << int(hr));
    } catch (...) {
        if (onFailure)
            onFailure();
        SCAN_LOG(3, "FATAL ERROR!");
    }
    if (onFailure)
        SCAN_LOG(1, kind << " failed, the message is not stamped: " << int(hr));
    else
        SCAN_LOG(1, kind << " failed, the message is left to the agent unscanned: " << int(hr));
    RaiseScanAlert(kind, function, hr);
}

namespace {

const wchar_t* const kLog = ScanUtils::kLogFile;

DWORD WINAPI ReleaseScanner(LPVOID scanner) {
    static_cast<IStreamScanner*>(scanner)->Release();
    return 0;
}

bool IsOn(const std::wstring& profile, const wchar_t* name, const ScanUtils::ScanComponents& c) {
    return SettingsHelpers::GetDWORDSetting(profile, name, c.settings.p) != 0;
}

// The element at the index of a one-dimensional VARIANT array, type-checked.
CComVariant ElementOf(SAFEARRAY* array, LONG index, VARTYPE expected) {
    CComVariant element;
    LONG lower = 0;
    SafeArrayGetLBound(array, 1, &lower);
    // The index counts from zero whatever the array's lower bound is: with a lower bound of 1,
    // index 0 reads element 1.
    LONG at = lower + index;
    // The element is a copy that the CComVariant frees. An index out of range gives a failing
    // code, which raises here.
    HRXEx hr = SafeArrayGetElement(array, &at, &element);
    (void)hr;
    // Callers read lVal, bstrVal, punkVal or parray straight from the union, so a wrong type must
    // stop here before its bits are taken for a pointer.
    if (element.vt != expected)
        throw HRXEx(DISP_E_TYPEMISMATCH);
    return element;
}

// Bounds 0 to 2 give 3. An empty array has its upper bound one below the lower, 0 and -1, and
// gives 0, as does a null array.
ULONG ElementCount(SAFEARRAY* array) {
    if (!array || SafeArrayGetDim(array) < 1)
        return 0;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    return upper >= lower ? ULONG(upper - lower + 1) : 0;
}

BSTR MessageId(PropertyMap& properties) {
    VARIANT& id = properties[L"PR_MESSAGE_ID"];
    return id.vt == VT_BSTR ? id.bstrVal : nullptr;
}

} // namespace

// A failed scan is an error event, so an administrator learns that messages pass
// unscanned; the alert's own failure changes nothing for the agent.
void RaiseScanAlert(const wchar_t* context, const wchar_t* function, HRESULT hr) {
    try {
        // A success code would raise nothing and the alert would be skipped, so it is replaced by
        // E_FAIL.
        HRXEx raise = FAILED(hr) ? hr : E_FAIL; // an HRXEx is made by raising it
    } catch (const HRXEx& error) {
        try {
            AlertUtils::AlertError(context, function, error);
        } catch (...) {
        }
    }
}

namespace {

std::wstring Bstr(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

} // namespace

// Takes over the caller's reference and drops it on another thread. The last release runs
// FinalRelease, which shuts the job pool down and waits for its threads; on one of those threads
// it would wait for itself. The caller must not use the pointer afterwards.
void ReleaseScannerLater(IStreamScanner* scanner) {
    if (!scanner)
        return;
    // When the system pool takes no work item, a detached thread does the release, so the
    // reference is not leaked and still not dropped on the calling thread.
    if (!QueueUserWorkItem(ReleaseScanner, scanner, 0))
        std::thread([scanner] { scanner->Release(); }).detach();
}

// The job runs after the submitting call has returned, so it needs its own references on both
// objects; the destructor gives them back.
CVirusScanWorker::CVirusScanWorker(IKRXVirusScanAgent* agent, IStreamScanner* scanner)
    : m_agent(agent), m_scanner(scanner) {
    if (m_agent)
        m_agent->AddRef();
    if (m_scanner)
        m_scanner->AddRef();
}

CVirusScanWorker::~CVirusScanWorker() {
    if (m_agent)
        m_agent->Release();
    ReleaseScannerLater(m_scanner);
}

// The body arrives in the same list as the attachments and is told apart only by its display name,
// which must hold all three fragments. Body of the message: "Hi" From: sales At: 10:00 matches,
// report.doc does not.
bool CVirusScanWorker::IsMessageBody(const AttachmentMap::value_type& entry) {
    const std::wstring& name = entry.second.first;
    return name.find(L"Body of the message: \"") != std::wstring::npos &&
           name.find(L"\" From: ") != std::wstring::npos && name.find(L" At: ") != std::wstring::npos;
}

// Unpacks the agent's nested arrays. Each list element is a pair of a number and a further pair of
// name and object, so (7, ("a.doc", object)) becomes entry 7 with that name and the object's
// stream. Any element of another shape raises, and the whole message fails with it.
void CVirusScanWorker::GetMessageInfo(PropertyMap* properties, AttachmentMap* attachments,
                                      bool* withAttachments) {
    CFunctionTracer tracer("CVirusScanWorker::GetMessageInfo", __FILE__, __LINE__, kLog);
    try {
        if (!properties || !attachments || !withAttachments)
            throw HRXEx(E_INVALIDARG);
        properties->clear();
        attachments->clear();
        *withAttachments = false;
        CComVariant props, list;
        // Both variants are typed as arrays before the call, so their destructors free what the
        // agent returns, also when unpacking throws halfway.
        props.vt = VT_ARRAY | VT_VARIANT;
        props.parray = nullptr;
        list.vt = VT_ARRAY | VT_VARIANT;
        list.parray = nullptr;
        HRXEx hr = m_agent->GetMessageInfo(&props.parray, &list.parray);
        if (props.parray)
            ServiceUtils::SafeArrayPtr2Map(props.parray, *properties);
        // The count also decides withAttachments: one entry gives false, two or more give true.
        ULONG count = ElementCount(list.parray);
        for (ULONG i = 0; i < count; ++i) {
            CComVariant item = ElementOf(list.parray, LONG(i), VT_ARRAY | VT_VARIANT);
            CComVariant key = ElementOf(item.parray, 0, VT_I4);
            CComVariant pair = ElementOf(item.parray, 1, VT_ARRAY | VT_VARIANT);
            CComVariant name = ElementOf(pair.parray, 0, VT_BSTR);
            CComVariant object = ElementOf(pair.parray, 1, VT_UNKNOWN);
            CComPtr<IStream> stream;
            // An object that offers no IStream does not fail the message; its entry is kept with a
            // null stream, which Run takes as size 0.
            if (object.punkVal)
                object.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
            attachments->insert(std::make_pair(key.lVal, std::make_pair(Bstr(name.bstrVal), stream)));
        }
        *withAttachments = count > 1;
    } catch (const HRXEx& e) {
        SCAN_LOG(3, "Error in "
                        << "CVirusScanWorker::GetMessageInfo"
                        << ": " << int(e.GetHr()));
        throw; // what was not unpacked would pass unscanned
    } catch (...) {
        SCAN_LOG(3, "FATAL ERROR!");
        throw;
    }
}

void CVirusScanWorker::Execute() {
    CFunctionTracer tracer("CVirusScanWorker::Execute", __FILE__, __LINE__, kLog);
    if (!m_agent)
        return;
    // No verdict after a failure: the agent keeps the message and submits it again.
    RunScanJob(L"Virus scan", L"CVirusScanWorker::Execute", nullptr,
               [this](const ScanUtils::ScanComponents& components) { Run(components); });
}

// The antidistribution rule comes first and can end the job before the stamp is read. Otherwise
// each entry is filtered or scanned and reported with SetMessageInfo, then an unstamped message
// gets its disclaimer and stamp, and ScanCompleted closes the job. A failing agent call raises
// through HRXEx and ends the job without a verdict.
void CVirusScanWorker::Run(const ScanUtils::ScanComponents& c) {
    PropertyMap properties;
    AttachmentMap attachments;
    bool withAttachments = false;
    GetMessageInfo(&properties, &attachments, &withAttachments);
    {
        std::wstring text;
        SCAN_LOG(3, "msgProps: " << PropertyMapToText(text, properties));
        SCAN_LOG(3, "attMap.size() = " << unsigned(attachments.size()));
    }
    // GetMessageInfo rethrows its errors, so an empty map here means that the agent itself gave no
    // properties. The message is closed as clean without a stamp.
    if (properties.empty()) {
        SCAN_LOG(3, "Message is corrupt!");
        HRXEx hr = m_agent->ScanCompleted(sr_clean);
        return;
    }
    std::wstring recipients, sender;
    // The two profiles serve different steps: antidistribution and the disclaimer follow the
    // sender's, filtering and virus scanning the recipients'.
    ScanUtils::ResolveProfiles(properties, recipients, sender, c);
    SCAN_LOG(3, "Profiles. By recipients: " << recipients << "; by sender: " << sender);

    if (IsOn(sender, L"AntiDistribution\\Enabled", c)) {
        SCAN_LOG(3, "Antidistribution is enabled.");
        CVariantArray array;
        ServiceUtils::Map2SafeArray(properties, array);
        BOOL hit = 0;
        c.filter->IsSuspiciousMessage(CComBSTR(sender.c_str()), array.GetArray(), withAttachments ? 1 : 0,
                                      &hit);
        if (hit) {
            SCAN_LOG(3, "File is appropriate to antidistribution rule.");
            std::wstring name;
            if (withAttachments && !attachments.empty()) {
                // Picks the first real attachment to name in the finding. With the body followed
                // by a.doc this gives a.doc; if nothing follows the body, the name stays empty.
                auto it = attachments.begin();
                if (IsMessageBody(*it))
                    ++it;
                if (it != attachments.end())
                    name = it->second.first;
            }
            properties[L"PR_ATTACH_FILENAME"] = CComVariant(name.c_str());
            CComVariant updated;
            int value =
                ScanUtils::ScenarioSuspiciousDistribution(properties, sender, withAttachments, updated, c);
            // The rule's result is final for the whole message: no entry is filtered or scanned
            // and no stamp is set.
            HRXEx hr = m_agent->ScanCompleted(ScanResult(value));
            SCAN_LOG(3, "Virus scanning is complete: vs_common_res = "
                            << ScanUtils::ScanResultToString(ScanResult(value)));
            return;
        }
    }

    CComBSTR stamp;
    { HRXEx hr = m_agent->GetStamp(&stamp); }
    SCAN_LOG(3, "bstrStamp = " << Bstr(stamp));
    BSTR messageId = MessageId(properties);
    // Asked of the engine once for the check and the new stamp.
    std::optional<std::wstring> version;
    bool valid = ScanUtils::IsVirusStampValid(messageId, stamp, c, &version);
    SCAN_LOG(3, (valid ? "Virus stamp is valid." : "Virus stamp is not valid."));

    // Kept as a number because the results of the entries are compared by value below.
    int verdict = sr_clean;
    for (const auto& entry : attachments) {
        const std::wstring& name = entry.second.first;
        IStream* stream = entry.second.second.p;
        ULONG size = 0;
        if (stream)
            size = GetStreamSize(stream);
        else
            SCAN_LOG(3, "Attachment without a stream, taken as size 0: " << name);
        // The same map serves every entry, so name and size must be replaced before the filter and
        // the scenarios read it; otherwise they would see those of the previous entry.
        properties[L"PR_ATTACH_FILENAME"] = CComVariant(name.c_str());
        properties[L"PR_CONTENT_LENGTH"] = CComVariant(size);
        if (ScanLogEnabled(3)) {
            std::wstring line = L"Check file: ";
            AppendVariantToString(line, &properties[L"PR_ATTACH_FILENAME"]);
            line += L"; Size: ";
            AppendVariantToString(line, &properties[L"PR_CONTENT_LENGTH"]);
            SCAN_LOG(3, line);
        }
        ScanResult result = sr_clean;
        BOOL filtered = 0;
        // Fresh for each entry, so an array left by one scenario is freed at the end of the pass
        // and cannot be reported for the next entry.
        CComVariant updated;
        bool ran = false;
        // The body is never filtered. The stamp is not asked here, so filtering rules also apply
        // to a message whose virus stamp is valid.
        if (!IsMessageBody(entry) && IsOn(recipients, L"Filtering\\Enabled", c)) {
            SCAN_LOG(3, "Filtering is enabled.");
            CVariantArray array; // only the filter reads the properties as an array
            ServiceUtils::Map2SafeArray(properties, array);
            CComBSTR text;
            c.filter->IsFilter(CComBSTR(recipients.c_str()), array.GetArray(), &text, &filtered);
            if (filtered) {
                SCAN_LOG(3, "File is appropriate to filtering rule.");
                result = ScanUtils::ScenarioFiltered(properties, recipients, Bstr(text), updated, c);
                ran = true;
            }
        }
        // A filtered entry already has its result and is not scanned as well. A non-zero size also
        // means that the stream is not null, since an entry without one keeps size 0.
        if (!filtered && !valid && size != 0) {
            SCAN_LOG(3, "Virus stamp is not valid. Scanning...");
            result = ScanUtils::ScenarioVirusesScanning(stream, properties, recipients, updated, c);
            ran = true;
        }
        {
            // Called for every entry, with null when there is no replacement content. The VT_ARRAY
            // test matters because parray shares its storage with the variant's other types.
            HRXEx hr = m_agent->SetMessageInfo(entry.first,
                                               ran && (updated.vt & VT_ARRAY) ? updated.parray : nullptr);
        }
        // The highest value among the entries becomes the verdict of the message: after a result
        // of 2, a later 1 changes nothing.
        if (int(result) > verdict)
            verdict = int(result);
        if (ScanLogEnabled(3)) {
            std::wstring line = L"File check is complete. Name: ";
            AppendVariantToString(line, &properties[L"PR_ATTACH_FILENAME"]);
            line += L"; Size: ";
            AppendVariantToString(line, &properties[L"PR_CONTENT_LENGTH"]);
            line += L"; Result: " + ScanUtils::ScanResultToString(result);
            SCAN_LOG(3, line);
        }
    }

    // A message that came with a valid stamp skips this block, so passing through again does not
    // add a second disclaimer.
    if (!valid) {
        SCAN_LOG(3, "Virus stamp is not valid.");
        if (IsOn(sender, L"Disclaimer\\Enabled", c)) {
            std::wstring text = SettingsHelpers::GetStringSetting(sender, L"Disclaimer\\Text", c.settings.p);
            std::wstring html = SettingsHelpers::GetStringSetting(sender, L"Disclaimer\\HTML", c.settings.p);
            SCAN_LOG(3, "Accompany text...");
            PropertyMap disclaimer;
            // Both forms are always passed, under fixed keys, even when a setting is empty.
            disclaimer.insert(std::make_pair(std::wstring(L"HTML"), CComVariant(html.c_str())));
            disclaimer.insert(std::make_pair(std::wstring(L"TEXT"), CComVariant(text.c_str())));
            CVariantArray array;
            ServiceUtils::Map2SafeArray(disclaimer, array);
            HRXEx hr = m_agent->AccompanyText(array.GetArray());
        }
        // An exception in any earlier step leaves Run before this point, so a new stamp is set
        // only after every entry has been handled and reported.
        SCAN_LOG(3, "Stamping...");
        CComBSTR created;
        // Attach takes ownership of the returned string without copying it, and the CComBSTR frees
        // it.
        created.Attach(ScanUtils::CreateVirusStamp(MessageId(properties), c, &version));
        HRXEx hr = m_agent->SetStamp(created);
    }
    HRXEx hr = m_agent->ScanCompleted(ScanResult(verdict));
    SCAN_LOG(3, "Virus scanning is complete: vs_common_res = "
                    << ScanUtils::ScanResultToString(ScanResult(verdict)));
}
