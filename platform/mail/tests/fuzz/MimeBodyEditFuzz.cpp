// The body reader and rewrite over arbitrary messages: neither crashes, a rewrite
// with no bodies gives the message back, and a body that was written reads back as
// written (line ends aside: they are the message's own, and a CR next to one is not
// told apart from it).
#include "platform/mail/MimeBodyEdit.h"

#include "platform/base/WinError.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::wstring Lines(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (c != L'\r')
            out += c;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace CDO;
    std::string message(reinterpret_cast<const char*>(data), size);
    MimeBodies bodies;
    ReadMimeBodies(message, bodies);
    std::string out;
    if (EditMimeBodies(message, nullptr, nullptr, out) != S_OK || out != message)
        abort();
    std::wstring text = bodies.text + L"\r\nDisclaimer \u00e4\u20ac\r\n";
    std::wstring html = bodies.html + L"\r\n<p>Disclaimer</p>\r\n";
    unsigned left = 0;
    if (FAILED(EditMimeBodies(message, &text, &html, out, &left)))
        abort();
    MimeBodies again;
    ReadMimeBodies(out, again);
    if (!(left & kMimeTextLeft) && Lines(again.text) != Lines(text))
        abort();
    if (!(left & kMimeHtmlLeft) && Lines(again.html) != Lines(html))
        abort();
    return 0;
}
