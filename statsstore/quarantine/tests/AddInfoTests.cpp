// The item description: parsing, formatting and the incident record, and the
// descriptions the registration's quarantine job writes.
#include "statsstore/quarantine/Base64.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include <gtest/gtest.h>

namespace {

// "section|name|value" per entry, in map order.
std::vector<std::wstring> Flatten(const AddInfoMap& map) {
    // The order is ordinal in both levels because AddInfoMap and its inner maps are sorted, so the
    // expected vectors below are written sorted and not in the order of the parsed text.
    std::vector<std::wstring> out;
    for (const auto& [section, entries] : map)
        for (const auto& [name, value] : entries) {
            // Each value must be a BSTR before its text is read. SysStringLen takes the length
            // stored with the string, so a value holding a null character is still compared in
            // full.
            EXPECT_EQ(value.vt, VT_BSTR);
            out.push_back(section + L"|" + name + L"|" +
                          std::wstring(value.bstrVal, SysStringLen(value.bstrVal)));
        }
    return out;
}

// One description and what must come of it: entries are the parsed items in Flatten's form,
// formatted is the text FormatAddInfo must write for them. The two texts differ where parsing
// normalizes: "[A]" without a line end becomes the entry "A||" and is written back as "[A]", then
// a line holding only "=".
struct ParseCase {
    const char* what;
    std::wstring text;
    std::vector<std::wstring> entries;
    std::wstring formatted;
};

// gtest finds this overload through the namespace of ParseCase, so it has to stay beside the type;
// without it a failing case is printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.what;
}

class AddInfoParseTest : public ::testing::TestWithParam<ParseCase> {};

// Three checks per case: the text parses to the expected entries, they format to the expected
// text, and that text parses to the same entries again. The last one holds even where the
// formatted text differs from the input.
TEST_P(AddInfoParseTest, ParsesAndFormats) {
    const ParseCase& c = GetParam();
    AddInfoMap map;
    map[L"stale"][L"x"] = L"y"; // emptied first
    CQuarantineSupport::ParseAddInfo(c.text, map);
    EXPECT_EQ(Flatten(map), c.entries) << c.what;
    std::wstring formatted = CQuarantineSupport::FormatAddInfo(map);
    EXPECT_EQ(formatted, c.formatted) << c.what;
    // What the formatter writes reads back as the same map.
    AddInfoMap again;
    CQuarantineSupport::ParseAddInfo(formatted, again);
    EXPECT_EQ(Flatten(again), c.entries) << c.what;
}

// The cases fix the grammar. Only CR LF ends a value, so "a=1\nb=2" is one entry. The first "="
// splits, so "k=x=y" has the value "x=y". Blanks are dropped before a name or header but kept
// around the sign: "a = b" has the name "a " and the value " b". A header with no entries yields
// one entry with empty name and value, and entries before any header go to the section with the
// empty name. Tests are named by index, since gtest names cannot hold the spaces of the
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddInfoParseTest,
    ::testing::Values(
        ParseCase{"empty", L"", {}, L""}, ParseCase{"blanks only", L" \r\n\t ", {}, L""},
        ParseCase{"two sections",
                  L"[A]\r\nx=1\r\n[B]\r\ny=2\r\n",
                  {L"A|x|1", L"B|y|2"},
                  L"[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
        ParseCase{"header then header",
                  L"[A]\r\n[B]\r\ny=2\r\n",
                  {L"A||", L"B|y|2"},
                  L"[A]\r\n=\r\n[B]\r\ny=2\r\n"},
        ParseCase{
            "header at the end", L"[A]\r\nx=1\r\n[B]\r\n", {L"A|x|1", L"B||"}, L"[A]\r\nx=1\r\n[B]\r\n=\r\n"},
        ParseCase{"header without line end", L"[A]", {L"A||"}, L"[A]\r\n=\r\n"},
        ParseCase{"before any header",
                  L"k=v\r\n[S]\r\nn=m\r\n",
                  {L"|k|v", L"S|n|m"},
                  L"[]\r\nk=v\r\n[S]\r\nn=m\r\n"},
        ParseCase{"blanks around the sign", L"[S]\r\na = b\r\n", {L"S|a | b"}, L"[S]\r\na = b\r\n"},
        ParseCase{"blanks before name and header", L"  \t[S]\r\n   a=b\r\n", {L"S|a|b"}, L"[S]\r\na=b\r\n"},
        ParseCase{"sign in the value", L"[S]\r\nk=x=y\r\n", {L"S|k|x=y"}, L"[S]\r\nk=x=y\r\n"},
        ParseCase{"later entry replaces", L"[S]\r\nk=1\r\nk=2\r\n", {L"S|k|2"}, L"[S]\r\nk=2\r\n"},
        ParseCase{"section met twice",
                  L"[S]\r\nk=1\r\n[T]\r\nz=0\r\n[S]\r\nj=3\r\n",
                  {L"S|j|3", L"S|k|1", L"T|z|0"},
                  L"[S]\r\nj=3\r\nk=1\r\n[T]\r\nz=0\r\n"},
        ParseCase{"LF alone runs on",
                  L"[S]\r\na=1\nb=2\r\nc=3\r\n",
                  {L"S|a|1\nb=2", L"S|c|3"},
                  L"[S]\r\na=1\nb=2\r\nc=3\r\n"},
        ParseCase{"value without line end", L"[S]\r\na=1", {L"S|a|1"}, L"[S]\r\na=1\r\n"},
        ParseCase{"empty value", L"[S]\r\na=\r\n", {L"S|a|"}, L"[S]\r\na=\r\n"},
        ParseCase{"name order is ordinal",
                  L"[S]\r\nb=1\r\nB=2\r\na=3\r\n",
                  {L"S|B|2", L"S|a|3", L"S|b|1"},
                  L"[S]\r\nB=2\r\na=3\r\nb=1\r\n"},
        ParseCase{
            "writer's section order comes back sorted",
            L"[Infected]\r\nFileName=a.exe\r\n[MsgProps]\r\nPR_SUBJECT=hi\r\n[Viruses]\r\na.exe=EICAR\r\n"
            L"[DateTime]\r\nDateTime=41312.5\r\n[Macroses]\r\nMessageSubject=hi\r\n",
            {L"DateTime|DateTime|41312.5", L"Infected|FileName|a.exe", L"Macroses|MessageSubject|hi",
             L"MsgProps|PR_SUBJECT|hi", L"Viruses|a.exe|EICAR"},
            L"[DateTime]\r\nDateTime=41312.5\r\n[Infected]\r\nFileName=a.exe\r\n[Macroses]\r\n"
            L"MessageSubject=hi\r\n[MsgProps]\r\nPR_SUBJECT=hi\r\n[Viruses]\r\na.exe=EICAR\r\n"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

// Null is treated like an empty text: no error, and the entry already in the map is gone
// afterwards.
TEST(AddInfoTest, NullTextIsAnEmptyDescription) {
    AddInfoMap map;
    map[L"S"][L"k"] = L"v";
    // The cast selects the pointer overload explicitly; a std::wstring cannot be built from a null
    // pointer.
    CQuarantineSupport::ParseAddInfo(static_cast<const wchar_t*>(nullptr), map);
    EXPECT_TRUE(map.empty());
}

// The first call consumes the header and its entry, replacing "before" with "S". The second meets
// no header and must leave the section as it is, which is why callers pass the same variable each
// time.
TEST(AddInfoTest, ReadEntryKeepsTheSectionBetweenCalls) {
    std::wistringstream stream(L"[S]\r\na=1\r\nb=2\r\n");
    std::wstring section = L"before", name, value;
    ASSERT_TRUE(AddInfoReader::ReadEntry(stream, section, name, value));
    EXPECT_EQ(section, L"S");
    EXPECT_EQ(name, L"a");
    ASSERT_TRUE(AddInfoReader::ReadEntry(stream, section, name, value));
    EXPECT_EQ(section, L"S");
    EXPECT_EQ(name, L"b");
    EXPECT_EQ(value, L"2");
    // The final CR LF belongs to the entry "b=2", so nothing is left to read here and no extra
    // empty entry appears.
    EXPECT_FALSE(AddInfoReader::ReadEntry(stream, section, name, value));
}

// Tab, vertical tab, form feed, CR and LF count as blanks along with the space. The stopping
// character must stay in the stream, because it is the first one of a name or header; a stream of
// blanks alone ends at end of file.
TEST(AddInfoTest, SkipSpacesStopsAtTheFirstOtherCharacter) {
    std::wistringstream stream(L" \t\r\n\v\fx y");
    AddInfoReader::SkipSpaces(stream);
    EXPECT_EQ(stream.get(), L'x');
    std::wistringstream blank(L"   ");
    AddInfoReader::SkipSpaces(blank);
    EXPECT_EQ(blank.peek(), std::wistream::traits_type::eof());
}

// Returns marker texts for an absent entry and for a value that is not a BSTR, so a failed
// comparison shows which of the two happened. Looking up with find keeps the check from adding
// entries to the map.
std::wstring Text(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end())
        return L"<absent>";
    if (it->second.vt != VT_BSTR)
        return L"<vt " + std::to_wstring(it->second.vt) + L">";
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

// In the text z.exe stands before b.exe, so a VirusName of "First" shows that the sorted map
// decides and not the order of writing.
TEST(AddInfoTest, IncidentTakesTheEntriesTheStoreReads) {
    AddInfoMap map;
    CQuarantineSupport::ParseAddInfo(
        L"[Infected]\r\nFileName=a.exe\r\n[Viruses]\r\nz.exe=Second\r\n"
        L"b.exe=First\r\n[DateTime]\r\nDateTime=41312.5\r\n[Macroses]\r\n"
        L"MessageSender=s@x.org\r\nMessageRecipients=r@y.org\r\nMessageSubject=Hi\r\n",
        map);
    PropertyMap incident;
    CQuarantineSupport::MakeIncident(incident, map, L"Cured");
    EXPECT_EQ(Text(incident, L"MessageSender"), L"s@x.org");
    EXPECT_EQ(Text(incident, L"MessageRecipients"), L"r@y.org");
    EXPECT_EQ(Text(incident, L"MessageSubject"), L"Hi");
    EXPECT_EQ(Text(incident, L"State"), L"Cured");
    EXPECT_EQ(Text(incident, L"FileName"), L"a.exe");
    EXPECT_EQ(Text(incident, L"VirusName"), L"First"); // the smallest entry name
    // The text "41312.5" has to arrive as a number. The type is asserted first because dblVal is
    // meaningful only while the variant is VT_R8.
    ASSERT_EQ(incident[L"DateTime"].vt, VT_R8);
    EXPECT_DOUBLE_EQ(incident[L"DateTime"].dblVal, 41312.5);
}

// Missing entries come out in two ways: sender and file name as VT_EMPTY, the virus name as an
// empty BSTR. A DateTime that does not convert to a number is passed on as its text.
TEST(AddInfoTest, IncidentOfAnEmptyDescriptionHasEmptyValues) {
    AddInfoMap map;
    CQuarantineSupport::ParseAddInfo(L"[DateTime]\r\nDateTime=yesterday\r\n", map);
    PropertyMap incident;
    CQuarantineSupport::MakeIncident(incident, map, L"Clean");
    EXPECT_EQ(incident[L"MessageSender"].vt, VT_EMPTY);
    EXPECT_EQ(incident[L"FileName"].vt, VT_EMPTY);
    EXPECT_EQ(Text(incident, L"VirusName"), L"");
    EXPECT_EQ(Text(incident, L"DateTime"), L"yesterday"); // not a number: the text stays
    // The absent entries are now empty entries of the map.
    EXPECT_EQ(map[L"Macroses"].count(L"MessageSender"), 1u);
    // MakeIncident changes the map it is given. Counting the name does not insert it, so a count
    // of 1 means that the call itself added the entry.
    EXPECT_EQ(map[L"Infected"].count(L"FileName"), 1u);
}

// The expected length is four characters for each started group of three bytes, plus CR LF after
// each full 57 bytes. For 58 bytes that is 76 + 2 + 4 = 82. A line break ends the text only when
// the size is a nonzero multiple of 57: 56 bytes also give 76 characters, but no break.
struct Base64Case {
    size_t size;
    size_t textLength;
    bool endsWithLineBreak;
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class QuarantineBase64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(QuarantineBase64Test, EncodesInLinesAndDecodesBack) {
    const Base64Case& c = GetParam();
    std::string bytes;
    // The step 37 is odd, so the pattern passes through all 256 byte values before it repeats; the
    // case of 1000 bytes therefore encodes each value.
    for (size_t i = 0; i < c.size; ++i)
        bytes += char((i * 37 + 11) & 0xFF);
    std::string text = QuarantineBase64::Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.size(), c.textLength);
    // The size test comes first because size() - 2 would wrap around for the empty text of the
    // zero-byte case.
    EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, c.endsWithLineBreak);
    // Lines of 76 characters.
    for (size_t at = 0; at + 76 < text.size(); at += 78)
        EXPECT_EQ(text.substr(at + 76, 2), "\r\n");
    EXPECT_EQ(QuarantineBase64::Decode(text), bytes);
}

// Sizes 0 to 3 cover each padding, 56 to 58 the edge of a line, 114 two exact lines. 1000 bytes
// are 17 full lines and 31 bytes over: 17 * 78 + 44 = 1370.
INSTANTIATE_TEST_SUITE_P(Sizes, QuarantineBase64Test,
                         ::testing::Values(Base64Case{0, 0, false}, Base64Case{1, 4, false},
                                           Base64Case{2, 4, false}, Base64Case{3, 4, false},
                                           Base64Case{56, 76, false}, Base64Case{57, 78, true},
                                           Base64Case{58, 82, false}, Base64Case{114, 156, true},
                                           Base64Case{1000, 1370, false}),
                         [](const ::testing::TestParamInfo<Base64Case>& info) {
                             return "bytes" + std::to_string(info.param.size);
                         });

TEST(QuarantineBase64Fixed, KnownTextsAndStrayCharacters) {
    EXPECT_EQ(QuarantineBase64::Encode("Man", 3), "TWFu");
    EXPECT_EQ(QuarantineBase64::Encode("M", 1), "TQ==");
    EXPECT_EQ(QuarantineBase64::Encode("Ma", 2), "TWE=");
    // 57 of the 58 bytes fill the first line, 76 characters and CR LF, so the last byte starts at
    // offset 78. Alone, 0xFF splits into the six-bit values 63 and 48, which are "/" and "w",
    // followed by two padding signs.
    std::string bytes(58, '\xFF');
    std::string text = QuarantineBase64::Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.substr(78), "/w==");
    // Other line breaks and bytes outside the alphabet change nothing.
    EXPECT_EQ(QuarantineBase64::Decode(std::string("TW\nFu\r\r\n T*Q=\x01=")), "ManM");
    // Padding may be missing: three characters carry 18 bits, of which 16 make the two bytes and
    // the last two are dropped.
    EXPECT_EQ(QuarantineBase64::Decode(std::string("TWE")), "Ma");
}

} // namespace
