/*
 * Answers two questions for COM callers: whether an attachment falls under a profile's rules, and
 * whether a message has more recipients than the profile allows. Both calls unpack the property
 * array into a map and look up settings by profile name. IsFilter then fills a fresh
 * CFileFiltering from LoadRules and joins the descriptions of the hits, while IsSuspiciousMessage
 * compares a recipient count with a limit. Exceptions end inside each call as an HRESULT.
 */
#include "attachrules/FileFilteringObject.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Settings/SettingsLog.h"

#include <cstring>

namespace {

// A text ends at its first NUL, as the settings and the callers write it.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text) : std::wstring();
}

// The flags travel as 16-bit values: only the low half is written.
void PutFlag(BOOL* out, bool value) {
    short v = value ? 1 : 0;
    std::memcpy(out, &v, sizeof(v));
}

// Holds the object's lock for a scope, so that each return and each exception releases it. The
// object must outlive the guard.
class ObjectLock {
public:
    explicit ObjectLock(CFileFilteringObject* object) : m_object(object) { m_object->Lock(); }
    ~ObjectLock() { m_object->Unlock(); }

private:
    CFileFilteringObject* m_object;
};

// The array stays the caller's; a null array is an empty property set.
void Unpack(SAFEARRAY* array, PropertyMap& map) {
    ServiceUtils::SafeArrayPtr2Map(array, map);
}

} // namespace

HRESULT CFileFilteringObject::FinalConstruct() {
    settings_log::InitModule();
    return S_OK;
}

LONG CFileFilteringObject::GetIntValue(const std::wstring& name, const PropertyMap& map) {
    auto it = map.find(name);
    if (it == map.end())
        return 0;
    return it->second.lVal;
}

// A missing property and one of another type both read as empty, so callers need only test for
// empty.
std::wstring CFileFilteringObject::GetStringValue(const std::wstring& name, const PropertyMap& map) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR)
        return std::wstring();
    return Text(it->second.bstrVal);
}

// Counts separators plus one: "a;b" has one semicolon and gives 2. Empty text is handled first, as
// it would otherwise count as 1.
LONG CFileFilteringObject::CountRecipients(const std::wstring& text) {
    if (text.empty())
        return 0;
    LONG count = 1;
    for (wchar_t c : text)
        if (c == L';')
            ++count;
    return count;
}

// The size test must come before compare, since the subtraction would wrap for a name shorter than
// the suffix. Case matters: with the suffix ".blocked", "a.doc.blocked" is a match and
// "a.doc.BLOCKED" is not.
bool CFileFilteringObject::IsReplacedAttachment(const std::wstring& name, const std::wstring& suffix) {
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void CFileFilteringObject::LoadRules(const std::wstring& profile, std::vector<FilterRule>& rules) {
    rules.clear();
    SettingsHelpers::SubkeyMap subkeys;
    SettingsHelpers::LoadSettings(profile, L"Filtering\\Rules", subkeys);
    // Each subkey becomes one rule. The order of this loop is also the order in which IsFilter
    // lists the descriptions.
    for (const auto& subkey : subkeys) {
        FilterRule rule;
        rule.Type = static_cast<ULONG>(GetIntValue(L"Type", subkey.second));
        rule.Description = GetStringValue(L"Description", subkey.second);
        rule.FileExt = GetStringValue(L"FileExt", subkey.second);
        rule.FileNamePattern = GetStringValue(L"FileNamePattern", subkey.second);
        rule.FileSizeMax.HighPart = 0;
        // The setting is 32 bits wide and read as signed; the cast restores the upper range, so -1
        // becomes 0xFFFFFFFF.
        rule.FileSizeMax.LowPart = static_cast<ULONG>(GetIntValue(L"FileSizeMax", subkey.second));
        rules.push_back(rule);
    }
}

HRESULT CFileFilteringObject::IsFilter(BSTR bstrProfileName, SAFEARRAY* saMsgProps, BSTR* pbstrTextResult,
                                       BOOL* pbRes) {
    ObjectLock lock(this);
    if (!pbstrTextResult || !pbRes)
        return E_POINTER;
    try {
        const std::wstring profile = Text(bstrProfileName);
        PropertyMap props;
        Unpack(saMsgProps, props);
        const std::wstring name = GetStringValue(L"PR_ATTACH_FILENAME", props);
        const std::wstring suffix = SettingsHelpers::GetStringSetting(profile, L"Filtering\\FileNameSuffix");
        // Only a name that ends with the marker was replaced by us; a name that merely
        // contains it is the sender's choice and is tested like any other.
        if (IsReplacedAttachment(name, suffix)) {
            PutFlag(pbRes, false);
            *pbstrTextResult = nullptr;
            // This exit comes before LoadRules, so a replaced attachment is not tested against the
            // rules. The text result is null here, whereas the full path below returns an
            // allocated string even when it is empty.
            return S_OK;
        }
        FilterAttachment attachment;
        attachment.Path = name;
        // HighPart keeps its default of 0, which matches the 32-bit limits that LoadRules builds.
        attachment.Size.LowPart = static_cast<ULONG>(GetIntValue(L"PR_CONTENT_LENGTH", props));
        if (name.empty()) {
            PutFlag(pbRes, false);
            *pbstrTextResult = nullptr;
            return S_OK;
        }
        std::vector<FilterRule> rules;
        LoadRules(profile, rules);
        CFileFiltering filtering;
        for (const auto& rule : rules)
            filtering.AddRule(rule);
        std::vector<size_t> hits;
        bool hit = filtering.Match(attachment, hits);
        std::wstring text;
        if (hit) {
            for (size_t i = 0; i < hits.size(); ++i) {
                // The index fits because Match ran on this same object and no rule was added
                // since. A hit without a description adds no text but still sets the flag.
                const std::wstring& description = filtering.GetRule(hits[i]).Description;
                if (description.empty())
                    continue;
                text += description;
                if (i + 1 < hits.size())
                    text += L"; ";
            }
        }
        // Allocated before either output is written, so a failure leaves both untouched. On
        // success the caller owns the string and frees it with SysFreeString.
        BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!result)
            return E_OUTOFMEMORY;
        PutFlag(pbRes, hit);
        *pbstrTextResult = result;
        return S_OK;
    } catch (const HRXEx& e) {
        // No C++ exception may cross the COM boundary. An HRXEx keeps its own code; other
        // exceptions become E_OUTOFMEMORY or E_FAIL.
        return e.GetHr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CFileFilteringObject::IsSuspiciousMessage(BSTR bstrProfileName, SAFEARRAY* saMsgProps,
                                                  BOOL bIsWithAttach, BOOL* pbRes) {
    if (!pbRes)
        return E_POINTER;
    try {
        const std::wstring profile = Text(bstrProfileName);
        PropertyMap props;
        Unpack(saMsgProps, props);
        // Only the low 16 bits count, the same width PutFlag writes; the upper half of the
        // argument is ignored.
        const bool withAttach = (bIsWithAttach & 0xFFFF) != 0;
        LONG limit = SettingsHelpers::GetDWORDSetting(
            profile, withAttach ? L"AntiDistribution\\MaxRecipWithAttach"
                                : L"AntiDistribution\\MaxRecipWithoutAttach");
        // A limit of 0 turns the check off, and the recipients are not counted at all.
        if (limit == 0) {
            PutFlag(pbRes, false);
            return S_OK;
        }
        std::wstring to = GetStringValue(L"PR_ADDR_TO", props);
        // The display list stands in only when the address list is empty. To and Cc choose
        // separately, so one total can mix both kinds.
        if (to.empty())
            to = GetStringValue(L"PR_DISPLAY_TO", props);
        LONG count = CountRecipients(to);
        std::wstring cc = GetStringValue(L"PR_ADDR_CC", props);
        if (cc.empty())
            cc = GetStringValue(L"PR_DISPLAY_CC", props);
        count += CountRecipients(cc);
        // The limit itself is still allowed: with a limit of 10, ten recipients give false and
        // eleven give true.
        PutFlag(pbRes, count > limit);
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
