/*
 * Tests for building the keyed archive of one contact, for the date parsing behind it, for the
 * wire envelope and for Base64. `ourView` turns the archive into JSON shaped like the `values` of
 * `peertest::plistlibView`, so one expected table checks both this project's reader and the
 * external one. `make` can build a full archive or a deletion archive: the deletion keeps the
 * identity fields and blanks or zeroes the rest. The date tests compare a fast digit parser with
 * an ICU-based one on fixed edge cases and on seeded random strings. The wire tests then split
 * joined messages at the boundary marker and decode each embedded archive.
 */
#include "Rumlog/RumlogQSOArchive.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeerTestHelpers.hpp"
#include "Platform/Base64.hpp"
#include "Platform/KeyedArchiver.hpp"

using namespace tolvan;
using nlohmann::json;

namespace {

// Each helper returns one tagged value, `{kind, value}`, in the same shape the external reader
// produces. The tests compare archive fields through these helpers.
json S(const std::string& value) {
    return {{"kind", "string"}, {"value", value}};
}
json Nil() {
    return {{"kind", "null"}, {"value", nullptr}};
}
json I(std::int64_t value) {
    return {{"kind", "int"}, {"value", value}};
}
json B(bool value) {
    return {{"kind", "bool"}, {"value", value}};
}
json R(double value) {
    return {{"kind", "real"}, {"value", value}};
}
json D(double value) {
    return {{"kind", "object:NSDate"}, {"value", value}};
}

// Our reader's view in the shape of plistlibView()'s "values".
json ourView(const std::string& archive) {
    // The class chain must be exactly `QsoClass` then `NSObject`, or every test that calls this
    // function fails.
    keyedarchive::ArchivedObject object = keyedarchive::unarchiveRootObject(archive);
    EXPECT_EQ(object.className, "QsoClass");
    EXPECT_EQ(object.classes, (std::vector<std::string>{"QsoClass", "NSObject"}));
    json values = json::object();
    for (const auto& [key, value] : object.values) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The variant alternatives map one-to-one onto the helper kinds. Whatever remains
                // after null, string, date, bool and int is taken as a double and reported as
                // "real".
                if constexpr (std::is_same_v<T, keyedarchive::Null>)
                    values[key] = Nil();
                else if constexpr (std::is_same_v<T, std::string>)
                    values[key] = S(v);
                else if constexpr (std::is_same_v<T, keyedarchive::Date>)
                    values[key] = D(v.timeIntervalSinceReferenceDate);
                else if constexpr (std::is_same_v<T, bool>)
                    values[key] = B(v);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    values[key] = I(v);
                else
                    values[key] = R(v);
            },
            value);
    }
    return values;
}

// Several values are deliberately unnormalised, such as a lowercase call with a trailing space,
// `20M` and `eU`. The expected tables show how they are cleaned: `N0CALL`, `20m`, `Eu`. ROWID is
// larger than 2^32, so it needs a 64-bit integer.
const ADIFRecord knownRecord{
    {"CALL", "n0call "},
    {"QSO_DATE", "20240305"},
    {"TIME_ON", "143000"},
    {"BAND", "20M"},
    {"MODE", "ft8"},
    {"FREQ", "14.0745"},
    {"NAME", "Jo"},
    {"COMMENT", " first note "},
    {"CONT", "eU"},
    {"DXCC", "291"},
    {"APP_RUMLOG_DXCC", "K"},
    {"PFX", "N0"},
    {"APP_RUMLOG_ROWID", "4294967301"},
    {"APP_RUMLOG_COLORCODE", "3"},
    {"APP_RUMLOG_LOTWQSL", ""},
    {"LOTW_QSL_SENT", "Y"},
    {"LOTW_QSL_RCVD", "N"},
    {"EQSL_QSL_SENT", "Y"},
    {"EQSL_QSL_RCVD", "Y"},
    {"CLUBLOG_QSO_UPLOAD_STATUS", "Y"},
    {"CNTY", "Hamilton"},
    {"CQZ", "5"},
    {"ITUZ", "8"},
    {"GRIDSQUARE", "FN31pr"},
    {"QSL_VIA", "W1AW"},
    {"TX_PWR", "100"},
    {"QTH", "Springfield"},
    {"SAT_MODE", "U/V"},
    {"SAT_NAME", "AO-91"},
    {"BAND_RX", "70cm"},
    {"STATE", "CT"},
    {"APP_RUMLOG_USER_1", "u1"},
    {"APP_RUMLOG_USER_2", "u2"},
    {"APP_RUMLOG_USER_3", "u3"},
    {"APP_RUMLOG_USER_4", "u4"},
    {"APP_RUMLOG_QSL", "Q"},
    {"RST_SENT", "-10"},
    {"RST_RCVD", "-12"},
};

// 2024-03-05 14:30:00 UTC in seconds since 2001-01-01.
constexpr double knownInstant = 731341800.0;

// Nineteen fields that the full and deletion archives share. They hold the identity, the parsed
// instant, the ADIF entity number and fixed placeholders.
json commonObjects() {
    return {{"band", S("20m")},    {"callsign", S("N0CALL")}, {"dateTime", D(knownInstant)},
            {"dxcc", S("K")},      {"mode", S("FT8")},        {"sqlDateTime", S("2024-03-05 14:30:00")},
            {"credits", S("")},    {"iotaCredits", S("")},    {"qslInDate", S("")},
            {"qslOutDate", S("")}, {"contestNumRx", Nil()},   {"contestNumTx", Nil()},
            {"myCallsign", Nil()}, {"qslInNsdate", Nil()},    {"qslOutNsdate", Nil()},
            {"uuid", Nil()},       {"checked", B(false)},     {"opIsValid", B(true)},
            {"adif", I(291)}};
}

// Thirty-two fields on top of the common ones, for 51 in all. FREQ `14.0745` MHz becomes `qrg`
// 14074.5, so `qrg` is the frequency in kHz. The date string is day/month/year without leading
// zeros, the time string is four digits, and the note is trimmed.
json expectedFull() {
    json values = commonObjects();
    json full = {{"clublog", S("X")},
                 {"county", S("Hamilton")},
                 {"cq", S("5")},
                 {"iota", S("")},
                 {"itu", S("8")},
                 {"locator", S("FN31pr")},
                 {"manager", S("W1AW")},
                 {"name", S("Jo")},
                 {"power", S("100")},
                 {"qth", S("Springfield")},
                 {"satMode", S("U/V")},
                 {"satName", S("AO-91")},
                 {"satRxBand", S("70cm")},
                 {"state", S("CT")},
                 {"user_1", S("u1")},
                 {"user_2", S("u2")},
                 {"user_3", S("u3")},
                 {"user_4", S("u4")},
                 {"cnt", S("Eu")},
                 {"dateString", S("5/3/2024")},
                 {"eqsl", S("X")},
                 {"lotwqsl", S("S")},
                 {"note", S("first note")},
                 {"prefix", S("N0")},
                 {"qrgString", S("14074.5")},
                 {"qsl", S("Q")},
                 {"rstrx", S("-12")},
                 {"rsttx", S("-10")},
                 {"timeString", S("1430")},
                 {"colorCode", I(3)},
                 {"rowid", I(4294967301)},
                 {"qrg", R(14074.5)}};
    values.update(full);
    return values;
}

// The deletion keeps the 19 common fields. It blanks 18 strings, nulls 11 fields and zeroes three
// numbers, which makes the same 51 keys as the full archive.
json expectedDeletion() {
    json values = commonObjects();
    for (const char* key :
         {"clublog", "county", "cq", "iota", "itu", "locator", "manager", "name", "power", "qth", "satMode",
          "satName", "satRxBand", "state", "user_1", "user_2", "user_3", "user_4"})
        values[key] = S("");
    for (const char* key : {"cnt", "dateString", "eqsl", "lotwqsl", "note", "prefix", "qrgString", "qsl",
                            "rstrx", "rsttx", "timeString"})
        values[key] = Nil();
    values["colorCode"] = I(0);
    values["rowid"] = I(0);
    values["qrg"] = R(0.0);
    return values;
}

} // namespace

TEST(RumlogQSOArchive, KnownRecordReadsTheSameInBothReadersInBothModes) {
    for (bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "deletion" : "full");
        std::optional<std::string> archive = RumlogQSOArchive::make(knownRecord, deletion);
        ASSERT_TRUE(archive);
        const json expected = deletion ? expectedDeletion() : expectedFull();
        // Both modes must produce exactly 51 keys, so a field added to or dropped from one table
        // is caught here.
        ASSERT_EQ(expected.size(), 45u + 3 + 2 + 1);
        EXPECT_EQ(ourView(*archive), expected);
        // The external reader must see the same archiver, class chain and values as the in-process
        // reader.
        json view = peertest::plistlibView(*archive);
        EXPECT_EQ(view["archiver"], "NSKeyedArchiver");
        EXPECT_EQ(view["classname"], "QsoClass");
        EXPECT_EQ(view["classes"], json({"QsoClass", "NSObject"}));
        EXPECT_EQ(view["values"], expected);
    }
}

TEST(RumlogQSOArchive, RecordsWithoutAnIdentityOrAValidInstantGiveNothing) {
    // A four-digit TIME_ON is accepted, so seconds are optional.
    const ADIFRecord minimal{
        {"CALL", "N0CALL"}, {"QSO_DATE", "20240305"}, {"TIME_ON", "1430"}, {"BAND", "20m"}, {"MODE", "FT8"}};
    ASSERT_TRUE(RumlogQSOArchive::make(minimal, false));
    auto without = [&](const char* field) {
        ADIFRecord copy = minimal;
        copy.fields.erase(field);
        return copy;
    };
    auto with = [&](const char* field, const char* value) {
        ADIFRecord copy = minimal;
        copy.fields.set(field, value);
        return copy;
    };
    // Rejected inputs are a missing call, band, mode or date; month 13; Feb 29 in a common year;
    // hour 25; and a seven-digit date. Each is rejected in both modes.
    for (const ADIFRecord& record : {without("CALL"), without("BAND"), without("MODE"), without("QSO_DATE"),
                                     with("QSO_DATE", "20241332"), with("QSO_DATE", "20230229"),
                                     with("TIME_ON", "2530"), with("QSO_DATE", "2024030")}) {
        EXPECT_FALSE(RumlogQSOArchive::make(record, false)) << record.adifDocument();
        EXPECT_FALSE(RumlogQSOArchive::make(record, true)) << record.adifDocument();
    }
    // A leap day is a valid instant.
    EXPECT_TRUE(RumlogQSOArchive::make(with("QSO_DATE", "20240229"), false));
}

namespace {

// The ASCII digits of the text written in another script whose digit zero
// is `zero` (UTF-8) and whose digits follow it in the last byte.
std::string inScript(std::string_view digits, std::string_view zero) {
    // Adds each ASCII digit's value to the zero's last byte. Digit `3`, for example, is the zero's
    // bytes with 3 added to the final one.
    std::string out;
    for (const char c : digits) {
        std::string digit(zero);
        digit.back() = static_cast<char>(digit.back() + (c - '0'));
        out += digit;
    }
    return out;
}

// The shortcut must give exactly ICU's instant, and only for text ICU takes.
void expectAgreesWithICU(const std::string& text, std::optional<bool> shortcutTakes) {
    // When the fast parser gives a value, ICU must give the same instant. When `shortcutTakes` is
    // empty, only that agreement is checked and not whether the fast parser takes the text.
    const auto icu = detail::icuInstant(text);
    const auto plain = detail::plainDigitsInstant(text);
    if (shortcutTakes) {
        EXPECT_EQ(plain.has_value(), *shortcutTakes) << text;
    }
    if (plain) {
        ASSERT_TRUE(icu) << text;
        EXPECT_EQ(plain->timeIntervalSinceReferenceDate, icu->timeIntervalSinceReferenceDate) << text;
    }
}

} // namespace

TEST(RumlogQSOArchive, PlainDigitInstantsAreICUsOnEdgeCases) {
    // The reference instant itself maps to 0 seconds. The Unix epoch maps to minus
    // `referenceDateOffset`.
    EXPECT_EQ(detail::plainDigitsInstant("20010101000000"), keyedarchive::Date{0.0});
    EXPECT_EQ(detail::plainDigitsInstant("20240305143000"), keyedarchive::Date{knownInstant});
    EXPECT_EQ(detail::plainDigitsInstant("19700101000000"), keyedarchive::Date{-keyedarchive::referenceDateOffset});
    const std::vector<std::pair<std::string, bool>> cases = {
        // Leap days, and Feb 29 where there is none.
        {"16000229120000", true}, {"19000229000000", false}, {"20000229000000", true}, {"20240229235959", true},
        {"20230229000000", false}, {"21000229000000", false}, {"20240230000000", false}, {"20230228235959", true},
        // Month and day bounds.
        {"20240001000000", false}, {"20241301000000", false}, {"20240100000000", false}, {"20240132000000", false},
        {"20240131000000", true}, {"20240431000000", false}, {"20240430000000", true}, {"20241231000000", true},
        // Time bounds, leap seconds included.
        {"20241231235959", true}, {"20240101240000", false}, {"20240101006000", false}, {"20240101000060", false},
        {"20161231235960", false}, {"20240101000000", true},
        // The shortcut's years; ICU decides before 1600, around the Julian cutover.
        {"16000101000000", true}, {"15991231235959", false}, {"15821015000000", false}, {"15821004000000", false},
        {"00010101000000", false}, {"99991231235959", true}, {"99990101000000", true},
        // Other lengths and characters.
        {"2024030514300", false}, {"202403051430000", false}, {"", false}, {"2024030514300a", false},
        {"+2024030514300", false}, {"-2024030514300", false}, {" 2024030514300", false}, {"20240305 14300", false},
        {"2024-03-051430", false}, {"20240305143000\n", false},
        {inScript("20240305143000", "\xD9\xA0"), false},     // Arabic-Indic
        {inScript("20240305143000", "\xEF\xBC\x90"), false}, // full-width
        {"2024030514300" + inScript("0", "\xEF\xBC\x90"), false}, {"2024030514300" + inScript("0", "\xD9\xA0"), false}};
    for (const auto& [text, shortcutTakes] : cases)
        expectAgreesWithICU(text, shortcutTakes);
}

TEST(RumlogQSOArchive, PlainDigitInstantsAreICUsOnRandomDigits) {
    // A fixed seed makes every run test the same 4000 strings.
    std::mt19937 random(20240305);
    auto field = [&](int low, int high, int width) {
        std::string digits = std::to_string(std::uniform_int_distribution<int>(low, high)(random));
        return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
    };
    int taken = 0;
    for (int round = 0; round < 4000; ++round) {
        // Mostly near the fields' bounds, sometimes any digits at all.
        const std::string text = round % 4 == 0 ? field(0, 9999999, 7) + field(0, 9999999, 7)
                                                : field(1550, 9999, 4) + field(0, 13, 2) + field(0, 32, 2) +
                                                      field(0, 25, 2) + field(0, 61, 2) + field(0, 61, 2);
        expectAgreesWithICU(text, std::nullopt);
        // In its years the shortcut leaves nothing to ICU that ICU takes.
        if (std::stoi(text.substr(0, 4)) >= 1600) {
            EXPECT_EQ(detail::plainDigitsInstant(text).has_value(), detail::icuInstant(text).has_value()) << text;
        }
        taken += detail::plainDigitsInstant(text).has_value() ? 1 : 0;
    }
    // More than 1000 accepted strings out of 4000 shows that the random inputs actually exercise
    // the fast parser.
    EXPECT_GT(taken, 1000);
}

TEST(RumlogQSOArchive, FieldRulesOfTheFullArchive) {
    const ADIFRecord base{
        {"CALL", "N0CALL"}, {"QSO_DATE", "20241105"}, {"TIME_ON", "0905"}, {"BAND", "40m"}, {"MODE", "CW"}};
    struct Case {
        std::vector<std::pair<std::string, std::string>> extra;
        const char* key;
        json expected;
    };
    // ROWID defaults to 1 when it is missing, not a number or past the 64-bit range, and a leading
    // plus is allowed. DXCC defaults to 0 and may be negative. An APP_RUMLOG_DXCC or
    // APP_RUMLOG_POWER value wins even when empty. LoTW flags are case-sensitive. FREQ `7.0301234`
    // gives `7030.123`, so three decimals are kept. A comma counts as a decimal point, and NOTES
    // stands in when there is no COMMENT.
    const Case cases[] = {
        {{}, "cnt", S("")},
        {{}, "rowid", I(1)},
        {{{"APP_RUMLOG_ROWID", "abc"}}, "rowid", I(1)},
        {{{"APP_RUMLOG_ROWID", "99999999999999999999"}}, "rowid", I(1)},
        {{{"APP_RUMLOG_ROWID", "+7"}}, "rowid", I(7)},
        {{}, "adif", I(0)},
        {{{"DXCC", "x1"}}, "adif", I(0)},
        {{{"DXCC", "-3"}}, "adif", I(-3)},
        {{}, "colorCode", I(0)},
        {{}, "dxcc", S("")},
        {{{"PFX", "DL"}}, "dxcc", S("DL")},
        {{{"APP_RUMLOG_DXCC", ""}, {"PFX", "DL"}}, "dxcc", S("")},
        {{{"APP_RUMLOG_POWER", "5"}, {"TX_PWR", "100"}}, "power", S("5")},
        {{{"APP_RUMLOG_POWER", ""}, {"TX_PWR", "100"}}, "power", S("")},
        {{{"APP_RUMLOG_LOTWQSL", "V"}, {"LOTW_QSL_SENT", "Y"}}, "lotwqsl", S("V")},
        {{{"LOTW_QSL_RCVD", "Y"}}, "lotwqsl", S("R")},
        {{{"LOTW_QSL_SENT", "y"}}, "lotwqsl", S("")},
        {{{"APP_RUMLOG_EQSL", "E"}}, "eqsl", S("E")},
        {{{"CLUBLOG_QSO_UPLOAD_STATUS", "N"}}, "clublog", S("")},
        {{{"CONT", "na"}}, "cnt", S("Na")},
        {{}, "dateString", S("5/11/2024")},
        {{}, "timeString", S("0905")},
        {{}, "sqlDateTime", S("2024-11-05 09:05:00")},
        {{}, "qrg", R(0.0)},
        {{}, "qrgString", S("0.0")},
        {{{"FREQ", "7.0301234"}}, "qrgString", S("7030.123")},
        {{{"FREQ", "14,074"}}, "qrgString", S("14074.0")},
        {{{"FREQ", "10368.1"}}, "qrg", R(10368100.0)},
        {{{"NOTES", "only notes"}}, "note", S("only notes")},
    };
    for (const auto& c : cases) {
        ADIFRecord record = base;
        for (const auto& [field, value] : c.extra)
            record.fields.set(field, value);
        SCOPED_TRACE(std::string(c.key) + " with " + record.adifDocument());
        std::optional<std::string> archive = RumlogQSOArchive::make(record, false);
        ASSERT_TRUE(archive);
        EXPECT_EQ(ourView(*archive)[c.key], c.expected);
    }
}

TEST(RumlogQSOArchive, DeletionArchiveKeepsOnlyTheIdentity) {
    ADIFRecord record{{"CALL", "N0CALL"}, {"QSO_DATE", "20240305"},  {"TIME_ON", "1430"},
                      {"BAND", "20m"},    {"MODE", "FT8"},           {"NAME", "Jo"},
                      {"DXCC", "291"},    {"APP_RUMLOG_ROWID", "9"}, {"FREQ", "14.074"}};
    // The deletion archive still carries the ADIF number and the parsed instant, while name, note,
    // rowid, colour code and frequency are emptied.
    json view = ourView(*RumlogQSOArchive::make(record, true));
    EXPECT_EQ(view["name"], S(""));
    EXPECT_EQ(view["note"], Nil());
    EXPECT_EQ(view["rowid"], I(0));
    EXPECT_EQ(view["colorCode"], I(0));
    EXPECT_EQ(view["qrg"], R(0.0));
    EXPECT_EQ(view["adif"], I(291));
    EXPECT_EQ(view["dateTime"], D(knownInstant));
}

TEST(RumlogPeerWire, EnvelopeEscapesTheStationNameOnly) {
    // The archive bytes include a NUL and a byte above 0x7F, which checks that the payload is
    // Base64-encoded as raw bytes.
    const std::string archive("\x00\xFF\x10zz", 5);
    EXPECT_EQ(
        RumlogPeerWire::message("QsoLogged", archive, "A&B<C>\"'"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RUMlogNG>\n    <AppVersion>Drelmo-xTolvan "
        "0.3.0</AppVersion>\n    <StationName>A&amp;B&lt;C&gt;&quot;&apos;</StationName>\n    <QsoLogged>\n  "
        "      <QSO_Data>AP8Qeno=</QSO_Data>\n    </QsoLogged>\n</RUMlogNG>B0UnDary_73");
}

TEST(RumlogPeerWire, JoinedMessagesSplitAtTheMarkerAndCarryTheArchives) {
    std::string deletion = *RumlogQSOArchive::make(knownRecord, true);
    std::string logged = *RumlogQSOArchive::make(knownRecord, false);
    std::string stream = RumlogPeerWire::message("QsoDeleted", deletion, "Wavelog Tolvan") +
                         RumlogPeerWire::message("QsoLogged", logged, "Wavelog Tolvan");
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits the stream at each marker. `start` advances past the marker, so it ends at the
    // stream's length only if the stream ends with a marker.
    for (std::size_t at; (at = stream.find(RumlogPeerWire::boundaryMarker, start)) != std::string::npos;) {
        pieces.push_back(stream.substr(start, at - start));
        start = at + RumlogPeerWire::boundaryMarker.size();
    }
    EXPECT_EQ(start, stream.size()) << "nothing follows the last marker";
    ASSERT_EQ(pieces.size(), 2u);
    const std::pair<const char*, const std::string*> expected[] = {{"QsoDeleted", &deletion},
                                                                   {"QsoLogged", &logged}};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& piece = pieces[i];
        EXPECT_TRUE(piece.ends_with("</RUMlogNG>"));
        const std::string kind = expected[i].first;
        EXPECT_NE(piece.find("<" + kind + ">"), std::string::npos);
        // 10 is the length of `<QSO_Data>`, so `from` points at the first Base64 character.
        auto from = piece.find("<QSO_Data>") + 10;
        auto to = piece.find("</QSO_Data>");
        EXPECT_EQ(base64::decoded(piece.substr(from, to - from)), *expected[i].second);
    }
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    // Inputs of zero to four bytes cover every padding case, and the three raw bytes cover NUL and
    // high values.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("foob"), std::string("\x00\xFE\xFF", 3)})
        EXPECT_EQ(base64::decoded(base64::encoded(bytes)), bytes);
    EXPECT_EQ(base64::encoded("foobar"), "Zm9vYmFy");
    // Rejected forms are a length that is not a multiple of four, a character outside the
    // alphabet, too much padding, padding at the start and a trailing newline.
    for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "=m9v", "Zm9vYmFy\n"})
        EXPECT_FALSE(base64::decoded(bad)) << bad;
}
