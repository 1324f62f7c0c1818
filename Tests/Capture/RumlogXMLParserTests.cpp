/*
 * Checks the RUMlog XML parser through its public parse calls. It covers how a root element and
 * its direct children become a lower-cased root name, a message kind and a flat map from field
 * name to text. It also covers which inputs are rejected as malformed, the exact error texts, and
 * error equality. Entity expansion must stop at a bound, and external entities must never bring
 * file contents into a field or an error message. Each test builds its XML inline and parses it
 * with a fresh parser; the one test that writes files keeps them in a per-process, per-test
 * temporary folder.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Rumlog/RumlogXMLParser.hpp"

namespace tolvan {
namespace {

using Fields = RumlogPeerMessage::Fields;

// Builds a new parser for every call, so no state carries over between cases; the string_view
// overload is used here, and the byte overload is tested on its own below.
RumlogPeerMessage parse(std::string_view xml) {
    return RumlogXMLParser{}.parse(xml);
}

// The error a document gives, failing the test when it parses.
RumlogXMLParserError parseError(std::string_view xml) {
    // Only RumlogXMLParserError is caught; any other exception type escapes and ends the test with
    // that exception.
    try {
        parse(xml);
    } catch (const RumlogXMLParserError& error) {
        return error;
    }
    // Reaching this point means parsing succeeded; the test is already marked failed, and
    // returning emptyDocument lets the caller go on, so its malformedXML check fails as well.
    ADD_FAILURE() << "parsed without error: " << xml;
    return RumlogXMLParserError::emptyDocument();
}

// Nested holds no text of its own, only its child a, yet it still yields field nested with value
// 1; the surrounding spaces of X are trimmed, and AppInfo sets both the lower-cased root name and
// the kind.
TEST(RumlogXMLParser, ReadsDirectChildrenTrimmedWithNestedTextFoldedIn) {
    const auto message = parse("<AppInfo><StationName> X </StationName><Nested><a>1</a></Nested></AppInfo>");
    EXPECT_EQ(message.rootElement, "appinfo");
    EXPECT_EQ(message.kind, RumlogMessageKind::appInfo);
    EXPECT_EQ(message.fields, (Fields{{"stationname", "X"}, {"nested", "1"}}));
}

TEST(RumlogXMLParser, FieldRules) {
    struct Case {
        const char* name;
        const char* xml;
        Fields fields;
    };
    // Each case pairs a rule with a minimal document. The last two cases show an internal entity
    // expanding when it is small, and a declared ISO-8859-1 encoding whose non-ASCII byte comes
    // back as UTF-8 text.
    const std::vector<Case> cases = {
        {"names are lower-cased",
         "<ContactInfo><CALL>N0CALL</CALL><TxFreq>14074</TxFreq></ContactInfo>",
         {{"call", "N0CALL"}, {"txfreq", "14074"}}},
        {"a later element of the same name wins",
         "<a><call>ONE</call><CALL>TWO</CALL></a>",
         {{"call", "TWO"}}},
        {"text of the root itself is dropped", "<a>loose<call>X</call>tail</a>", {{"call", "X"}}},
        {"nested text joins in document order", "<a><note>1<b>2<c>3</c></b>4</note></a>", {{"note", "1234"}}},
        {"a nested element named like its field", "<a><x><x>in</x>out</x></a>", {{"x", "inout"}}},
        {"trims line breaks and tabs, keeps inner space",
         "<a><name>\n\t Jo  Ann \r\n</name></a>",
         {{"name", "Jo  Ann"}}},
        {"an empty element gives an empty value", "<a><id/><call></call></a>", {{"id", ""}, {"call", ""}}},
        {"entities and character references",
         "<a><note>&lt;5&amp;9&gt; &#x41;&#66;</note></a>",
         {{"note", "<5&9> AB"}}},
        {"CDATA counts as text", "<a><note><![CDATA[<b>&x]]></note></a>", {{"note", "<b>&x"}}},
        {"attributes are ignored", "<a kind=\"x\"><call id=\"7\">K1ABC</call></a>", {{"call", "K1ABC"}}},
        {"non-ASCII names and values", "<a><ÄRGER>Grüße</ÄRGER></a>", {{"ärger", "Grüße"}}},
        {"namespace prefixes stay part of the name",
         "<r:a xmlns:r=\"urn:x\"><r:Call>X</r:Call></r:a>",
         {{"r:call", "X"}}},
        {"an internal entity within bounds expands",
         "<!DOCTYPE a [<!ENTITY op \"Jo\">]><a><name>&op;</name></a>",
         {{"name", "Jo"}}},
        {"ISO-8859-1 input",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><qth>M\xFCnchen</qth></a>",
         {{"qth", "München"}}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the case name to any failure, so a single loop can report which
        // rule broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.xml).fields, c.fields);
    }
}

// The same kind of document goes through the byte overload, with an XML declaration and line
// breaks around the root; contactID returns 42, the text of the ID element.
TEST(RumlogXMLParser, BytesOverloadAndRootCase) {
    const std::string xml = "<?xml version=\"1.0\"?>\n<ContactReplace><ID>42</ID></ContactReplace>\n";
    const std::vector<std::uint8_t> bytes(xml.begin(), xml.end());
    const auto message = RumlogXMLParser{}.parse(bytes);
    EXPECT_EQ(message.rootElement, "contactreplace");
    EXPECT_EQ(message.kind, RumlogMessageKind::contactReplace);
    EXPECT_EQ(message.contactID(), "42");
}

TEST(RumlogXMLParser, MalformedInputGivesMalformedXML) {
    // Every case must fail as malformedXML rather than emptyDocument, even the empty and blank
    // ones. The NUL case gives an explicit length of 16 so the std::string keeps the embedded zero
    // byte instead of ending there.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not XML", "Ping"},
        {"empty", ""},
        {"only white space", " \r\n"},
        {"truncated", "<ContactInfo><call>N0CALL</call><mode>FT"},
        {"mismatched tags", "<a><b>1</c></a>"},
        {"undefined entity", "<a><b>&nope;</b></a>"},
        {"two roots", "<a/><b/>"},
        {"NUL byte", std::string("<a><b>1\0</b></a>", 16)},
        {"invalid UTF-8", "<a><b>\xC3\x28</b></a>"},
    };
    for (const auto& [name, xml] : cases) {
        SCOPED_TRACE(name);
        const auto error = parseError(xml);
        EXPECT_EQ(error.errorCase(), RumlogXMLParserError::Case::malformedXML);
        EXPECT_FALSE(error.description().empty());
        // what() must be exactly the fixed prefix followed by the description, and the description
        // must not be empty.
        EXPECT_EQ(std::string(error.what()), "Malformed RUMlog XML: " + error.description());
    }
}

// Equality holds for the same case and text, and fails when either differs: the text in x against
// y, and the case in malformedXML with empty text against emptyDocument.
TEST(RumlogXMLParser, ErrorTextsAndEquality) {
    EXPECT_STREQ(RumlogXMLParserError::emptyDocument().what(),
                 "The datagram did not contain an XML root element.");
    EXPECT_STREQ(RumlogXMLParserError::malformedXML("x").what(), "Malformed RUMlog XML: x");
    EXPECT_EQ(RumlogXMLParserError::malformedXML("x"), RumlogXMLParserError::malformedXML("x"));
    EXPECT_FALSE(RumlogXMLParserError::malformedXML("x") == RumlogXMLParserError::malformedXML("y"));
    EXPECT_FALSE(RumlogXMLParserError::malformedXML("") == RumlogXMLParserError::emptyDocument());
}

// Ten levels of ten-fold references: about 10^10 characters if expanded.
std::string billionLaughs(std::string_view body) {
    // Each level N declares lolN as ten references to lol(N-1), declared after the entity it
    // refers to; the caller's body follows the closing of the internal subset, so the caller
    // decides where lol10 is referenced.
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 10; ++level) {
        xml += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            xml += "&lol" + std::to_string(level - 1) + ";";
        }
        xml += "\">\n";
    }
    xml += "]>\n";
    xml += body;
    return xml;
}

TEST(RumlogXMLParser, EntityExpansionStaysBounded) {
    // Inside a field the text would be kept, at the root it would be dropped:
    // both must stop at the amplification limit.
    for (const char* body : {"<lolz><note>&lol10;</note></lolz>", "<lolz>&lol10;</lolz>"}) {
        SCOPED_TRACE(body);
        // parseError also fails the test if the document parses at all, so a result that was
        // quietly cut short would be caught too.
        EXPECT_EQ(parseError(billionLaughs(body)).errorCase(), RumlogXMLParserError::Case::malformedXML);
    }

    // Many references to one large entity ("quadratic blow-up"): 1 MB from
    // 6 kB, far more than any datagram could mean.
    std::string xml = "<!DOCTYPE a [<!ENTITY big \"" + std::string(5000, 'x') + "\">]><a><note>";
    // Nesting is only one level deep here, so the error must come from the total amount expanded
    // rather than from depth.
    for (int i = 0; i < 200; ++i) {
        xml += "&big;";
    }
    xml += "</note></a>";
    EXPECT_EQ(parseError(xml).errorCase(), RumlogXMLParserError::Case::malformedXML);
}

// Four documents try to pull text from disk: a general external entity, a parameter entity used in
// the internal subset, an external DTD subset, and an entity defined only in that subset. Each may
// parse or fail, but the marker LOADED must appear neither in the note field nor in the error
// text.
TEST(RumlogXMLParser, ExternalEntitiesAreNeverLoaded) {
    // The folder name joins the process id and the test name, so concurrent test processes do not
    // share files.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("capture-xml-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    const auto secret = folder / "secret.txt";
    const auto dtd = folder / "fields.dtd";
    std::ofstream(secret) << "LOADED-FROM-DISK";
    std::ofstream(dtd) << "<!ENTITY leak \"LOADED-FROM-DTD\">";

    const std::string general =
        "<!DOCTYPE a [<!ENTITY file SYSTEM \"file://" + secret.string() + "\">]><a><note>[&file;]</note></a>";
    const std::string parameter =
        "<!DOCTYPE a [<!ENTITY % ext SYSTEM \"file://" + dtd.string() + "\"> %ext;]><a><note>[x]</note></a>";
    const std::string externalSubset =
        "<!DOCTYPE a SYSTEM \"file://" + dtd.string() + "\"><a><note>[x]</note></a>";

    const std::string externalReference =
        "<!DOCTYPE a SYSTEM \"file://" + dtd.string() + "\"><a><note>[&leak;]</note></a>";

    for (const auto& xml : {general, parameter, externalSubset, externalReference}) {
        SCOPED_TRACE(xml);
        try {
            const auto message = parse(xml);
            // value_or gives an empty note when the field is absent, so a document whose note was
            // dropped still passes.
            const auto note = message["note"].value_or("");
            EXPECT_EQ(note.find("LOADED"), std::string::npos) << note;
        } catch (const RumlogXMLParserError& error) {
            EXPECT_EQ(error.errorCase(), RumlogXMLParserError::Case::malformedXML);
            EXPECT_EQ(std::string(error.what()).find("LOADED"), std::string::npos);
        }
    }
    // EXPECT failures do not stop the test, so the folder is removed unless an unexpected
    // exception escapes the loop.
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tolvan
