/*
 * Holds the components that scans work with, picks the profiles for a message's recipients and
 * sender, and turns results and property maps into log text. Scan jobs get their components
 * through BeginScan, which waits for Init or Fill to supply them, and report back through EndScan;
 * StopScans refuses new scans and waits for the running ones, after which Release lets the
 * components go. One mutex guards the components, the stopping flag and the count of scans, and
 * one condition variable announces changes to them. Profile resolution parses bracketed addresses
 * and asks the directory for the rest.
 */
#include "mailhost/scan/ScanUtils.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Format.h"

#include <chrono>

namespace ScanUtils {

const wchar_t kLogFile[] = L"MailHostWrapper.log";
const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
// WaitForProcess compares this with the running executables letter by letter, including case.
const wchar_t kEngineProcess[] = L"kvengine.exe";

#define SCAN_TRACE(name) CFunctionTracer tracer_(name, __FILE__, __LINE__, kLogFile)

// ---- holder

void CComponentsHost::Init() {
    SCAN_TRACE("ScanUtils::CComponentsHost::Init");
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, __LINE__,
                     L"*************************** Log started ***************************", kLogFile);
    // Locals release what was fetched when a later lookup throws.
    ScanComponents fetched;
    ServiceUtils::GetInterface(CID_SCAN_ENGINE_PROXY, fetched.engine);
    ServiceUtils::GetInterface(CID_INFECTION_REGISTRATOR, fetched.registrator);
    ServiceUtils::GetInterface(CID_SETTINGS, fetched.settings);
    ServiceUtils::GetInterface(CID_FILE_FILTER, fetched.filter);
    ServiceUtils::GetInterface(CID_DIRECTORY_LINK, fetched.directory);
    {
        // The lookups above run without the lock, so the host may have begun stopping meanwhile.
        // In that case the fetched references are dropped instead of being put into a host that is
        // shutting down.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_components.CopyFrom(fetched);
    }
    m_changed.notify_all();
}

void CComponentsHost::Fill(const ScanComponents& components) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_components.CopyFrom(components);
    }
    m_changed.notify_all();
}

// Does not wait for running scans; StopScans does that. Waiters in BeginScan are woken and see the
// stopping flag.
void CComponentsHost::Release() {
    SCAN_TRACE("ScanUtils::CComponentsHost::Release");
    ScanComponents old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        old.CopyFrom(m_components);
        m_components.Clear();
    }
    m_changed.notify_all();
    // Released outside the lock, in the order of the fields; jobs still running
    // keep their own references.
    old.engine.Release();
    old.registrator.Release();
    old.settings.Release();
    old.filter.Release();
    old.directory.Release();
}

// Hands out references without counting a scan, so StopScans does not wait for whoever uses them.
// On false, out is empty.
bool CComponentsHost::Acquire(ScanComponents& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping || !m_components.Ready()) {
        out.Clear();
        return false;
    }
    out.CopyFrom(m_components);
    return true;
}

bool CComponentsHost::Stopping() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopping;
}

// Each Ready result must be matched by one EndScan, or StopScans will wait its full time and
// report failure. The other results count nothing and leave out empty. A null waitBound means no
// waiting.
CComponentsHost::ScanStart CComponentsHost::BeginScan(ScanComponents& out, DWORD (*waitBound)()) {
    out.Clear();
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_stopping && !m_components.Ready()) {
        // The bound is read outside the lock: a registry read must not hold up others.
        guard.unlock();
        DWORD waitMs = waitBound ? waitBound() : 0;
        guard.lock();
        // The condition is tested before sleeping, so components that arrived while the lock was
        // open are noticed even though their notification has passed.
        m_changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                           [this] { return m_stopping || m_components.Ready(); });
    }
    if (m_stopping)
        return ScanStart::Stopping;
    if (!m_components.Ready())
        return ScanStart::NotReady;
    out.CopyFrom(m_components);
    // Counted under the same lock that showed m_stopping to be false, so StopScans either sees
    // this scan or prevents it.
    ++m_inFlight;
    return ScanStart::Ready;
}

void CComponentsHost::EndScan() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_inFlight > 0)
            --m_inFlight;
    }
    // BeginScan and StopScans wait on the same variable for different conditions, so waking just
    // one thread could pick the wrong one.
    m_changed.notify_all();
}

// Returns false when scans are still running after waitMs. New scans stay refused either way,
// since the flag is not taken back.
bool CComponentsHost::StopScans(DWORD waitMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_stopping = true;
    m_changed.notify_all();
    return m_changed.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return m_inFlight == 0; });
}

int CComponentsHost::ScansInFlight() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inFlight;
}

// ---- addresses

void SplitAddress(const std::wstring& item, std::wstring& type, std::wstring& address) {
    SCAN_TRACE("ScanUtils::SplitAddress");
    if (item.empty() || item[0] != L'[')
        throw HRXEx(E_INVALIDARG);
    type.clear();
    address.clear();
    size_t colon = item.find(L':', 1);
    if (colon == std::wstring::npos) {
        // No colon: everything up to a closing bracket is the type, no address.
        size_t close = item.find(L']', 1);
        type = item.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        return;
    }
    type = item.substr(1, colon - 1);
    size_t close = item.find(L']', colon + 1);
    if (close != std::wstring::npos)
        address = item.substr(colon + 1, close - colon - 1);
}

// Replaces a list of bracketed entries by their SMTP addresses joined with commas. Going through a
// set sorts the entries and drops duplicates, so the original order is lost. An entry without a
// leading bracket throws and leaves the list unchanged.
void ConvertToSmtpAddr(BSTR& list) {
    SCAN_TRACE("ScanUtils::ConvertToSmtpAddr");
    if (!list)
        return;
    std::set<std::wstring> items;
    SplitStringToSet(std::wstring(list, SysStringLen(list)), L";", items);
    std::wstring result;
    bool anySmtp = false;
    size_t left = items.size();
    for (const std::wstring& item : items) {
        std::wstring type, address;
        SplitAddress(item, type, address);
        if (type == L"SMTP") {
            result += address;
            anySmtp = true;
        }
        if (--left > 0)
            result += L",";
    }
    // Commas alone are no list: without any SMTP address the list stays as it was.
    if (anySmtp && !result.empty()) {
        // Frees the old string and stores the new one in the caller's variable, so list must own
        // its BSTR.
        if (!SysReAllocString(&list, result.c_str()))
            throw HRXEx(E_OUTOFMEMORY);
    }
}

namespace {

const VARIANT* Find(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::wstring TextOf(const VARIANT* value) {
    if (!value || value->vt != VT_BSTR || !value->bstrVal)
        return std::wstring();
    return std::wstring(value->bstrVal, SysStringLen(value->bstrVal));
}

// Names the directory cannot resolve are left out instead of adding an empty address.
void AddAnswer(std::set<std::wstring>& emails, BSTR answer) {
    if (answer && SysStringLen(answer) > 0)
        emails.insert(std::wstring(answer, SysStringLen(answer)));
}

std::wstring ResolveSet(const std::set<std::wstring>& emails, const ScanComponents& components) {
    return SettingsHelpers::ResolveProfileKey(kAppRoot, emails, components.settings.p);
}

} // namespace

// Recipients and sender are resolved in separate try blocks, so trouble with one does not cost the
// other its profile. PR_ADDR_TO alone chooses the way for recipients: when it is empty, display
// names are looked up instead, even if PR_ADDR_CC has entries.
void ResolveProfiles(PropertyMap& properties, std::wstring& recipientsProfile, std::wstring& senderProfile,
                     const ScanComponents& components) {
    SCAN_TRACE("ScanUtils::ResolveProfiles");
    IDirectoryLink* directory = components.directory.p;
    try {
        std::set<std::wstring> emails;
        std::wstring to = TextOf(Find(properties, L"PR_ADDR_TO"));
        if (!to.empty()) {
            std::set<std::wstring> items;
            SplitStringToSet(to, L";", items);
            if (const VARIANT* cc = Find(properties, L"PR_ADDR_CC"))
                SplitStringToSet(TextOf(cc), L";", items);
            for (const std::wstring& item : items) {
                std::wstring type, address;
                SplitAddress(item, type, address);
                if (type != L"EX") {
                    emails.insert(address);
                } else if (directory) {
                    CComBSTR answer;
                    directory->GetEmailByLEDN(CComBSTR(item.c_str()), &answer);
                    AddAnswer(emails, answer);
                }
            }
        } else {
            std::set<std::wstring> names;
            SplitStringToSet(TextOf(Find(properties, L"PR_DISPLAY_TO")), L";", names);
            if (const VARIANT* cc = Find(properties, L"PR_DISPLAY_CC"))
                SplitStringToSet(TextOf(cc), L";", names);
            for (const std::wstring& name : names) {
                if (!directory)
                    break;
                CComBSTR answer;
                directory->SimpleResolveObject(CComBSTR(name.c_str()), CComBSTR(L"mail"), &answer);
                AddAnswer(emails, answer);
            }
        }
        recipientsProfile = ResolveSet(emails, components);
    } catch (...) {
        // One malformed entry is enough to get here, because SplitAddress throws; the addresses
        // gathered so far are then discarded.
        SCAN_LOG(3, "Can not resolve profile by recipients, using default...");
        recipientsProfile = SettingsHelpers::GetDefaultProfileKey(kAppRoot);
    }

    try {
        std::wstring address = TextOf(Find(properties, L"PR_SENDER_EMAIL_ADDRESS"));
        std::wstring type = TextOf(Find(properties, L"PR_SENDER_ADDRTYPE"));
        std::wstring email;
        if (!address.empty()) {
            if (type == L"EX") {
                if (directory) {
                    CComBSTR answer;
                    directory->GetEmailByLEDN(CComBSTR(address.c_str()), &answer);
                    if (answer)
                        email.assign(answer, SysStringLen(answer));
                }
            } else {
                email = address;
            }
        } else if (const VARIANT* name = Find(properties, L"PR_SENDER_NAME")) {
            if (directory) {
                CComBSTR answer;
                directory->SimpleResolveObject(CComBSTR(TextOf(name).c_str()), CComBSTR(L"mail"), &answer);
                if (answer)
                    email.assign(answer, SysStringLen(answer));
            }
        }
        // Reached with an empty email when the directory is absent or has no answer, which gives
        // the default profile.
        if (!email.empty())
            senderProfile = ResolveSet(std::set<std::wstring>{email}, components);
        else
            senderProfile = SettingsHelpers::GetDefaultProfileKey(kAppRoot);
    } catch (...) {
        SCAN_LOG(3, "Can not resolve profile sender, using default...");
        senderProfile = SettingsHelpers::GetDefaultProfileKey(kAppRoot);
    }

    // The virus and spam scenarios read ProfileName from this map and hand the engine a null
    // profile if it is missing.
    properties.insert(std::make_pair(std::wstring(L"ProfileName"), CComVariant(recipientsProfile.c_str())));
}

// ---- texts

std::wstring ScanResultToString(ScanResult result) {
    // Goes by number, so 0 and values outside 1 to 5 all read as sr_clean.
    switch (static_cast<int>(result)) {
    case 1:
        return L"sr_junk";
    case 2:
        return L"sr_redir";
    case 3:
        return L"sr_cured";
    case 4:
        return L"sr_block";
    case 5:
        return L"sr_delete";
    default:
        return L"sr_clean";
    }
}

} // namespace ScanUtils

// Lists the set bits in table order, each followed by a space: 3 gives "rtCured rtInfected ". Bits
// outside the table leave no trace, and 0 gives an empty text.
std::wstring RegistrationTypeToString(RegistrationType rt) {
    static const struct {
        int bit;
        const wchar_t* text;
    } names[] = {
        {1, L"rtCured "}, {2, L"rtInfected "}, {4, L"rtClean "}, {8, L"rtArchive "}, {16, L"rtSpam "}};
    std::wstring text;
    for (const auto& n : names)
        if (static_cast<int>(rt) & n.bit)
            text += n.text;
    return text;
}

// The longest result, 0x with eight digits, fits the buffer. 255 is appended as 0xFF.
std::wstring& AppendHexValue(std::wstring& text, DWORD value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"0x%X", static_cast<unsigned>(value));
    text += buffer;
    return text;
}

// Appends to text, starting with a line break and with no break after the last entry: "\r\nA =
// 1\r\nB = x". An empty map adds the first break alone.
std::wstring& PropertyMapToText(std::wstring& text, const PropertyMap& map) {
    text += L"\r\n";
    bool first = true;
    for (const auto& entry : map) {
        if (!first)
            text += L"\r\n";
        first = false;
        text += entry.first;
        text += L" = ";
        // The conversion works on a copy, so the map's own value keeps its type. A failed copy
        // throws, while a failed conversion only leaves a note in the text.
        CComVariant copy;
        HRESULT hr = VariantCopy(&copy, &entry.second);
        if (FAILED(hr))
            throw HRXEx(hr);
        if (SUCCEEDED(VariantChangeType(&copy, &copy, 0, VT_BSTR)) && copy.vt == VT_BSTR)
            text += std::wstring(copy.bstrVal ? copy.bstrVal : L"",
                                 copy.bstrVal ? SysStringLen(copy.bstrVal) : 0);
        else
            text += L"Unable to convert type to string";
    }
    return text;
}

// Lets a caller find out whether a message is worth building; ScanLog checks the level again
// itself.
bool ScanLogEnabled(int level) {
    return stdex::singleton<CFileLogger>::Instance().IsEnabled(level);
}

void ScanLog(int level, const char* file, int line, const std::wstring& message) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(file, line, message, ScanUtils::kLogFile);
}
