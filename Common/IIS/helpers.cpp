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

// Most fields are short: a first buffer on the stack, then one on the heap that grows
// fourfold while the value does not fit, touch little memory per read.
constexpr DWORD kFirstBuffer = 1024;
constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// One form of a property into a buffer that grows while the value does not fit; the
// read's result.
template <class Char, class Getter> HRESULT ReadWhole(Getter get, std::basic_string<Char>* value) {
    Char first[kFirstBuffer] = {};
    std::vector<Char> grown;
    Char* buffer = first;
    size_t size = kFirstBuffer;
    for (;;) {
        HRESULT hr = get(DWORD(size), buffer);
        if (hr == kTooSmall && size < kMaxPropertyChars) {
            size = size * 4 < kMaxPropertyChars ? size * 4 : kMaxPropertyChars;
            grown.assign(size, Char());
            buffer = grown.data();
            continue;
        }
        if (FAILED(hr))
            return hr;
        buffer[size - 1] = Char();
        value->assign(buffer);
        return hr;
    }
}

} // namespace

// A field the message does not have (STG_E_UNKNOWN in both forms) is the common case:
// it is told by the result, not by an exception.
std::wstring SafeGetString(IMailMsgProperties* message, DWORD propId, const std::wstring& defaultValue,
                           bool* usedDefault) {
    if (usedDefault)
        *usedDefault = false;
    IIS_LOG(3, "Trying to get ANSI prop#" << int(propId));
    std::string ansi;
    HRESULT hr =
        ReadWhole<char>([&](DWORD n, char* buf) { return message->GetStringA(propId, n, buf); }, &ansi);
    if (SUCCEEDED(hr)) {
        IIS_LOG(3, "Success: " << ansi);
        return platform::FromUtf8(ansi);
    }
    IIS_LOG(3, "Error in "
                   << "helpers::SafeGetString"
                   << ": " << int(hr));
    if (hr != STG_E_UNKNOWN)
        throw HRXEx(hr);
    IIS_LOG(3, "Trying to get UNICODE");
    std::wstring wide;
    hr =
        ReadWhole<wchar_t>([&](DWORD n, wchar_t* buf) { return message->GetStringW(propId, n, buf); }, &wide);
    if (SUCCEEDED(hr)) {
        IIS_LOG(3, "Success: " << wide);
        return wide;
    }
    IIS_LOG(3, "Error in "
                   << "helpers::SafeGetString"
                   << ": " << int(hr));
    if (hr != STG_E_UNKNOWN)
        throw HRXEx(hr);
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
