// The settings reads and writes the policy pages share: one GetSettings of a list of
// names into a PropertyMap, one SetSettings of a map, and the values of an answer as
// numbers and texts (a missing name reads as 0 or an empty text; a text ends at its
// first NUL). Failures throw
// HRXEx.
#pragma once

#include "Common/Helpers/ServiceUtils.h"

#include <initializer_list>
#include <string>
#include <vector>

struct IKRXExchAdminLink;

namespace ConsolePanel {

PropertyMap ReadSettings(IKRXExchAdminLink& link, const std::wstring& key,
                         const std::vector<std::wstring>& names);
// The same through GetProtectedSettings: the values are secrets, wipe them after use.
PropertyMap ReadProtectedSettings(IKRXExchAdminLink& link, const std::wstring& key,
                                  const std::vector<std::wstring>& names);
// Overwrites a secret's characters before the text is freed.
void WipeSecret(BSTR secret);
void WriteSettings(IKRXExchAdminLink& link, const std::wstring& key, const PropertyMap& values);

// The names of a list the server answers (GetProfilesList, GetGroupsList), in its
// order; the array is the caller's and freed here.
std::vector<std::wstring> TakeNames(SAFEARRAY* names);
std::vector<std::wstring> ProfileNames(IKRXExchAdminLink& link);
std::vector<std::wstring> GroupNames(IKRXExchAdminLink& link);

int AsInt(const CComVariant& value);

// Names as the server compares them: blanks, tabs and line breaks at both ends do not
// count, letter case does not either.
std::wstring TrimmedName(const std::wstring& text);
bool SameName(const std::wstring& a, const std::wstring& b);
std::wstring AsText(const CComVariant& value);

// Destroys the array an out-parameter handed over.
struct SafeArrayHolder {
    SAFEARRAY* p = nullptr;
    SafeArrayHolder() = default;
    SafeArrayHolder(const SafeArrayHolder&) = delete;
    SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;
    ~SafeArrayHolder() {
        if (p)
            SafeArrayDestroy(p);
    }
};

} // namespace ConsolePanel
