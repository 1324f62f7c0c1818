/*
 * Checks the JSON bodies sent to the server: WavelogQSOCreate with its five required keys,
 * WavelogQSOUpdate which writes only the fields that were set, and the create and ADIF import
 * bodies that add a station profile id and an import type. Most cases decode the encoding again
 * and expect an equal value, so writer and reader must change together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Json.hpp"
#include "Wavelog/WavelogRequests.hpp"

namespace tolvan {
namespace {

TEST(WavelogQSOCreate, OwnJSONRoundTripsAndRequiresTheFiveKeys) {
    // Arguments are call, band, mode, date and time, the five keys decoding needs.
    WavelogQSOCreate qso("DL1ABC", "20m", "FT8", "2024-01-31", "1230");
    qso.frequency = 14074000;
    qso.receiveFrequency = 14074100;
    qso.sotaReference = "OE/WI-001";
    const json::Json encoded = qso.toJSON();
    // Frequency is written as a JSON integer in hertz, unlike the text form read from replies.
    EXPECT_TRUE(encoded.at("freq").is_number_integer());
    // Five required keys plus freq, freq_rx and the SOTA reference make eight; unset optionals are
    // left out.
    EXPECT_EQ(encoded.size(), 8u);
    EXPECT_EQ(WavelogQSOCreate::fromJSON(encoded), qso);

    json::Json missing = encoded;
    missing.erase("time_on");
    EXPECT_THROW(WavelogQSOCreate::fromJSON(missing), json::DecodingError);
}

TEST(WavelogQSOUpdate, EncodesExactlyTheFieldsSet) {
    EXPECT_EQ(json::writeCompact(WavelogQSOUpdate{}.toJSON()), "{}");

    WavelogQSOUpdate update;
    // Empty text counts as set and is written, unlike a field never set.
    update.comment = "";
    update.frequency = 14074000;
    const json::Json encoded = update.toJSON();
    EXPECT_EQ(json::writeCompact(encoded), R"({"comment":"","freq":14074000})");
    EXPECT_EQ(WavelogQSOUpdate::fromJSON(encoded), update);

    const auto read = WavelogQSOUpdate::fromJSON(
        json::parse(R"({"cnty": "Essex", "qso_date": "2024-01-05", "time_on": "093015", "wwff_ref": null})"));
    EXPECT_EQ(read.county, "Essex");
    EXPECT_EQ(read.qsoDate, "2024-01-05");
    EXPECT_EQ(read.timeOn, "093015");
    EXPECT_EQ(read.wwffReference, std::nullopt);
    // In an update freq must be a number: text fails here, though the contact reader accepts it.
    EXPECT_THROW(WavelogQSOUpdate::fromJSON(json::parse(R"({"freq": "14074000"})")), json::DecodingError);
}

TEST(WavelogQSOUpdate, AnEmptiedPowerIsSentAsNullAndOtherEmptiedFieldsAsEmptyText) {
    WavelogQSOUpdate update;
    // An emptied power is written as null, while the emptied zone and name are written as empty
    // text.
    update.power = "";
    update.cqZone = "";
    update.name = "";
    const json::Json encoded = update.toJSON();
    EXPECT_EQ(json::writeCompact(encoded), R"({"cqz":"","name":"","tx_pwr":null})");
    EXPECT_EQ(WavelogQSOUpdate::fromJSON(encoded), update);

    update.power = "100";
    EXPECT_EQ(update.toJSON().at("tx_pwr"), "100");
    EXPECT_FALSE(WavelogQSOUpdate{}.toJSON().contains("tx_pwr"));
}

TEST(WavelogBodies, CreateBodyIsFlatAndImportBodyMarksDryRuns) {
    auto qso = WavelogQSOCreate("K1A", "40m", "CW", "2024-01-01", "0000");
    qso.frequency = 7030000;
    qso.name = "Al";
    // The contact's keys sit beside station_profile_id and import_type "json" in one flat object.
    EXPECT_EQ((WavelogCreateBody{7, qso}.toJSON()),
              json::parse(R"({"station_profile_id": 7, "import_type": "json",
        "call": "K1A", "band": "40m", "mode": "CW", "qso_date": "2024-01-01", "time_on": "0000",
        "freq": 7030000, "name": "Al"})"));

    // With dryrun unset the key is left out; once set, it is written as true.
    WavelogADIFImportBody body{7, "adif", "<ADIF_VER:5>3.1.7<EOH>\r\n", std::nullopt};
    EXPECT_EQ(body.toJSON(), json::parse(R"({"station_profile_id": 7, "import_type": "adif",
        "adif": "<ADIF_VER:5>3.1.7<EOH>\r\n"})"));
    body.dryrun = true;
    EXPECT_EQ(body.toJSON().at("dryrun"), true);
}

} // namespace
} // namespace tolvan
