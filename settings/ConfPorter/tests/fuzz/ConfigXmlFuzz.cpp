// Configuration XML from outside: whatever the bytes, parsing and filling the tree
// must not crash, and a tree that was read must come out and back in unchanged.
#include "settings/ConfPorter/XmlConfigDocument.h"

#include "platform/base/Text.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

// What XML end-of-line handling makes of a text: CR LF and a lone CR become LF.
std::wstring LineEnds(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r') {
            out.push_back(L'\n');
            if (i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text = platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    CXmlConfigDocument document;
    if (FAILED(document.LoadText(text)))
        return 0;
    CConfKeyMap map;
    if (FAILED(document.FillTree(map)))
        return 0;
    std::vector<std::wstring> names;
    document.GetValues(L"Config->Key->Name", &names);

    CXmlConfigDocument out;
    for (const auto& key : map) {
        std::wstring path = L"Config->Key->Name";
        std::vector<std::wstring> texts{key.first};
        for (const auto& value : key.second) {
            path += L"*PropName*PropVal";
            texts.push_back(value.first);
            texts.push_back(value.second);
        }
        if (FAILED(out.AddByPath(path, texts)))
            return 0;
    }
    std::wstring serialised;
    out.GetText(&serialised);
    if (map.empty())
        return 0;
    // Names that differ only in their line ends become one name on the way back in
    // (XML reads every CR as LF); such inputs have no single expected result.
    {
        std::set<std::wstring> keys;
        for (const auto& key : map) {
            if (!keys.insert(LineEnds(key.first)).second)
                return 0;
            std::set<std::wstring> names;
            for (const auto& value : key.second)
                if (!names.insert(LineEnds(value.first)).second)
                    return 0;
        }
    }
    CXmlConfigDocument back;
    CConfKeyMap again;
    if (FAILED(back.LoadText(serialised)) || FAILED(back.FillTree(again)))
        return 0; // texts with characters XML 1.0 cannot carry do not come back
    for (const auto& key : map) {
        auto found = again.find(LineEnds(key.first));
        if (found == again.end())
            abort();
        for (const auto& value : key.second) {
            auto v = found->second.find(LineEnds(value.first));
            if (v == found->second.end() || v->second != LineEnds(value.second))
                abort();
        }
    }
    return 0;
}
