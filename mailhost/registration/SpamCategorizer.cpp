/*
 * Picks the spam action for a score from the profile's category settings. GetSpamAction loads the
 * category subkeys, Build turns them into ranges in a fresh categorizer, and that categorizer
 * gives the answer.
 */
#include "mailhost/registration/SpamCategorizer.h"

#include "Common/Settings/SettingNames.h"
#include "platform/base/StringApi.h"

namespace {

bool ReadNumber(const PropertyMap& values, const wchar_t* name, LONG& out) {
    auto it = values.find(name);
    if (it == values.end())
        return false;
    // Only 32-bit integer types count as numbers. Unsigned values are read through lVal too, so
    // 0xFFFFFFFF comes out as -1.
    switch (it->second.vt) {
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
        out = it->second.lVal;
        return true;
    default:
        return false;
    }
}

} // namespace

void CSpamCategorizerWrpImpl::Build(const SettingsHelpers::SubkeyMap& subtree,
                                    SpamCat::CSpamCategorizerImpl<SpamCat::SpamAction>& categorizer) {
    categorizer.Clear();
    for (const auto& entry : subtree) {
        SpamCat::Category category;
        // A category lacking any of the three numbers is skipped whole, without an error.
        if (!ReadNumber(entry.second, L"Action", category.Action) ||
            !ReadNumber(entry.second, L"ScoreMin", category.ScoreMin) ||
            !ReadNumber(entry.second, L"ScoreMax", category.ScoreMax))
            continue;
        // The subkey named "Default", in any letter case, is flagged to the categorizer.
        categorizer.Add(category, StrCmpIW(entry.first.c_str(), L"Default") == 0);
    }
}

SpamCat::SpamAction CSpamCategorizerWrpImpl::GetSpamAction(const std::wstring& profileName, LONG score) {
    SettingsHelpers::SubkeyMap subtree;
    SettingsHelpers::LoadSettings(profileName, SettingNames::SpamCategories, subtree, nullptr);
    // Local to the call: registrations through different objects run at once.
    SpamCat::CSpamCategorizerImpl<SpamCat::SpamAction> categorizer;
    Build(subtree, categorizer);
    return categorizer.GetAction(score);
}
