/*
 * Exercises decoding of the server's replies: single contacts, contact and ADIF export pages with
 * their paging block, station lists, error objects, import summaries and ADIF validation results.
 * contactJSON builds a valid contact and splices in extra members, and decodingErrorOf returns the
 * decoder's error message or empty text, so each case reads as one member making decoding fail or
 * pass. The tests separate flexible fields, which take a string or an exact number and keep it as
 * text, from strict fields, whose wrong type fails the whole record, page or envelope. The fast
 * page reader is checked against the general decoder on the same text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Json.hpp"
#include "Wavelog/WavelogQSOPageReader.hpp"
#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {
namespace {

// A contact as Wavelog sends it; `extra` adds or overrides members (a later
// duplicate key wins in the parser).
json::Json contactJSON(const std::string& extra = {}) {
    // Every required key is present, so any failure comes from the spliced member; the raw text
    // leaves the object open so extra members can follow a comma before the closing brace is
    // added.
    std::string text = R"({"id": 41, "station_id": 7, "call": "DL1ABC", "band": "20m", "mode": "FT8",
        "qso_date": "2024-01-05 09:30:15", "COL_PRIMARY_KEY": 41, "lotw_qsl_sent": "N")";
    // With no extra members no comma is added, since a dangling comma would make the text invalid
    // JSON.
    if (!extra.empty())
        text += ", " + extra;
    return json::parse(text + "}");
}

// Only a json::DecodingError is caught and its message returned; empty text means the value
// decoded, and any other exception escapes and fails the test.
std::string decodingErrorOf(const json::Json& value) {
    try {
        WavelogQSO::fromJSON(value);
    } catch (const json::DecodingError& error) {
        return error.what();
    }
    return {};
}

TEST(WavelogQSO, FlexibleFieldsHoldStringsAndExactNumbersAsText) {
    struct Case {
        const char* json; // the value of "freq", or nullptr for a missing key
        std::optional<std::string> expected;
    };
    // Strings are kept exactly, spaces and units included, while numbers are rewritten in plain
    // decimal: 14074000.0 loses its zero fraction and 2e3 becomes 2000. Up to 38 significant
    // digits survive, whether all before the point or split 19 and 19 around it.
    const Case cases[] = {
        {R"("14074000")", "14074000"},
        {"14074000", "14074000"},
        {"14074000.0", "14074000"},
        {"14.074", "14.074"},
        {"1.50", "1.5"},
        {"2e3", "2000"},
        {"-0.50", "-0.5"},
        {"1.25E-2", "0.0125"},
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
        {"1234567890123456789.0123456789012345678", "1234567890123456789.0123456789012345678"},
        {R"("")", ""},
        {R"(" 14.074 MHz")", " 14.074 MHz"},
        {"null", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each value is spliced in as the freq member; the nullptr case adds nothing, so the key
        // is missing.
        const auto qso = WavelogQSO::fromJSON(contactJSON(c.json ? std::string(R"("freq": )") + c.json : ""));
        EXPECT_EQ(qso.frequency, c.expected) << (c.json ? c.json : "(missing)");
    }

    // The same reading for every flexible key.
    const auto qso = WavelogQSO::fromJSON(
        contactJSON(R"("freq_rx": 7.0740, "tx_pwr": 100, "cqz": 14, "ituz": "28", "rst_sent": "59")"));
    // Trailing zeros are dropped here too, so 7.0740 reads as 7.074, and a zone sent as text stays
    // text.
    EXPECT_EQ(qso.receiveFrequency, "7.074");
    EXPECT_EQ(qso.power, "100");
    EXPECT_EQ(qso.cqZone, "14");
    EXPECT_EQ(qso.ituZone, "28");
}

TEST(WavelogQSO, FlexibleFieldsRejectOtherJSONTypes) {
    // Booleans, arrays and objects fail for each flexible key, and the message names both the
    // accepted types and the key.
    for (const char* key : {"freq", "freq_rx", "tx_pwr", "cqz", "ituz"}) {
        for (const char* value : {"true", "false", "[14]", R"({"v": 14})"}) {
            const std::string error = decodingErrorOf(contactJSON("\"" + std::string(key) + "\": " + value));
            EXPECT_NE(error.find("Expected a JSON string or number."), std::string::npos) << key << value;
            EXPECT_NE(error.find(key), std::string::npos) << error;
        }
    }
    // More digits than an exact decimal holds fail rather than come out rounded.
    EXPECT_FALSE(decodingErrorOf(contactJSON(R"("freq": 1234567890123456789012345678901234567.89)")).empty());
}

TEST(WavelogQSO, StrictFieldsFailTheWholeRecord) {
    // Strict fields accept only their own JSON type: optional texts need a string or null, and
    // integer fields need a JSON number with no fraction.
    const char* failing[] = {
        R"("rst_sent": 59)",    // optional texts must be strings
        R"("name": false)",     //
        R"("id": "41")",        // numeric strings are not integers
        R"("id": 4.5)",         //
        R"("id": null)",        //
        R"("station_id": "7")", //
        R"("call": null)",      //
        R"("qso_date": 20240105)",
    };
    for (const char* member : failing)
        EXPECT_FALSE(decodingErrorOf(contactJSON(member)).empty()) << member;

    // The missing-key message is matched exactly, so its wording is part of the decoder's
    // contract.
    EXPECT_EQ(decodingErrorOf(json::parse(R"({"id": 1, "call": "K1A", "band": "20m", "mode": "CW"})")),
              "The key \"qso_date\" is missing.");

    // Null leaves an optional strict field unset, and 41.0 counts as an integer because it has no
    // fractional part, unlike 4.5.
    const auto qso = WavelogQSO::fromJSON(contactJSON(R"("station_id": null, "id": 41.0, "name": null)"));
    EXPECT_EQ(qso.id, 41);
    EXPECT_EQ(qso.stationID, std::nullopt);
    EXPECT_EQ(qso.name, std::nullopt);
}

// A key that no field reads is ignored whatever number it holds, in the
// general decoder and in the fast page reader alike; a flexible field keeps
// its own limit.
TEST(WavelogQSO, IgnoredKeysMayHoldNumbersBeyondADouble) {
    // Keys that no field reads are skipped even when their numbers overflow a double, inside an
    // array or not.
    const auto qso = WavelogQSO::fromJSON(contactJSON(R"("zzz": 1e400, "dxcc": [-1e999], "freq": 14074000)"));
    EXPECT_EQ(qso.call, "DL1ABC");
    EXPECT_EQ(qso.frequency, "14074000");

    // A flexible field does read its number, so 1e400 fails, naming the 38-digit limit and the
    // key.
    const std::string error = decodingErrorOf(contactJSON(R"("freq": 1e400)"));
    EXPECT_NE(error.find("38 significant digits"), std::string::npos) << error;
    EXPECT_NE(error.find("freq"), std::string::npos) << error;

    // The page's contact holds an ignored key with a small number, and its paging block holds one
    // with 1e400.
    const std::string page = R"({"data": [)" + contactJSON(R"("zzz": 14)").dump() +
                             R"(], "meta": {"page": 1, "per_page": 100, "count": 1, "total": 1,
        "total_pages": 1, "has_more": false, "zzz": 1e400}})";
    // The second text replaces the 14 of the first "14}" with 1E+999, so the contact's ignored key
    // overflows a double as well.
    for (const std::string& text : {page, std::string(page).replace(page.find("14}"), 2, "1E+999")}) {
        const auto general = WavelogQSOPage::fromJSON(json::parse(text));
        ASSERT_EQ(general.data.size(), 1u) << text;
        // The fast reader must give a page equal to the general decoder's for both texts.
        EXPECT_EQ(WavelogQSOPageReader::read(text), general) << text;
    }
}

TEST(WavelogQSO, EncodesWavelogKeysWithFlexibleFieldsAsStrings) {
    // Flexible fields are written back as strings, so the numbers 14074000 and 14 return as
    // "14074000" and "14"; COL_PRIMARY_KEY and lotw_qsl_sent from the input do not appear in the
    // encoding, and unset fields such as name are left out.
    const auto qso = WavelogQSO::fromJSON(contactJSON(
        R"("submode": "FT4", "freq": 14074000, "cqz": 14, "cnty": "Wien", "qsl_via": "M0XYZ", "wwff_ref": "OEFF-0001")"));
    const json::Json encoded = qso.toJSON();
    EXPECT_EQ(encoded,
              json::parse(R"({"id": 41, "station_id": 7, "call": "DL1ABC", "band": "20m", "mode": "FT8",
        "submode": "FT4", "freq": "14074000", "qso_date": "2024-01-05 09:30:15", "cnty": "Wien",
        "qsl_via": "M0XYZ", "cqz": "14", "wwff_ref": "OEFF-0001"})"));
    // Decoding the encoding gives back an equal contact, so nothing the type keeps is lost on the
    // way.
    EXPECT_EQ(WavelogQSO::fromJSON(encoded), qso);
}

TEST(WavelogPages, ContactPageFailsAsAWholeAndReadsItsPagingBlock) {
    const std::string meta =
        R"("meta": {"page": 2, "per_page": 100, "count": 1, "total": 101, "total_pages": 2,
        "has_more": false})";
    const auto page =
        WavelogQSOPage::fromJSON(json::parse(R"({"data": [)" + contactJSON().dump() + "], " + meta + "}"));
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0].call, "DL1ABC");
    // The paging block compares positionally, its six values in the order the JSON lists them.
    EXPECT_EQ(page.meta, (WavelogListMeta{2, 100, 1, 101, 2, false}));

    // One contact without a date fails the page.
    EXPECT_THROW(WavelogQSOPage::fromJSON(json::parse(R"({"data": [)" + contactJSON().dump() +
                                                      R"(, {"id": 2, "call": "K1A", "band": "20m",
                     "mode": "CW"}], )" + meta + "}")),
                 json::DecodingError);
    // A paging block without has_more, or with has_more as a number, fails.
    EXPECT_THROW(WavelogQSOPage::fromJSON(json::parse(R"({"data": [], "meta": {"page": 1, "per_page": 100,
                     "count": 0, "total": 0, "total_pages": 0}})")),
                 json::DecodingError);
    // has_more must be a JSON boolean: 0 fails rather than being read as false.
    EXPECT_THROW(WavelogListMeta::fromJSON(json::parse(R"({"page": 1, "per_page": 100, "count": 0, "total": 0,
                     "total_pages": 0, "has_more": 0})")),
                 json::DecodingError);
}

// exported is a required integer; adif reads as empty text when missing or null, and lastfetchedid
// as unset.
TEST(WavelogPages, ExportPageReadsAMissingOrNullADIFAsEmpty) {
    const std::string meta = R"("meta": {"page": 1, "per_page": 50, "count": 0, "total": 0, "total_pages": 1,
        "has_more": false})";
    // Each case wraps one data object with the same paging block.
    auto pageWith = [&](const std::string& data) {
        return WavelogADIFPage::fromJSON(json::parse(R"({"data": )" + data + ", " + meta + "}"));
    };
    EXPECT_EQ(pageWith(R"({"exported": 2, "lastfetchedid": 99, "adif": "<EOH>\n"})").data,
              (WavelogADIFData{2, 99, "<EOH>\n"}));
    EXPECT_EQ(pageWith(R"({"exported": 0})").data, (WavelogADIFData{0, std::nullopt, ""}));
    EXPECT_EQ(pageWith(R"({"exported": 0, "adif": null, "lastfetchedid": null})").data,
              (WavelogADIFData{0, std::nullopt, ""}));
    // adif as a number, exported missing, and exported as a string each fail the page.
    EXPECT_THROW(pageWith(R"({"exported": 0, "adif": 5})"), json::DecodingError);
    EXPECT_THROW(pageWith(R"({"adif": ""})"), json::DecodingError);
    EXPECT_THROW(pageWith(R"({"exported": "2", "adif": ""})"), json::DecodingError);
}

TEST(WavelogEnvelope, ReadsValueAndErrorObject) {
    using Stations = WavelogEnvelope<std::vector<WavelogStation>>;
    // Unknown members such as extra are ignored, uuid null reads as unset, and the missing
    // gridsquare, city and country come out as the three default values in the expected station.
    const auto stations = Stations::fromJSON(json::parse(R"({"data": [
        {"id": 7, "uuid": null, "name": "Home", "callsign": "DL1ABC", "active": true, "extra": [1]},
        {"id": 8, "uuid": "u-8", "name": "Portable", "callsign": "DL1ABC/P", "gridsquare": "JN58",
         "city": "Wien", "country": "Austria", "active": false}]})"));
    ASSERT_TRUE(stations.data.has_value());
    ASSERT_EQ(stations.data->size(), 2u);
    EXPECT_EQ((*stations.data)[0], (WavelogStation{7, std::nullopt, "Home", "DL1ABC", {}, {}, {}, true}));
    EXPECT_EQ((*stations.data)[1].uuid, "u-8");
    EXPECT_EQ(stations.error, std::nullopt);

    // One station whose active flag is a number fails the whole list.
    for (const char* active : {"1", "0", R"("1")"}) {
        // active must be a JSON boolean; 1, 0 and "1" each fail the whole list even though the
        // first station is valid.
        EXPECT_THROW(
            Stations::fromJSON(json::parse(R"({"data": [{"id": 7, "name": "Home", "callsign": "DL1ABC",
                         "active": true}, {"id": 8, "name": "P", "callsign": "DL1ABC", "active": )" +
                                           std::string(active) + "}]}")),
            json::DecodingError)
            << active;
    }
    // A station id given as text fails the list as well.
    EXPECT_THROW(Stations::fromJSON(json::parse(R"({"data": [{"id": "7", "name": "Home", "callsign": "DL1ABC",
                     "active": true}]})")),
                 json::DecodingError);

    // data null with no error object gives neither value nor error, and is not a failure.
    const auto empty = WavelogEnvelope<WavelogQSO>::fromJSON(json::parse(R"({"data": null})"));
    EXPECT_EQ(empty.data, std::nullopt);
    EXPECT_EQ(empty.error, std::nullopt);

    const auto refused = WavelogEnvelope<WavelogQSO>::fromJSON(
        json::parse(R"({"data": null, "error": {"code": "not_found", "message": "No such QSO"}})"));
    // An error object carries code and message as strings.
    EXPECT_EQ(refused.error, (WavelogAPIError{"not_found", "No such QSO"}));
    // A numeric code, or a message given as an array, fails the envelope.
    EXPECT_THROW(WavelogEnvelope<WavelogQSO>::fromJSON(json::parse(R"({"error": {"code": 404}})")),
                 json::DecodingError);
    EXPECT_THROW(WavelogEnvelope<WavelogQSO>::fromJSON(json::parse(R"({"error": {"message": ["x"]}})")),
                 json::DecodingError);
    // A contact value without its call fails the envelope.
    EXPECT_THROW(
        WavelogEnvelope<WavelogQSO>::fromJSON(json::parse(
            R"({"data": {"id": 1, "band": "20m", "mode": "CW", "qso_date": "2024-01-05 09:30:15"}})")),
        json::DecodingError);
}

TEST(WavelogEnvelope, ReadsImportSummaryAndValidation) {
    // messages is required and must be an array of strings: a number in it, or its absence, fails
    // the summary.
    const auto summary = WavelogEnvelope<WavelogImportSummary>::fromJSON(json::parse(
        R"({"data": {"parsed": 1, "imported": 0, "skipped": 1, "messages": ["Duplicate QSO"]}})"));
    EXPECT_EQ(summary.data, (WavelogImportSummary{1, 0, 1, {"Duplicate QSO"}}));
    EXPECT_THROW(WavelogImportSummary::fromJSON(
                     json::parse(R"({"parsed": 1, "imported": 0, "skipped": 1, "messages": [3]})")),
                 json::DecodingError);
    EXPECT_THROW(WavelogImportSummary::fromJSON(json::parse(R"({"parsed": 1, "imported": 0, "skipped": 1})")),
                 json::DecodingError);

    // dryrun must be a JSON boolean, so 1 fails.
    EXPECT_EQ(WavelogADIFValidation::fromJSON(json::parse(R"({"dryrun": true, "parsed": 3})")),
              (WavelogADIFValidation{true, 3}));
    EXPECT_THROW(WavelogADIFValidation::fromJSON(json::parse(R"({"dryrun": 1, "parsed": 3})")),
                 json::DecodingError);
}

} // namespace
} // namespace tolvan
