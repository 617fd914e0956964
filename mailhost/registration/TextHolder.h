// Localized texts of the registration side. Each text is looked up by its key in
// the localisation file of the settings component, for the application part of the
// profile key (the text before its first '$'), and cached for the life of the
// process after its first non-empty answer.
#pragma once

#include "Common/Singleton.h"

#include <map>
#include <mutex>
#include <string>

namespace TextKeys {
inline constexpr const wchar_t* Deleted = L"Deleted";
inline constexpr const wchar_t* Redirected = L"Redirected";
inline constexpr const wchar_t* Blocked = L"Blocked";
inline constexpr const wchar_t* SubjectChanged = L"SubjectChanged";
inline constexpr const wchar_t* Junked = L"Junked";
inline constexpr const wchar_t* JunkedAndSubjectChanged = L"JunkedAndSubjectChanged";
inline constexpr const wchar_t* RedirectedAndSubjectChanged = L"RedirectedAndSubjectChanged";
inline constexpr const wchar_t* None = L"None";
inline constexpr const wchar_t* SpamDetails = L"SpamDetails";
inline constexpr const wchar_t* File = L"File";
inline constexpr const wchar_t* Body = L"Body";
inline constexpr const wchar_t* Cured = L"Cured";
inline constexpr const wchar_t* Quarantined = L"Quarantined";
inline constexpr const wchar_t* BadObject = L"BadObject";
inline constexpr const wchar_t* ReasonToStop = L"ReasonToStop";
inline constexpr const wchar_t* Message = L"Message";
inline constexpr const wchar_t* Archive = L"Archive";
inline constexpr const wchar_t* VirusName = L"VirusName";
inline constexpr const wchar_t* InfectedFiles = L"InfectedFiles";
inline constexpr const wchar_t* Error = L"Error";
inline constexpr const wchar_t* QuarantineError = L"QuarantineError";
} // namespace TextKeys

class CTextHolderImpl {
public:
    virtual ~CTextHolderImpl() = default;

    // The text of the key for the profile key's application, asked of the settings
    // component every time. Throws HRXEx.
    std::wstring GetText(const std::wstring& profileKey, const std::wstring& textKey);

    // The cached text of the key; looked up with GetText while the slot is empty (an
    // empty answer leaves it empty). Throws HRXEx from the lookup.
    std::wstring CachedText(const std::wstring& profileKey, const wchar_t* textKey);

    // The application part of a profile key.
    static std::wstring ApplicationPart(const std::wstring& profileKey);

private:
    std::mutex m_lock;
    std::map<std::wstring, std::wstring> m_slots;
};

typedef stdex::singleton<CTextHolderImpl> TextHolder;
