// The item description: sections of name=value lines, read leniently (a line that
// does not follow the form gives an odd entry, never an error).
#include "statsstore/quarantine/QuarantineSupport.h"

#include "statsstore/quarantine/QuarantineDetail.h"

#include "Common/HRX.h"

namespace {

bool IsSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

// The entry of the map, created empty when absent.
CComVariant& Entry(AddInfoMap& map, const wchar_t* section, const wchar_t* name) {
    return map[section][name];
}

} // namespace

using QuarantineDetail::TextOf;

void AddInfoReader::SkipSpaces(std::wistream& stream) {
    for (;;) {
        std::wistream::int_type c = stream.get();
        if (c == std::wistream::traits_type::eof()) {
            // Later reads look at the end again; the end state itself is no failure.
            stream.clear(std::ios::eofbit);
            return;
        }
        if (!IsSpace(wchar_t(c))) {
            stream.unget();
            return;
        }
    }
}

bool AddInfoReader::ReadEntry(std::wistream& stream, std::wstring& section, std::wstring& name,
                              std::wstring& value) {
    typedef std::wistream::traits_type Traits;
    SkipSpaces(stream);
    std::wistream::int_type c = stream.get();
    if (c == Traits::eof())
        return false;
    if (c == L'[') {
        section.clear();
        while ((c = stream.get()) != Traits::eof() && c != L']')
            section += wchar_t(c);
        stream.clear(std::ios::goodbit);
        SkipSpaces(stream);
    } else {
        stream.unget();
    }
    name.clear();
    value.clear();
    if (stream.peek() == L'[')
        return true;
    stream.clear(std::ios::goodbit);
    while ((c = stream.get()) != Traits::eof() && c != L'=')
        name += wchar_t(c);
    stream.clear(std::ios::goodbit);
    while ((c = stream.get()) != Traits::eof() && c != L'\r')
        value += wchar_t(c);
    stream.clear(std::ios::goodbit);
    // The LF after the CR.
    stream.get();
    stream.clear(std::ios::goodbit);
    return true;
}

void AddInfoReader::Load(std::wistream& stream) {
    m_entries.clear();
    std::wstring section, name, value;
    while (ReadEntry(stream, section, name, value))
        m_entries[{section, name}] = value;
}

std::vector<AddInfoReader::Entry> AddInfoReader::Entries() const {
    std::vector<Entry> entries;
    entries.reserve(m_entries.size());
    for (const auto& [key, value] : m_entries)
        entries.push_back({key.first, key.second, value});
    return entries;
}

void CQuarantineSupport::ParseAddInfo(const std::wstring& text, AddInfoMap& map) {
    map.clear();
    std::wistringstream stream(text);
    AddInfoReader reader;
    reader.Load(stream);
    for (const AddInfoReader::Entry& entry : reader.Entries()) {
        CComVariant& value = map[entry.section][entry.name];
        value = entry.value.c_str();
        if (value.vt != VT_BSTR)
            throw HRXEx(E_OUTOFMEMORY);
        // A value holding U+0000 keeps its whole length.
        if (entry.value.find(L'\0') != std::wstring::npos) {
            BSTR whole = SysAllocStringLen(entry.value.data(), UINT(entry.value.size()));
            if (!whole)
                throw HRXEx(E_OUTOFMEMORY);
            value.Clear();
            value.vt = VT_BSTR;
            value.bstrVal = whole;
        }
    }
}

void CQuarantineSupport::ParseAddInfo(const wchar_t* text, AddInfoMap& map) {
    // A description without a value reads as an empty one.
    ParseAddInfo(text ? std::wstring(text) : std::wstring(), map);
}

std::wstring CQuarantineSupport::FormatAddInfo(const AddInfoMap& map) {
    std::wstring text;
    for (const auto& [section, entries] : map) {
        text += L"[" + section + L"]\r\n";
        for (const auto& [name, value] : entries)
            text += name + L"=" + TextOf(value) + L"\r\n";
    }
    return text;
}

void CQuarantineSupport::MakeIncident(PropertyMap& incident, AddInfoMap& map, const std::wstring& state) {
    incident.clear();
    incident[L"MessageSender"] = Entry(map, L"Macroses", L"MessageSender");
    incident[L"MessageRecipients"] = Entry(map, L"Macroses", L"MessageRecipients");
    incident[L"MessageSubject"] = Entry(map, L"Macroses", L"MessageSubject");
    incident[L"State"] = state.c_str();

    // The writer put the date in its user's number format; a text that does not
    // convert stays text.
    CComVariant date = Entry(map, L"DateTime", L"DateTime");
    CComVariant number;
    if (SUCCEEDED(VariantChangeType(&number, &date, 0, VT_R8)))
        incident[L"DateTime"] = number;
    else
        incident[L"DateTime"] = date;

    incident[L"FileName"] = Entry(map, L"Infected", L"FileName");
    auto viruses = map.find(L"Viruses");
    std::wstring virusName;
    if (viruses != map.end() && !viruses->second.empty())
        virusName = TextOf(viruses->second.begin()->second);
    incident[L"VirusName"] = virusName.c_str();
}
