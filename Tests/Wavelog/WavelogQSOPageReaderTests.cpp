// The fast contact-page reader must agree with the general decoder on every
// text: the same page when it reads one, and no page where it gives up.

#include <gtest/gtest.h>

#include "Platform/HttpTransport.hpp"
#include "Support/FakeWavelogFormat.hpp"
#include "Wavelog/WavelogQSOPageReader.hpp"

namespace tolvan {
namespace {

// Wraps the general decoder so that a DecodingError becomes nullopt and its result can be compared
// directly with the fast reader's optional page; any other exception still propagates.
std::optional<WavelogQSOPage> general(const std::string& text) {
    try {
        return WavelogQSOPage::fromJSON(json::parse(text));
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// The text of a whole "meta" member with no enclosing braces, describing page 2 of 2 with one
// contact; pageOf places it after the data array.
const std::string meta = R"("meta":{"timestamp":"2024-02-01T00:00:00Z","page":2,"per_page":50,"count":1,)"
                         R"("total":51,"total_pages":2,"has_more":false})";

// Builds a page text from one or more comma-joined contacts, so pageOf(a + "," + b) gives
// {"data":[a,b],"meta":{...}}; the contact text goes in unchecked, so a broken contact yields a
// broken page.
std::string pageOf(const std::string& contact) {
    return R"({"data":[)" + contact + "]," + meta + "}";
}

// The smallest contact used here, holding only id, call, band, mode and qso_date.
const std::string plainContact =
    R"({"id":17,"call":"DL1AB","band":"20m","mode":"FT8","qso_date":"2024-01-31 12:30:00"})";

TEST(WavelogQSOPageReader, ReadsTheServersOwnPageAsTheGeneralDecoderDoes) {
    using namespace testing::wavelog_wire;
    // Built with the fake wire helpers, so the resulting text has the form the server itself
    // writes.
    OJson data = OJson::array();
    // The name needs a character beyond the basic plane, and the comment holds a slash, quotes, a
    // tab and a backslash, all of which must come back unescaped.
    data.push_back(contactJSON(17, 7,
                               {{"call", "DL1AB"},
                                {"band", "20m"},
                                {"mode", "SSB"},
                                {"submode", "USB"},
                                {"qso_date", "2024-01-31 12:30:00"},
                                {"freq", "14250000"},
                                {"tx_pwr", "100"},
                                {"cqz", "14"},
                                {"dxcc", "230"},
                                {"name", "Jürgen 😀"},
                                {"comment", "QSL via https://x/y \"quoted\"\t\\"}}));
    // This contact has no freq, so its frequency must read as nullopt; its qso_date "x" is taken
    // as plain text, not checked as a date.
    data.push_back(
        contactJSON(18, 7, {{"call", "K1ABC"}, {"band", "40m"}, {"mode", "CW"}, {"qso_date", "x"}}));
    OJson page = OJson::object();
    page["data"] = data;
    page["meta"] =
        json::Json::parse(R"({"page":1,"per_page":50,"count":2,"total":2,"total_pages":1,"has_more":false})");
    // phpJSON writes the escapes PHP would write, including the emoji as a surrogate pair.
    const std::string text = phpJSON(page);
    ASSERT_NE(text.find("\\ud83d\\ude00"), std::string::npos) << text;

    const auto fast = WavelogQSOPageReader::read(text);
    ASSERT_TRUE(fast.has_value());
    // Agreement with the general decoder is the main check; the field checks below pin the
    // expected values so that both readers cannot be wrong in the same way unnoticed.
    EXPECT_EQ(fast, general(text));
    EXPECT_EQ(fast->data[0].name, "Jürgen 😀");
    EXPECT_EQ(fast->data[0].power, "100");
    EXPECT_EQ(fast->data[0].comment, "QSL via https://x/y \"quoted\"\t\\");
    EXPECT_EQ(fast->data[1].frequency, std::nullopt);
    EXPECT_EQ(fast->meta.count, 2);
}

TEST(WavelogQSOPageReader, AgreesWithTheGeneralDecoderOnOddAndBrokenPages) {
    // One input text and whether the fast reader must produce a page; where it must not, read has
    // to return nullopt, and the general decoder's result is not compared.
    struct Case {
        const char* name;
        std::string text;
        bool fastReads; // the fast reader gives a page itself
    };
    // A contact without its closing brace, so each case appends its own members and then closes
    // the object itself.
    const std::string head = R"({"id":17,"call":"DL1AB","band":"20m","mode":"FT8","qso_date":"d")";
    // Cases that must read cover number forms the reader accepts, escapes, whitespace and skipped
    // values; cases that must not cover broken JSON even inside skipped members, duplicates, wrong
    // types, limits on numbers and nesting, and bad UTF-8.
    const std::vector<Case> cases{
        {"flexible numbers", pageOf(head + R"(,"freq":14074000.0,"freq_rx":1.50,"cqz":-0,"ituz":2e3})"),
         true},
        {"flexible empty and null", pageOf(head + R"(,"freq":"","freq_rx":null,"tx_pwr":"abc"})"), true},
        {"flexible plain numbers",
         pageOf(head + R"(,"freq":14074000,"freq_rx":0,"tx_pwr":100.0,"cqz":5.50,"ituz":0.050})"), true},
        {"flexible negative and long numbers",
         pageOf(head + R"(,"freq":-0.0,"freq_rx":-12.50,"tx_pwr":123456789012345678901234567890123456.70})"),
         true},
        {"escapes in kept and ignored strings and keys",
         pageOf(head + R"(,"x":"a\\","my\u005fcity":"B","name":"N\u00fc","comment":"plain","z":"\"q\""})"),
         true},
        {"raw UTF-8 and escapes", pageOf(head + R"(,"name":"M\u00fcller Müller \/ \b\f\n\r\t"})"), true},
        {"escaped key", pageOf(R"({"id":17,"c\u0061ll":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"),
         true},
        {"null station and ignored values",
         pageOf(head + R"(,"station_id":null,"x":[{"y":[1,true,null]}],"z":-1.5e-3})"), true},
        {"empty page", R"({"data":[],)" + meta + "}", true},
        {"ignored number beyond a double", pageOf(head + R"(,"x":1e400,"y":-123456789012345678901234567890})"),
         true},
        // simdjson passes over values it is not asked for; broken ones
        // among them must still leave the page to the general decoder.
        {"ignored broken literal", pageOf(head + R"(,"x":tru})"), false},
        {"ignored broken null", pageOf(head + R"(,"x":nul})"), false},
        {"ignored broken number", pageOf(head + R"(,"x":[1.]})"), false},
        {"ignored number with letters", pageOf(head + R"(,"x":12ab})"), false},
        {"ignored bad escape", pageOf(head + R"(,"x":{"y":"\q"}})"), false},
        {"ignored lone low surrogate", pageOf(head + R"(,"x":"\udc00"})"), false},
        {"ignored array without comma", pageOf(head + R"(,"x":[1 2]})"), false},
        {"ignored array with trailing comma", pageOf(head + R"(,"x":[1,]})"), false},
        {"ignored object without colon", pageOf(head + R"(,"x":{"y" 1}})"), false},
        {"ignored object with number key", pageOf(head + R"(,"x":{1:2}})"), false},
        {"ignored invalid UTF-8", pageOf(head + ",\"x\":[\"\xFF\"]}"), false},
        {"ignored meta member broken", R"({"data":[],"meta":{"x":[,],"page":2,"per_page":50,"count":1,)"
                                       R"("total":51,"total_pages":2,"has_more":false}})",
         false},
        {"ignored top-level member broken", R"({"x":{"a":},"data":[],)" + meta + "}", false},
        // simdjson passes over a string with a colon after it as a key.
        {"ignored string with a colon after it",
         pageOf(R"({"id":17,"call":"DL1AB","band":"20m","mode":"FT8","x":"a":"b"],"qso_date":"d"})"), false},
        {"kept string with a colon after it",
         pageOf(R"({"id":17,"call":"DL1AB" : "b"],"band":"20m","mode":"FT8","qso_date":"d"})"), false},
        {"nested ignored string with a colon after it", pageOf(head + R"(,"x":{"k":"a":1}},"y":2})"), false},
        {"duplicate escaped key", pageOf(head + R"(,"c\u0061ll":"K1ABC"})"), false},
        {"kept key's name with an escaped zero byte after it",
         pageOf(R"({"id":17,"call\u0000":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"), false},
        {"ignored key of a kept key's name and an escaped zero byte", pageOf(head + R"(,"band\u0000":5})"),
         true},
        {"flexible number beyond a double", pageOf(head + R"(,"freq":1e400})"), false},
        {"second document", pageOf(plainContact) + pageOf(plainContact), false},
        {"whitespace everywhere", " \r\n\t{ \"data\" : [ " + plainContact + " ] , " + meta + " } \n", true},
        {"whole number with fraction",
         pageOf(R"({"id":17.0,"call":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"), false},
        {"id in exponent form",
         pageOf(R"({"id":1e2,"call":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"), false},
        {"nineteen-digit id",
         pageOf(R"({"id":1234567890123456789,"call":"A","band":"b","mode":"m","qso_date":"d"})"), false},
        {"id beyond 64 bits",
         pageOf(R"({"id":123456789012345678901,"call":"A","band":"b","mode":"m","qso_date":"d"})"), false},
        {"duplicate key", pageOf(head + R"(,"call":"K1ABC"})"), false},
        {"duplicate data", R"({"data":[],"data":[)" + plainContact + "]," + meta + "}", false},
        {"byte-order mark", "\xEF\xBB\xBF" + pageOf(plainContact), false},
        {"deep ignored nesting",
         pageOf(head + R"(,"x":)" + std::string(80, '[') + std::string(80, ']') + "}"), false},
        {"flexible beyond 38 digits", pageOf(head + R"(,"freq":1234567890123456789012345678901234567890.5})"),
         false},
        {"missing has_more",
         R"({"data":[],"meta":{"page":1,"per_page":1,"count":0,"total":0,"total_pages":0}})", false},
        {"has_more as number",
         R"({"data":[],"meta":{"page":1,"per_page":1,"count":0,"total":0,"total_pages":0,"has_more":0}})",
         false},
        {"missing qso_date", pageOf(R"({"id":17,"call":"DL1AB","band":"20m","mode":"FT8"})"), false},
        {"numeric rst_sent", pageOf(head + R"(,"rst_sent":59})"), false},
        {"boolean freq", pageOf(head + R"(,"freq":true})"), false},
        {"string id", pageOf(R"({"id":"17","call":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"),
         false},
        {"null data", R"({"data":null,)" + meta + "}", false},
        {"contact not an object", pageOf("[]"), false},
        {"trailing garbage", pageOf(plainContact) + "x", false},
        {"truncated", pageOf(plainContact).substr(0, 60), false},
        {"invalid UTF-8", pageOf(head + ",\"name\":\"\xC3\x28\"}"), false},
        {"overlong UTF-8", pageOf(head + ",\"name\":\"\xC0\xAF\"}"), false},
        {"encoded surrogate", pageOf(head + ",\"name\":\"\xED\xA0\x80\"}"), false},
        {"lone surrogate escape", pageOf(head + R"(,"name":"\ud800x"})"), false},
        {"control character", pageOf(head + ",\"name\":\"a\tb\"}"), false},
        {"leading zero", pageOf(R"({"id":017,"call":"DL1AB","band":"20m","mode":"FT8","qso_date":"d"})"),
         false},
        {"bad escape", pageOf(head + R"(,"name":"\x"})"), false},
        {"not JSON", "<html>", false},
        {"empty", "", false},
    };
    // Each case runs through read and then twice through readInPlace, and all three results must
    // match the expected outcome.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto fast = WavelogQSOPageReader::read(item.text);
        EXPECT_EQ(fast.has_value(), item.fastReads);
        // Pages are compared only where the fast reader produced one.
        if (fast) {
            EXPECT_EQ(fast, general(item.text));
        }
        // Read where it lies, without room after it and with a reply's:
        // the same page, and the text as it was, where it was.
        for (const std::size_t room : {std::size_t{0}, HttpResponse::roomAfterBody}) {
            // Room 0 gives a string with no spare capacity; roomAfterBody gives the spare capacity
            // a reply body would carry.
            SCOPED_TRACE(room);
            std::string text;
            // Capacity is reserved first and the text is assigned afterwards, so the assignment
            // fits and the spare room after the text is kept.
            text.reserve(item.text.size() + room);
            text = item.text;
            // The buffer address is recorded so the test can show that readInPlace neither
            // reallocates nor moves the text.
            const char* const where = text.data();
            // A fresh page is used for each run; on failure its contents are not checked.
            WavelogQSOPage into;
            // readInPlace must give the same yes or no as read, and the same page whenever read
            // produced one.
            EXPECT_EQ(WavelogQSOPageReader::readInPlace(text, into), item.fastReads);
            if (fast) {
                EXPECT_EQ(into, *fast);
            }
            // Whatever readInPlace does inside the buffer, the text must be unchanged afterwards.
            EXPECT_EQ(text, item.text);
            // The address is checked only when spare room exists; with no room the string may be
            // placed anywhere.
            if (room > 0) {
                EXPECT_EQ(text.data(), where);
            }
        }
    }
}

// One page object is reused for every read, so any contact or field left from an earlier read
// would make it differ from a fresh general decode.
TEST(WavelogQSOPageReader, PagesReadIntoOnePageKeepNothingOfTheLastOne) {
    // A contact with every optional field the test uses set to text, so that a later, smaller read
    // must clear each of them.
    const std::string full =
        R"({"id":1,"station_id":7,"call":"DL1AB","band":"20m","mode":"SSB","submode":"USB","qso_date":"d",)"
        R"("freq":"14250000","tx_pwr":"100","name":"Jürgen","comment":"a longer comment than a short text",)"
        R"("sota_ref":"DL/AL-001"})";
    const std::string bare = R"({"id":3,"call":"K1ABC","band":"40m","mode":"CW","qso_date":"e"})";
    // Nulls and numbers where the full contact had texts.
    const std::string nulls =
        R"({"id":4,"station_id":null,"call":"G4XYZ","band":"2m","mode":"FM","submode":null,"qso_date":"f",)"
        R"("freq":144500000,"tx_pwr":5.50,"name":null,"comment":"","sota_ref":null})";
    // The order grows and shrinks the contact count (3, 1, 0, 1, 2, 3) and puts nulls, numbers and
    // missing fields where texts stood in the read before.
    const std::vector<std::string> texts{
        pageOf(full + "," + full + "," + full),
        pageOf(bare),
        R"({"data":[],)" + meta + "}",
        pageOf(full),
        pageOf(full + "," + nulls),
        pageOf(nulls + "," + bare + "," + full),
    };
    WavelogQSOPage into;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The two-argument read reports success as a bool and fills the page it is given.
        ASSERT_TRUE(WavelogQSOPageReader::read(text, into));
        // Each page is compared with a fresh general decode of the same text, not with the page
        // left by the previous read.
        EXPECT_EQ(into, general(text));
    }
}

} // namespace
} // namespace tolvan
