// The configuration document: its exact layout, parsing back, the path rules and
// files.
#include "settings/ConfPorter/XmlConfigDocument.h"

#include "platform/base/Text.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using platform::xml::XMLDOMNode;

namespace {

// The one reference text behind the build, parse, collect, save and transform tests. A line break
// and a tab stand before each Key and each Name, while PropName, PropVal and the closing tags
// follow with no space. A key without values closes right after its Name.
const std::wstring kTwoKeys = L"<?xml version='1.0' encoding='UTF-8'?>\n"
                              L"<Config>\n\t<Key>\n\t<Name>SOFTWARE\\App</Name>"
                              L"<PropName>A</PropName><PropVal>dword:00000001</PropVal>"
                              L"<PropName>B</PropName><PropVal>x</PropVal></Key>"
                              L"\n\t<Key>\n\t<Name>SOFTWARE\\App\\Sub</Name></Key></Config>\n";

// Adds one Key. The path grows by one PropName and PropVal pair per value and the texts grow in
// the same order, because AddByPath matches them by position: the key with A and B needs five
// texts, one for Name and four for the pairs. A failed ASSERT here leaves only this helper, and
// the calling test runs on.
void AddKey(CXmlConfigDocument& doc, const std::wstring& keyPath, const CConfValueMap& values) {
    std::wstring path = L"Config->Key->Name";
    std::vector<std::wstring> texts{keyPath};
    for (const auto& v : values) {
        path += L"*PropName*PropVal";
        texts.push_back(v.first);
        texts.push_back(v.second);
    }
    ASSERT_EQ(S_OK, doc.AddByPath(path, texts));
}

// LoadText is expected to succeed for any text, even one that is not XML; the verdict on the
// content comes from FillTree. A caller that expects a failure passes fill and checks the code
// itself, otherwise S_OK is required.
CConfKeyMap Parse(const std::wstring& text, HRESULT* fill = nullptr) {
    CXmlConfigDocument doc;
    // EXPECT is used since the ASSERT macros need a function that returns void.
    EXPECT_EQ(S_OK, doc.LoadText(text));
    CConfKeyMap map;
    HRESULT hr = doc.FillTree(map);
    if (fill)
        *fill = hr;
    else
        EXPECT_EQ(S_OK, hr);
    return map;
}

// Binary mode keeps the line ends as they are on disk, so the comparison is byte for byte. A file
// that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The second AddKey must put its Key into the Config element that the first one made, and an empty
// value map must leave a key with its Name only.
TEST(XmlConfigDocument, BuildsTheExactLayout) {
    CXmlConfigDocument doc;
    AddKey(doc, L"SOFTWARE\\App", {{L"A", L"dword:00000001"}, {L"B", L"x"}});
    AddKey(doc, L"SOFTWARE\\App\\Sub", {});
    std::wstring text;
    ASSERT_EQ(S_OK, doc.GetText(&text));
    EXPECT_EQ(kTwoKeys, text);
}

// The counterpart of the layout test: the key without values must still appear in the map, with an
// empty value map.
TEST(XmlConfigDocument, ParsesItsOwnTextBack) {
    CConfKeyMap map = Parse(kTwoKeys);
    CConfKeyMap expected{{L"SOFTWARE\\App", {{L"A", L"dword:00000001"}, {L"B", L"x"}}},
                         {L"SOFTWARE\\App\\Sub", {}}};
    EXPECT_EQ(expected, map);
}

TEST(XmlConfigDocument, ReadingRules) {
    // The what text is only for the trace, so that a failure names its case.
    struct Case {
        const char* what;
        std::wstring text;
        CConfKeyMap expected;
    };
    // White space between elements is dropped, but white space that is the whole text of a PropVal
    // is kept. The CR LF inside a text comes back as one LF, because XML parsers normalise line
    // ends before they hand on the text.
    const Case cases[] = {
        {"same Name twice: the second element wins entirely",
         L"<Config><Key><Name>K</Name><PropName>a</PropName><PropVal>1</PropVal></Key>"
         L"<Key><Name>K</Name><PropName>b</PropName><PropVal>2</PropVal></Key></Config>",
         {{L"K", {{L"b", L"2"}}}}},
        {"PropVal without PropName goes under the empty name",
         L"<Config><Key><Name>K</Name><PropVal>v</PropVal></Key></Config>",
         {{L"K", {{L"", L"v"}}}}},
        {"indentation and line ends outside texts do not matter",
         L"<?xml version=\"1.0\"?>\r\n<Config>\r\n  <Key>\r\n    <Name>K</Name>\r\n    "
         L"<PropName>n</PropName>\r\n"
         L"    <PropVal>t</PropVal>\r\n  </Key>\r\n</Config>\r\n",
         {{L"K", {{L"n", L"t"}}}}},
        {"markup characters and CR LF in texts",
         L"<Config><Key><Name>K</Name><PropName>n</PropName><PropVal>a &amp; b &lt; "
         L"c\r\nd</PropVal></Key></Config>",
         {{L"K", {{L"n", L"a & b < c\nd"}}}}},
        {"a blank value stays blank",
         L"<Config><Key><Name>K</Name><PropName>n</PropName><PropVal>  </PropVal></Key></Config>",
         {{L"K", {{L"n", L"  "}}}}},
        {"Config without keys", L"<Config/>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Parse(c.text));
    }
}

TEST(XmlConfigDocument, TextsWithoutAConfigDocumentFailInFillTree) {
    // Nothing at all, text that is no XML, a wrong root element, an unclosed element, and two
    // documents with a DOCTYPE, one declaring an entity and one naming an external file. The last
    // is well formed with a Config root, so the DOCTYPE alone must make it fail.
    const std::wstring texts[] = {
        L"",
        L"not xml",
        L"<Other/>",
        L"<Config><Key>",
        L"<!DOCTYPE Config [<!ENTITY e \"x\">]><Config><Key><Name>&e;</Name></Key></Config>",
        L"<!DOCTYPE Config SYSTEM \"file:///etc/passwd\"><Config/>",
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(platform::ToUtf8(text));
        // Starts as success, so the check below fails unless FillTree reports the error.
        HRESULT fill = S_OK;
        CConfKeyMap map = Parse(text, &fill);
        EXPECT_EQ(XMLCONF_E_DOCUMENT, fill);
        EXPECT_TRUE(map.empty());
    }
}

TEST(XmlConfigDocument, EmptyDocumentSerialisesToNothing) {
    CXmlConfigDocument doc;
    // The old content shows that GetText overwrites its target even when there is nothing to
    // serialise.
    std::wstring text = L"x";
    ASSERT_EQ(S_OK, doc.GetText(&text));
    EXPECT_EQ(L"", text);
}

TEST(XmlConfigDocument, ValueTextsRoundTrip) {
    // Covers markup characters, the CDATA end mark, a trailing backslash, a text of 1048576
    // characters, characters outside ASCII and the BMP, and a text that merely begins like a dword
    // value.
    const std::wstring values[] = {
        L"a & b < c > d",
        L"]]> and \"quotes\" 'too'",
        L"C:\\Program Files\\App\\",
        std::wstring(1024 * 1024, L'x'),
        L"\x00e9\x4e2d\x0001f600",
        L"dword:0000000a inside a text",
    };
    for (const std::wstring& value : values) {
        CXmlConfigDocument doc;
        AddKey(doc, L"K", {{L"v", value}});
        std::wstring text;
        ASSERT_EQ(S_OK, doc.GetText(&text));
        CConfKeyMap map = Parse(text);
        // The size in the message tells which value failed.
        EXPECT_EQ(value, map[L"K"][L"v"]) << value.size();
    }
    // CR LF is the exception to the exact round trip: parsing turns it into LF, so it is checked
    // apart from the list.
    CXmlConfigDocument doc;
    AddKey(doc, L"K", {{L"v", L"one\r\ntwo"}});
    std::wstring text;
    doc.GetText(&text);
    EXPECT_EQ(L"one\ntwo", Parse(text)[L"K"][L"v"]);
}

// Leading, trailing and doubled separators give no empty parts, and the extra '-' in
// "Config-->Key" does not stick to a name. Splitting at "->" leaves "Name*PropName" whole, to be
// split at '*' in its turn.
TEST(XmlConfigDocument, PathRules) {
    EXPECT_EQ((std::vector<std::wstring>{L"Config", L"Key", L"Name*PropName"}),
              SplitConfigPath(L"->Config-->Key->Name*PropName", L"->"));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), SplitConfigPath(L"**a**b*", L"*"));
    EXPECT_TRUE(SplitConfigPath(L"->-", L"->").empty());

    CXmlConfigDocument doc;
    // Name, PropName and PropVal need three texts and only two are given.
    EXPECT_EQ(E_FAIL, doc.AddByPath(L"Config->Key->Name*PropName*PropVal", {L"K", L"n"})) << "one text short";
    EXPECT_EQ(E_FAIL, doc.AddByPath(L"", {}));
    // A blank cannot be part of an XML element name.
    EXPECT_EQ(E_FAIL, doc.AddByPath(L"Config->Key->bad name", {L"x"}));
}

TEST(XmlConfigDocument, GetValuesCollectsByPath) {
    CXmlConfigDocument doc;
    ASSERT_EQ(S_OK, doc.LoadText(kTwoKeys));
    std::vector<std::wstring> texts;
    ASSERT_EQ(S_OK, doc.GetValues(L"Config->Key->Name", &texts));
    EXPECT_EQ((std::vector<std::wstring>{L"SOFTWARE\\App", L"SOFTWARE\\App\\Sub"}), texts);
    // The vector still holds the two key names here, so this also shows that a call replaces the
    // earlier content. The second key has no PropVal and adds nothing.
    ASSERT_EQ(S_OK, doc.GetValues(L"Config->Key->PropVal", &texts));
    EXPECT_EQ((std::vector<std::wstring>{L"dword:00000001", L"x"}), texts);
    // A path that matches no element is an error, and the vector is emptied rather than left with
    // the previous result.
    EXPECT_EQ(E_INVALIDARG, doc.GetValues(L"Config->Key->Nothing", &texts));
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(E_INVALIDARG, doc.GetValues(L"Other->Key", &texts));
}

TEST(XmlConfigDocument, OrdinalOrderOfKeys) {
    // Keys that differ only in case stay apart, and capitals sort before small letters: B (42), P
    // (50), a (61), p (70) in hexadecimal.
    CConfKeyMap map{{L"profiles", {}}, {L"Profiles", {}}, {L"a", {}},
                    {L"B", {}},        {L"\xfffd", {}},   {L"\x0001f600", {}}};
    std::vector<std::wstring> order;
    for (const auto& e : map)
        order.push_back(e.first);
    // UTF-16 units: the surrogates of U+1F600 (D83D) sort below U+FFFD.
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"Profiles", L"a", L"profiles", L"\x0001f600", L"\xfffd"}),
              order);
}

TEST(XmlConfigDocument, SaveAndLoadFiles) {
    testsupport::TestMachine machine;
    std::wstring path = platform::FromUtf8(machine.path("config.xml"));
    CXmlConfigDocument doc;
    AddKey(doc, L"SOFTWARE\\App", {{L"A", L"dword:00000001"}, {L"B", L"x"}});
    AddKey(doc, L"SOFTWARE\\App\\Sub", {});
    // Passing true makes Save reset the document after writing, which the checks on the emptied
    // text below rely on.
    ASSERT_EQ(S_OK, doc.Save(path, true));
    EXPECT_EQ(platform::ToUtf8(kTwoKeys), ReadAll(machine.path("config.xml")));
    std::wstring text = L"x";
    doc.GetText(&text);
    EXPECT_EQ(L"", text) << "reset leaves an empty document";
    AddKey(doc, L"New", {});
    doc.GetText(&text);
    EXPECT_EQ(0u, text.find(L"<?xml")) << "a new document starts after a reset";

    CXmlConfigDocument back;
    ASSERT_EQ(S_OK, back.LoadFile(path));
    // 77 characters reach exactly to the end of the first Name: 38 for the declaration, 1 line
    // break, 8 for Config, 5 for Key, 6 for the Name tag, 12 for the key path and 7 for the
    // closing tag.
    EXPECT_EQ(L"<?xml version='1.0' encoding='UTF-8'?>\n<Config><Key><Name>SOFTWARE\\App</Name>",
              back.Text().substr(0, 77))
        << "the loaded text is the serialisation, without the layout whitespace";
    CConfKeyMap map;
    ASSERT_EQ(S_OK, back.FillTree(map));
    EXPECT_EQ(2u, map.size());

    EXPECT_EQ(E_INVALIDARG, back.LoadFile(platform::FromUtf8(machine.path("missing.xml"))));
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. Unlike LoadText, LoadFile reports text that does not parse at once.
    std::ofstream(machine.path("bad.xml")) << "<Config>";
    EXPECT_EQ(E_INVALIDARG, back.LoadFile(platform::FromUtf8(machine.path("bad.xml"))));
    // A document without content refuses to be saved, though GetText on it succeeds.
    CXmlConfigDocument empty;
    EXPECT_EQ(E_INVALIDARG, empty.Save(path, false));
}

TEST(XmlConfigDocument, TransformToFile) {
    testsupport::TestMachine machine;
    // The stylesheet writes plain text: the Name of each Key in document order, each followed by a
    // bar.
    std::ofstream(machine.path("names.xsl"))
        << "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
           "<xsl:output method='text'/><xsl:template match='/'>"
           "<xsl:for-each select='Config/Key'><xsl:value-of select='Name'/>|</xsl:for-each>"
           "</xsl:template></xsl:stylesheet>";
    CXmlConfigDocument doc;
    ASSERT_EQ(S_OK, doc.LoadText(kTwoKeys));
    std::wstring out = platform::FromUtf8(machine.path("out.txt"));
    ASSERT_EQ(S_OK, doc.TransformToFile(platform::FromUtf8(machine.path("names.xsl")), out));
    EXPECT_EQ("SOFTWARE\\App|SOFTWARE\\App\\Sub|", ReadAll(machine.path("out.txt")));
    // An absent stylesheet and an output path in a folder that does not exist give the same error.
    EXPECT_EQ(E_INVALIDARG, doc.TransformToFile(platform::FromUtf8(machine.path("missing.xsl")), out));
    EXPECT_EQ(E_INVALIDARG, doc.TransformToFile(platform::FromUtf8(machine.path("names.xsl")),
                                                platform::FromUtf8(machine.path("no/folder/out.txt"))));
}
