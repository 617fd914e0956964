// The item description and the body-file text come from a database file that
// other programs share: any bytes must parse, and what the formatter writes must
// read back as the same map; Base64 text must decode whatever it holds, and the
// encoder's text must decode to the same bytes.
#include "statsstore/quarantine/Base64.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include "platform/base/Text.h"

#include <cstdlib>

namespace {

std::wstring Flatten(const AddInfoMap& map) {
    std::wstring out;
    for (const auto& [section, entries] : map)
        for (const auto& [name, value] : entries)
            out += section + L'\x1' + name + L'\x1' +
                   std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) + L'\x2';
    return out;
}

bool Formattable(const AddInfoMap& map) {
    // A name with "=" or a value with CR cannot be written as one line; a section
    // name with "]" cannot be a header. The parser never makes them from its own
    // output, but it can from foreign text.
    for (const auto& [section, entries] : map) {
        if (section.find(L']') != std::wstring::npos)
            return false;
        for (const auto& [name, value] : entries) {
            std::wstring text(value.bstrVal, SysStringLen(value.bstrVal));
            if (name.find(L'=') != std::wstring::npos || text.find(L'\r') != std::wstring::npos)
                return false;
            if (!name.empty() && (name.front() == L'[' || iswspace(name.front())))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string decoded = QuarantineBase64::Decode(bytes);
    if (QuarantineBase64::Decode(QuarantineBase64::Encode(bytes.data(), bytes.size())) != bytes)
        abort();
    (void)decoded;

    std::wstring text = platform::FromUtf8(bytes);
    AddInfoMap map;
    CQuarantineSupport::ParseAddInfo(text, map);
    if (Formattable(map)) {
        AddInfoMap again;
        CQuarantineSupport::ParseAddInfo(CQuarantineSupport::FormatAddInfo(map), again);
        if (Flatten(again) != Flatten(map))
            abort();
    }
    PropertyMap incident;
    CQuarantineSupport::MakeIncident(incident, map, L"state");
    return 0;
}
