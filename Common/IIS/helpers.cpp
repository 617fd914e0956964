#include "Common/IIS/helpers.h"

#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/IIS/IISLog.h"

#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/smtp/MailMsgProps.h"

#include <vector>

namespace helpers {
namespace {

constexpr DWORD kFirstBuffer = 10000;
constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// One form of a property into a buffer that grows while the value does not fit.
template <class Char, class Getter> std::basic_string<Char> ReadWhole(Getter get) {
    std::vector<Char> buffer(kFirstBuffer);
    for (;;) {
        HRESULT hr = get(DWORD(buffer.size()), buffer.data());
        if (hr == kTooSmall && buffer.size() < kMaxPropertyChars) {
            size_t next = buffer.size() * 4;
            buffer.assign(next < kMaxPropertyChars ? next : kMaxPropertyChars, Char());
            continue;
        }
        HRXEx check = hr;
        buffer.back() = Char();
        return std::basic_string<Char>(buffer.data());
    }
}

} // namespace

std::wstring SafeGetString(IMailMsgProperties* message, DWORD propId, const std::wstring& defaultValue,
                           bool* usedDefault) {
    if (usedDefault)
        *usedDefault = false;
    try {
        IIS_LOG(3, "Trying to get ANSI prop#" << int(propId));
        std::string value =
            ReadWhole<char>([&](DWORD n, char* buf) { return message->GetStringA(propId, n, buf); });
        IIS_LOG(3, "Success: " << value);
        return platform::FromUtf8(value);
    } catch (const HRXEx& e) {
        IIS_LOG(3, "Error in "
                       << "helpers::SafeGetString"
                       << ": " << int(e.GetHr()));
        if (e.GetHr() != STG_E_UNKNOWN)
            throw;
    }
    try {
        IIS_LOG(3, "Trying to get UNICODE");
        std::wstring value =
            ReadWhole<wchar_t>([&](DWORD n, wchar_t* buf) { return message->GetStringW(propId, n, buf); });
        IIS_LOG(3, "Success: " << value);
        return value;
    } catch (const HRXEx& e) {
        IIS_LOG(3, "Error in "
                       << "helpers::SafeGetString"
                       << ": " << int(e.GetHr()));
        if (e.GetHr() != STG_E_UNKNOWN)
            throw;
    }
    IIS_LOG(3, "Using default: " << defaultValue);
    if (usedDefault)
        *usedDefault = true;
    return defaultValue;
}

std::wstring ExtractAddress(const wchar_t* text) {
    if (!text)
        return std::wstring();
    std::wstring s(text);
    size_t open = s.find(L'<');
    if (open != std::wstring::npos) {
        size_t close = s.find(L'>', open + 1);
        return close == std::wstring::npos ? std::wstring() : s.substr(open + 1, close - open - 1);
    }
    std::wstring out;
    out.reserve(s.size());
    for (wchar_t c : s)
        if (c != L' ')
            out.push_back(c);
    return out;
}

std::set<std::wstring>& AddressListToSet(const std::wstring& list, std::set<std::wstring>& addresses) {
    addresses.clear();
    std::set<std::wstring> pieces;
    SplitStringToSet(list, L",", pieces);
    for (const std::wstring& piece : pieces)
        addresses.insert(ExtractAddress(piece.c_str()));
    return addresses;
}

} // namespace helpers
