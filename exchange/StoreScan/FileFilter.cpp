/*
 * Judges an item from its property map alone. IsFilter turns the attachment's name and declared
 * length into a FilterAttachment and matches it against the profile's rules; IsSuspiciousMessage
 * compares the number of recipients with a limit. Neither keeps state between calls, so settings
 * and rules are asked for each time.
 */
#include "exchange/StoreScan/FileFilter.h"

#include "attachrules/CFileFiltering.h"
#include "attachrules/FileFilteringObject.h"

#include "Common/Settings/SettingsHelpers.h"

#include <vector>

namespace {

std::wstring Text(const PropertyMap& props, const wchar_t* name) {
    return CFileFilteringObject::GetStringValue(name, props);
}

// A missing or empty integer property reads as 0.
LONG Number(const PropertyMap& props, const wchar_t* name) {
    auto it = props.find(name);
    // A value of another variant type, VT_UI4 included, also counts as 0.
    if (it == props.end() || it->second.vt != VT_I4)
        return 0;
    return it->second.lVal;
}

} // namespace

bool CFileFilter::IsFilter(const std::wstring& profileKey, const PropertyMap& props,
                           std::wstring& description) {
    const std::wstring name = Text(props, L"PR_ATTACH_FILENAME");
    const std::wstring suffix = SettingsHelpers::GetStringSetting(profileKey, L"Filtering\\FileNameSuffix");
    // Only a name that ends with the marker is one we put in place of a filtered
    // attachment; a name that merely contains it is the sender's and is tested.
    if (CFileFilteringObject::IsReplacedAttachment(name, suffix))
        return false;
    FilterAttachment attachment;
    attachment.Path = name;
    attachment.Size.HighPart = 0;
    // A missing length is matched as size 0.
    attachment.Size.LowPart = static_cast<ULONG>(Number(props, L"PR_CONTENT_LENGTH"));
    // Without a name the rules are not even loaded.
    if (name.empty())
        return false;
    std::vector<FilterRule> rules;
    CFileFilteringObject::LoadRules(profileKey, rules);
    CFileFiltering filtering;
    for (const FilterRule& rule : rules)
        filtering.AddRule(rule);
    std::vector<size_t> hits;
    if (!filtering.Match(attachment, hits))
        return false;
    for (size_t i = 0; i < hits.size(); ++i) {
        const std::wstring& text = filtering.GetRule(hits[i]).Description;
        // A rule without a description adds no text but still counts as a match.
        if (text.empty())
            continue;
        description += text;
        if (i + 1 < hits.size())
            description += L"; ";
    }
    return true;
}

bool CAntiDistributionCheck::IsSuspiciousMessage(const std::wstring& profileKey, const PropertyMap& props) {
    const bool withAttach = !Text(props, L"PR_ATTACH_FILENAME").empty();
    LONG limit =
        SettingsHelpers::GetDWORDSetting(profileKey, withAttach ? L"AntiDistribution\\MaxRecipWithAttach"
                                                                : L"AntiDistribution\\MaxRecipWithoutAttach");
    // A limit of 0 turns the check off.
    if (limit == 0)
        return false;
    // Display names are used only when the address list is empty, decided separately for To and
    // Cc.
    std::wstring to = Text(props, L"PR_ADDR_TO");
    if (to.empty())
        to = Text(props, L"PR_DISPLAY_TO");
    std::wstring cc = Text(props, L"PR_ADDR_CC");
    if (cc.empty())
        cc = Text(props, L"PR_DISPLAY_CC");
    LONG count = CFileFilteringObject::CountRecipients(to) + CFileFilteringObject::CountRecipients(cc);
    // The limit itself is still allowed: with a limit of 10, 6 To and 4 Cc recipients pass, and
    // one more makes the message suspicious.
    return limit < count;
}
