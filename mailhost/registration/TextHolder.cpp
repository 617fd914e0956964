#include "mailhost/registration/TextHolder.h"

#include "Common/Settings/SettingsHelpers.h"

std::wstring CTextHolderImpl::ApplicationPart(const std::wstring& profileKey) {
    return profileKey.substr(0, profileKey.find(L'$'));
}

std::wstring CTextHolderImpl::GetText(const std::wstring& profileKey, const std::wstring& textKey) {
    return SettingsHelpers::GetLocalizedString(ApplicationPart(profileKey), textKey);
}

std::wstring CTextHolderImpl::CachedText(const std::wstring& profileKey, const wchar_t* textKey) {
    // One lock for every slot: two threads asking for one key both get the whole text.
    std::lock_guard<std::mutex> guard(m_lock);
    std::wstring& slot = m_slots[textKey];
    if (slot.empty())
        slot = GetText(profileKey, textKey);
    return slot;
}
