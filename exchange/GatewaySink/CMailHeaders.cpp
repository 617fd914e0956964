/*
 * Builds the block of scan headers and puts it in front of a transport message's content.
 * WriteScanHeaders collects the entries through Add; PrependTo renders them with Block, reads the
 * old content in behind the block and writes both back from offset 0 before it commits. Entries
 * leave in the map's order, not in the order they were added. A transport call that fails throws
 * HRXEx, so the commit is reached only after the write succeeded.
 */
#include "exchange/GatewaySink/CMailHeaders.h"

#include "Common/HRX.h"
#include "platform/automation/AtlTypes.h"

#include "platform/base/StringApi.h"
#include "platform/base/Text.h"

#include <memory>

namespace {

// The score in decimal; std::to_wstring goes through the locale's wide printf, which
// costs more than the rest of the block.
std::wstring Decimal(LONG value) {
    // Filled from the end backwards; the longest text, -2147483648, takes 11 of the 16 places.
    wchar_t digits[16];
    wchar_t* p = digits + 16;
    // Negated as an unsigned 64-bit value, because -2147483648 has no positive counterpart in a
    // 32-bit LONG; here it becomes 2147483648.
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
    // The test comes after the first digit so that 0 yields "0" and not an empty text.
    do {
        *--p = wchar_t(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = L'-';
    return std::wstring(p, digits + 16);
}

} // namespace

bool CMailHeaders::Less::operator()(const std::wstring& a, const std::wstring& b) const {
    return StrCmpIW(a.c_str(), b.c_str()) < 0;
}

void CMailHeaders::Add(const std::wstring& name, const std::wstring& value) {
    std::wstring clean = value;
    for (wchar_t& c : clean)
        if (c < 0x20 || c == 0x7F)
            c = L' ';
    m_headers.emplace(name, std::move(clean));
}

std::string CMailHeaders::Block() const {
    std::wstring block;
    for (const auto& [name, value] : m_headers)
        block += name + L": " + value + L"\r\n";
    return platform::ToUtf8(block);
}

void CMailHeaders::PrependTo(IMailMsgProperties* message) const {
    HRXEx hr;
    DWORD size = 0;
    hr = message->GetContentSize(&size, nullptr);
    std::string block = Block();
    // The content is read straight behind the block; nothing needs zeroing first.
    std::unique_ptr<BYTE[]> buffer(new BYTE[block.size() + size + 1]);
    std::copy(block.begin(), block.end(), buffer.get());
    DWORD read = 0;
    hr = message->ReadContent(0, size, &read, buffer.get() + block.size(), nullptr);
    DWORD written = 0;
    // The length counts the bytes really read, so unfilled bytes of the buffer do not reach the
    // message.
    hr = message->WriteContent(0, DWORD(block.size()) + read, &written, buffer.get(), nullptr);
    hr = message->Commit(nullptr);
}

void WriteScanHeaders(IMailMsgProperties* message, const std::wstring& avVersion,
                      const std::wstring& asVersion, bool spam, LONG score, const std::wstring& details,
                      const std::wstring& redirectedTo) {
    CMailHeaders headers;
    headers.Add(L"X-AntiVirus", L"Checked by Kyrix [" + avVersion + L"]");
    headers.Add(L"X-Kyrix-SpamState", spam ? L"Yes" : L"No");
    headers.Add(L"X-Kyrix-SpamRate", Decimal(score));
    headers.Add(L"X-Kyrix-SpamReason", details);
    headers.Add(L"X-Kyrix-SpamVersion", asVersion);
    if (!redirectedTo.empty())
        headers.Add(L"X-Kyrix-RedirectTo", redirectedTo);
    headers.PrependTo(message);
}
