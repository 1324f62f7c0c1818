/*
 * Checks how WavelogQSOCreate::fromADIF turns one ADIF record into a create request: which fields
 * it requires, how the eight-character date gets dashes, and how FREQ in megahertz becomes whole
 * hertz. ft8Record gives a complete record and with() sets or erases one field on a copy, so each
 * case varies a single field against that baseline. A missing or malformed required field makes
 * fromADIF return an empty optional, while an unreadable frequency only leaves the frequency unset
 * and keeps the request.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Contact/ADIF.hpp"
#include "Platform/Json.hpp"
#include "Wavelog/WavelogRequests.hpp"

namespace tolvan {
namespace {

// A valid baseline: besides the five required fields it carries FREQ, plus SUBMODE and QTH, which
// the conversion is expected to ignore.
ADIFRecord ft8Record() {
    return ADIFRecord{{"CALL", "DL1ABC"},       {"BAND", "20M"},     {"MODE", "FT8"},    {"SUBMODE", "FT4"},
                      {"QSO_DATE", "20240131"}, {"TIME_ON", "1230"}, {"FREQ", "14.074"}, {"QTH", "Wien"}};
}

// The record is taken by value, so each call returns a changed copy and the baseline stays intact;
// an empty optional erases the field, which is not the same as setting it to empty text.
ADIFRecord with(ADIFRecord record, const std::string& name, std::optional<std::string> value) {
    if (value)
        record.fields.set(name, *value);
    else
        record.fields.erase(name);
    return record;
}

TEST(WavelogQSOCreate, FromADIFTakesTheIdentityAndTheReportFields) {
    const auto qso = WavelogQSOCreate::fromADIF(ft8Record());
    ASSERT_TRUE(qso.has_value());
    // The band comes out lower-cased, the date gains dashes and the time is kept as given; FREQ
    // 14.074 MHz times 1,000,000 gives 14074000 Hz.
    WavelogQSOCreate expected("DL1ABC", "20m", "FT8", "2024-01-31", "1230");
    expected.frequency = 14074000;
    EXPECT_EQ(*qso, expected); // SUBMODE and QTH are not carried

    // Lower-case field names are accepted too, and a six-digit time passes through.
    const auto reports = WavelogQSOCreate::fromADIF(ADIFRecord{{"call", "K1A"},
                                                               {"band", "40m"},
                                                               {"mode", "CW"},
                                                               {"qso_date", "20240101"},
                                                               {"time_on", "000000"},
                                                               {"rst_sent", ""},
                                                               {"rst_rcvd", "599"},
                                                               {"gridsquare", "FN42"},
                                                               {"name", "Al"},
                                                               {"comment", "tnx"},
                                                               {"notes", "n"},
                                                               {"cnty", "MA,Essex"}});
    ASSERT_TRUE(reports.has_value());
    EXPECT_EQ(reports->rstSent, ""); // present but empty is carried as empty
    EXPECT_EQ(reports->rstReceived, "599");
    EXPECT_EQ(reports->gridSquare, "FN42");
    EXPECT_EQ(reports->name, "Al");
    EXPECT_EQ(reports->comment, "tnx");
    EXPECT_EQ(reports->notes, "n");
    // County is not taken over from the record, and with no FREQ the frequency stays unset.
    EXPECT_EQ(reports->county, std::nullopt);
    EXPECT_EQ(reports->frequency, std::nullopt);
    // The empty report is still written as a key holding empty text rather than left out.
    EXPECT_EQ(reports->toJSON().at("rst_sent"), "");
}

TEST(WavelogQSOCreate, FromADIFNeedsCallBandModeEightCharacterDateAndTime) {
    // For each required field both absence and empty text reject the record, and the date must be
    // exactly eight characters long.
    const std::pair<const char*, std::optional<std::string>> rejected[] = {
        {"CALL", std::nullopt},
        {"CALL", ""},
        {"BAND", std::nullopt},
        {"BAND", ""},
        {"MODE", std::nullopt},
        {"MODE", ""},
        {"QSO_DATE", std::nullopt},
        {"QSO_DATE", "2024013"},
        {"QSO_DATE", "202401310"},
        {"QSO_DATE", ""},
        {"TIME_ON", std::nullopt},
        {"TIME_ON", ""},
        // Eight bytes but seven characters.
        {"QSO_DATE", "202401\xC3\xA9"},
    };
    // value_or labels the absent cases in the failure message.
    for (const auto& [name, value] : rejected)
        EXPECT_FALSE(WavelogQSOCreate::fromADIF(with(ft8Record(), name, value)).has_value())
            << name << "=" << value.value_or("(absent)");

    // Eight characters that are not digits are taken as they stand.
    const auto odd = WavelogQSOCreate::fromADIF(with(ft8Record(), "QSO_DATE",
                                                     "2024\xC3\xA9"
                                                     "1x1"));
    ASSERT_TRUE(odd.has_value());
    // Dashes go after the fourth and sixth characters, counted as characters rather than bytes,
    // and no digit check is made.
    EXPECT_EQ(odd->qsoDate, "2024-\xC3\xA9"
                            "1-x1");

    // CR LF is one character in ASCII text as in any other.
    for (const auto& [date, dashed] : std::vector<std::pair<std::string, std::string>>{
             {"2024\r\n013", "2024-\r\n0-13"}, {"2024\r\n01\xC3\xA9", "2024-\r\n0-1\xC3\xA9"}}) {
        // CR LF counts as one character, so each text has eight characters and splits after its
        // fourth and sixth, leaving the CR LF pair and a zero in the middle piece.
        const auto create = WavelogQSOCreate::fromADIF(with(ft8Record(), "QSO_DATE", date));
        ASSERT_TRUE(create.has_value()) << date;
        EXPECT_EQ(create->qsoDate, dashed);
    }
    // Here the CR LF pair plus eight digits make nine characters, so the date is rejected.
    EXPECT_FALSE(WavelogQSOCreate::fromADIF(with(ft8Record(), "QSO_DATE", "2024\r\n0131")).has_value());
}

TEST(WavelogQSOCreate, FromADIFFrequencyInHertz) {
    // Frequencies round to the nearest hertz with halves away from zero: 0.0000025 MHz is 2.5 Hz
    // and becomes 3. Text that is not a bare number, with a comma, surrounding spaces or a unit,
    // leaves the frequency unset.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"14.074", 14074000},
        {"0.0000025", 3}, // halves away from zero
        {"-0.0000025", -3},
        {"1.4074E1", 14074000},
        {"+7.0745", 7074500},
        {"14", 14000000},
        {"14,074", std::nullopt},
        {" 14.074", std::nullopt},
        {"14.074 ", std::nullopt},
        {"14.074MHz", std::nullopt},
        {"", std::nullopt},
        // Not finite, or beyond 64 bits once in hertz: left out, never wrapped.
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e300", std::nullopt},
        {"9223372036854.775808", std::nullopt},
        {"-9300000000000", std::nullopt},
    };
    // 9223372036854.775808 MHz is 2^63 Hz, one past the largest 64-bit value, and -9300000000000
    // MHz is below the smallest, so both come out unset; in every case the request itself is kept.
    for (const auto& [freq, hertz] : cases) {
        const auto qso = WavelogQSOCreate::fromADIF(with(ft8Record(), "FREQ", freq));
        ASSERT_TRUE(qso.has_value()) << freq;
        EXPECT_EQ(qso->frequency, hertz) << freq;
    }
    // Without FREQ the frequency is unset as well.
    EXPECT_EQ(WavelogQSOCreate::fromADIF(with(ft8Record(), "FREQ", std::nullopt))->frequency, std::nullopt);
}

} // namespace
} // namespace tolvan
