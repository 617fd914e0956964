// The DOM: loading rules (whitespace, declarations, refused DTDs), serialisation,
// building and editing trees, selection, files and transforms.
#include "platform/xml/XmlDom.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using platform::xml::XMLDOMDocument;
using platform::xml::XMLDOMNode;

namespace {

// Opens in binary mode so line ends and bytes are compared exactly as written. A file that cannot
// be opened yields an empty string, which then fails the caller's comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drops the HRESULT: a miss or a bad expression gives back an empty node, which tests as false.
// Tests that care about the exact code call selectSingleNode themselves.
XMLDOMNode Select(const XMLDOMNode& from, const std::wstring& xpath) {
    XMLDOMNode found;
    from.selectSingleNode(xpath, &found);
    return found;
}

} // namespace

// Blank text between elements is layout and vanishes, so Config has one child, Key, and Key has
// two. The single space in PropVal is the sole content of its element and must survive, because a
// property value may be just a blank.
TEST(XmlDomLoad, DropsLayoutWhitespaceButKeepsSoleBlankTexts) {
    XMLDOMDocument doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK,
              doc.loadXML(L"<Config>\n\t<Key>\n\t<Name>a</Name><PropVal> </PropVal></Key>\n</Config>", &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
    XMLDOMNode config = Select(doc, L"Config");
    ASSERT_TRUE(config);
    auto keys = config.childNodes();
    ASSERT_EQ(1u, keys.size());
    auto children = keys[0].childNodes();
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ(L"Name", children[0].nodeName());
    EXPECT_EQ(L"a", children[0].text());
    EXPECT_EQ(L" ", children[1].text());
}

// The text passed to loadXML is already decoded into wide characters, so the encoding in its
// declaration must not trigger a second decoding. Each variant, with or without a declaration, has
// to give back the one character U+00E9.
TEST(XmlDomLoad, WideTextIgnoresTheEncodingItsDeclarationNames) {
    const std::wstring texts[] = {
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Config>\x00e9</Config>",
        L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?><Config>\x00e9</Config>",
        L"<?xml version='1.0'?>\r\n<Config>\x00e9</Config>",
        L"<Config>\x00e9</Config>",
    };
    for (const std::wstring& text : texts) {
        XMLDOMDocument doc;
        ASSERT_EQ(S_OK, doc.loadXML(text))
            << platform::ToUtf8(text) << ": " << platform::ToUtf8(doc.parseErrorReason());
        XMLDOMNode config;
        ASSERT_EQ(S_OK, doc.selectSingleNode(L"Config", &config));
        EXPECT_EQ(L"\x00e9", config.text());
    }
}

// Covers malformed text, empty input, any document type declaration (internal or external) and an
// entity nobody declared. All must fail the same way, so a caller needs only one check.
TEST(XmlDomLoad, RefusesWhatMayNotBeParsed) {
    struct Case {
        const char* what;
        std::wstring text;
    };
    const Case cases[] = {
        {"not XML", L"this is not xml"},
        {"unclosed", L"<Config><Key></Config>"},
        {"empty", L""},
        {"internal entity", L"<!DOCTYPE Config [<!ENTITY e \"boom\">]><Config>&e;</Config>"},
        {"entity bomb", L"<!DOCTYPE Config [<!ENTITY a \"aaaaaaaa\"><!ENTITY b "
                        L"\"&a;&a;&a;&a;&a;&a;\">]><Config>&b;</Config>"},
        {"external entity",
         L"<!DOCTYPE Config [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Config>&x;</Config>"},
        {"external DTD", L"<!DOCTYPE Config SYSTEM \"http://127.0.0.1:1/config.dtd\"><Config/>"},
        {"undeclared entity", L"<Config>&x;</Config>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XMLDOMDocument doc;
        // A good document is loaded first, so the checks below prove that a failed load discards
        // the old content and does not keep it.
        ASSERT_EQ(S_OK, doc.loadXML(L"<Old/>"));
        // Starts as VARIANT_TRUE so that the check for VARIANT_FALSE shows the failing load really
        // wrote to it.
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(S_FALSE, doc.loadXML(c.text, &ok));
        EXPECT_EQ(VARIANT_FALSE, ok);
        EXPECT_FALSE(doc.parseErrorReason().empty());
        EXPECT_EQ(L"", doc.xml()) << "a failed load leaves an empty document";
        EXPECT_FALSE(Select(doc, L"Config"));
    }
}

// The caller should learn that the document type was the problem, not just that parsing failed.
// Only a part of the reason is matched, so the rest of its wording may change.
TEST(XmlDomLoad, ExternalDtdIsNamedInTheReason) {
    XMLDOMDocument doc;
    doc.loadXML(L"<!DOCTYPE Config SYSTEM \"config.dtd\"><Config/>");
    EXPECT_NE(std::wstring::npos, doc.parseErrorReason().find(L"document type"));
}

// Each value goes through put_text, xml and loadXML, and is compared with what comes back. CR LF
// and a lone CR both turn into LF, so "one\r\ntwo\rthree\n" returns with three LF line ends. A
// typed "&#13;" must stay five plain characters: its ampersand has to be escaped on writing, or
// the parser would turn it into a carriage return.
TEST(XmlDomText, LineEndsAndMarkupCharactersRoundTrip) {
    struct Case {
        std::wstring put, back;
    };
    const Case cases[] = {
        {L"a & b < c > d \" '", L"a & b < c > d \" '"},
        {L"one\r\ntwo\rthree\n", L"one\ntwo\nthree\n"},
        {L"&#13; stays literal", L"&#13; stays literal"},
        {L"\x00e9\x4e2d\x0001f600", L"\x00e9\x4e2d\x0001f600"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        XMLDOMDocument doc;
        XMLDOMNode root, value;
        ASSERT_EQ(S_OK, doc.createElement(L"Config", &root));
        ASSERT_EQ(S_OK, doc.appendChild(root));
        ASSERT_EQ(S_OK, doc.createElement(L"PropVal", &value));
        ASSERT_EQ(S_OK, value.put_text(c.put));
        ASSERT_EQ(S_OK, root.appendChild(value));
        // Parsed by a second document, so the value is read from the serialised text and not from
        // the tree that was just built.
        XMLDOMDocument back;
        ASSERT_EQ(S_OK, back.loadXML(doc.xml())) << back.parseErrorReason();
        EXPECT_EQ(c.back, Select(back, L"Config/PropVal").text());
    }
}

// Builds a tree node by node, the way a writer of settings files would, and checks that nothing is
// merged, reordered or reformatted. The quotes of the declaration stay single as they were given.
TEST(XmlDomBuild, DeclarationTextsAndOrderSurviveSerialisation) {
    XMLDOMDocument doc;
    XMLDOMNode pi, config, tab, key;
    ASSERT_EQ(S_OK, doc.createProcessingInstruction(L"xml", L"version='1.0' encoding='UTF-8'", &pi));
    ASSERT_EQ(S_OK, doc.appendChild(pi));
    ASSERT_EQ(S_OK, doc.createElement(L"Config", &config));
    ASSERT_EQ(S_OK, doc.appendChild(config));
    ASSERT_EQ(S_OK, doc.createTextNode(L"\n\t", &tab));
    ASSERT_EQ(S_OK, config.appendChild(tab));
    XMLDOMNode tab2;
    ASSERT_EQ(S_OK, doc.createTextNode(L"\n\t", &tab2));
    ASSERT_EQ(S_OK, config.appendChild(tab2)) << "adjacent texts stay separate nodes";
    ASSERT_EQ(S_OK, doc.createElement(L"Key", &key));
    ASSERT_EQ(S_OK, config.appendChild(key));
    // The two text nodes and Key make three children. Had the texts been merged on appending,
    // there would be two.
    EXPECT_EQ(3u, config.childNodes().size());
    EXPECT_EQ(L"#text", config.childNodes()[0].nodeName());
    std::wstring text = doc.xml();
    // A find result of 0 means the text begins with the declaration, which is stricter than merely
    // containing it.
    EXPECT_EQ(0u, text.find(L"<?xml version='1.0' encoding='UTF-8'?>")) << platform::ToUtf8(text);
    EXPECT_NE(std::wstring::npos, text.find(L"<Config>\n\t\n\t<Key/></Config>"));

    // A parsed document keeps its declaration in front when written again.
    XMLDOMDocument back;
    ASSERT_EQ(S_OK, back.loadXML(text));
    EXPECT_EQ(0u, back.xml().find(L"<?xml version='1.0' encoding='UTF-8'?>"));
    EXPECT_EQ(L"xml", back.childNodes()[0].nodeName());
}

// A removed node stays alive through its handle and can be appended again; it then goes to the
// end, so A, B, C becomes A, C, B. The refusals that follow protect the tree's shape: no removing
// a node that is not a child, no cycles and no second root element.
TEST(XmlDomBuild, AppendAndRemoveFollowTheTree) {
    XMLDOMDocument doc;
    ASSERT_EQ(S_OK, doc.loadXML(L"<Config><A/><B/><C/></Config>"));
    XMLDOMNode config = Select(doc, L"Config");
    XMLDOMNode b = Select(doc, L"Config/B");
    ASSERT_EQ(S_OK, config.removeChild(b));
    EXPECT_EQ(E_INVALIDARG, config.removeChild(b)) << "no longer a child";
    EXPECT_EQ(L"<Config><A/><C/></Config>", config.xml());
    ASSERT_EQ(S_OK, config.appendChild(b));
    EXPECT_EQ(L"<Config><A/><C/><B/></Config>", config.xml());
    EXPECT_EQ(E_INVALIDARG, b.appendChild(config)) << "a node cannot go below itself";
    XMLDOMNode another;
    doc.createElement(L"Other", &another);
    EXPECT_EQ(E_FAIL, doc.appendChild(another)) << "one root element";
    // A name containing a space is not a valid XML element name, so it is refused at creation and
    // never reaches the serialiser.
    XMLDOMNode bad;
    EXPECT_EQ(E_FAIL, doc.createElement(L"no spaces", &bad));

    // Nodes held across a new load stay usable.
    ASSERT_EQ(S_OK, doc.loadXML(L"<Other/>"));
    // b belonged to the tree that the load replaced, yet its name can still be read, so a handle
    // must not depend on the document's current content.
    EXPECT_EQ(L"B", b.nodeName());
}

// Three outcomes have to stay distinct: S_OK for a match, S_FALSE for a valid expression without a
// match, and E_FAIL for an expression that cannot be parsed.
TEST(XmlDomSelect, MatchesAndMisses) {
    XMLDOMDocument doc;
    ASSERT_EQ(S_OK, doc.loadXML(L"<Config><Key><Name>x</Name></Key></Config>"));
    XMLDOMNode found;
    EXPECT_EQ(S_OK, doc.selectSingleNode(L"Config", &found));
    EXPECT_EQ(L"Config", found.nodeName());
    // The same variable is the starting node and the output, so the search must finish with its
    // start before it overwrites the result.
    EXPECT_EQ(S_OK, found.selectSingleNode(L"Key/Name", &found));
    EXPECT_EQ(L"x", found.text());
    EXPECT_EQ(S_FALSE, doc.selectSingleNode(L"Nothing", &found));
    // The miss also clears the output, so a caller cannot go on working with the node of an
    // earlier match.
    EXPECT_FALSE(found);
    EXPECT_EQ(E_FAIL, doc.selectSingleNode(L"((", &found));
}

TEST(XmlDomFile, SaveWritesUtf8AndLoadReadsItBack) {
    testsupport::TestMachine machine;
    XMLDOMDocument doc;
    ASSERT_EQ(S_OK, doc.loadXML(L"<?xml version='1.0' encoding='UTF-8'?><Config>\x00e9</Config>"));
    std::wstring path = platform::FromUtf8(machine.path("out.xml"));
    ASSERT_EQ(S_OK, doc.save(path));
    std::string bytes = ReadAll(machine.path("out.xml"));
    // The saved file has a line feed after the declaration and another at the end, and U+00E9
    // becomes the two bytes C3 A9.
    EXPECT_EQ("<?xml version='1.0' encoding='UTF-8'?>\n<Config>\xC3\xA9</Config>\n", bytes);
    XMLDOMDocument back;
    ASSERT_EQ(S_OK, back.load(path));
    EXPECT_EQ(L"\x00e9", Select(back, L"Config").text());

    XMLDOMDocument empty;
    // A document that was never loaded or built has nothing to write and is refused, with the same
    // code as a target folder that does not exist.
    EXPECT_EQ(E_INVALIDARG, empty.save(path));
    EXPECT_EQ(E_INVALIDARG, doc.save(platform::FromUtf8(machine.path("no/such/folder/x.xml"))));
    // A missing file is reported as S_FALSE, like a text that does not parse, so callers must
    // compare with S_OK: SUCCEEDED would accept it.
    EXPECT_EQ(S_FALSE, back.load(platform::FromUtf8(machine.path("missing.xml"))));

    // A text that named another encoding is still saved as UTF-8 and says so.
    ASSERT_EQ(S_OK, doc.loadXML(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Config>\x00e9</Config>"));
    ASSERT_EQ(S_OK, doc.save(path));
    // Only the encoding part is rewritten, in single quotes; the version keeps its double quotes.
    // If UTF-16 stayed in the declaration, the UTF-8 bytes would contradict it and the load below
    // could fail.
    EXPECT_EQ("<?xml version=\"1.0\" encoding='UTF-8'?>\n<Config>\xC3\xA9</Config>\n",
              ReadAll(machine.path("out.xml")));
    ASSERT_EQ(S_OK, back.load(path));

    // A UTF-16LE file with its byte-order mark.
    std::ofstream(machine.path("wide.xml"), std::ios::binary)
        << platform::ToUtf16LE(L"\xfeff<?xml version=\"1.0\" encoding=\"UTF-16\"?><Config>w</Config>");
    ASSERT_EQ(S_OK, back.load(platform::FromUtf8(machine.path("wide.xml")))) << back.parseErrorReason();
    EXPECT_EQ(L"w", Select(back, L"Config").text());
}

// A drive path is mapped below the machine's root, with the drive letter in lower case and the
// backslashes turned round. A path that is already native passes through unchanged.
TEST(XmlDomFile, DrivePathsLandInTheMachine) {
    EXPECT_EQ(platform::MachineRoot() + "/drive_c/Suite/a.xml",
              platform::xml::NativeFilePath(L"C:\\Suite\\a.xml"));
    EXPECT_EQ("/tmp/x/a.xml", platform::xml::NativeFilePath(L"/tmp/x/a.xml"));
}

// The stylesheet writes each Name followed by a semicolon, so keys k1 and k2 give "k1;k2;". The
// text output method keeps an XML declaration out of the result.
TEST(XmlDomTransform, AppliesAStylesheetAndRefusesBrokenOnes) {
    XMLDOMDocument doc, style;
    ASSERT_EQ(S_OK, doc.loadXML(L"<Config><Key><Name>k1</Name></Key><Key><Name>k2</Name></Key></Config>"));
    ASSERT_EQ(S_OK,
              style.loadXML(L"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                            L"<xsl:output method='text'/><xsl:template match='/'>"
                            L"<xsl:for-each select='Config/Key'><xsl:value-of select='Name'/>;</xsl:for-each>"
                            L"</xsl:template></xsl:stylesheet>"));
    std::wstring out;
    ASSERT_EQ(S_OK, doc.transformNode(style, &out));
    EXPECT_EQ(L"k1;k2;", out);

    XMLDOMDocument notStyle;
    ASSERT_EQ(S_OK, notStyle.loadXML(L"<plain/>"));
    // Well-formed XML that is no stylesheet fails just like an empty document, and both do so by
    // return code.
    EXPECT_EQ(E_FAIL, doc.transformNode(notStyle, &out));
    XMLDOMDocument empty;
    EXPECT_EQ(E_FAIL, doc.transformNode(empty, &out));
}
