/*
 * Pins down the isodate helpers: `format` writes a UTC time point as whole seconds with a trailing
 * Z, and `parse` accepts exactly that shape plus ±HH:MM offsets, returning nullopt for anything
 * else. `fromJSON` reads such a string from a JSON value and throws a json::DecodingError that
 * names the key.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"

namespace tolvan {
namespace {

using namespace std::chrono;

TEST(IsoDate, FormatsUTCWholeSecondsAndDropsTheFraction) {
    // The 987 ms are truncated, not rounded, so 09:30:15.987 still formats as 09:30:15.
    const auto time = sys_days{2024y / January / 5} + 9h + 30min + 15s + 987ms;
    EXPECT_EQ(isodate::format(time), "2024-01-05T09:30:15Z");
    // Before 1970 the fraction must still fall away towards the past.
    EXPECT_EQ(isodate::format(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59Z");
    EXPECT_EQ(isodate::format(sys_days{1970y / January / 1}), "1970-01-01T00:00:00Z");
}

TEST(IsoDate, ParsesWhatItFormatsAndZoneOffsets) {
    const auto time = sys_days{2024y / February / 29} + 23h + 5min + 1s;
    EXPECT_EQ(isodate::parse(isodate::format(time)), time);
    // An offset is subtracted to reach UTC: 00:35:01 on 1 March minus 1 h 30 min lands on 23:05:01
    // of the 29 February leap day, and -03:00 adds three hours to 20:05:01.
    EXPECT_EQ(isodate::parse("2024-03-01T00:35:01+01:30"), time);
    EXPECT_EQ(isodate::parse("2024-02-29T20:05:01-03:00"), time);
}

TEST(IsoDate, RejectsOtherForms) {
    // Each string misses the one accepted shape in one way: no zone, a fraction, a blank or
    // lowercase separators, padding blanks, an impossible date or time (2023 has no 29 February,
    // hour 24, minute 60), an offset without a colon, an unpadded month, a sign, or the year 1234.
    for (const char* text :
         {"", "2024-01-05", "2024-01-05T09:30:15", "2024-01-05T09:30:15.250Z", "2024-01-05 09:30:15Z",
          "2024-01-05t09:30:15z", "2024-01-05T09:30:15Z ", " 2024-01-05T09:30:15Z", "2023-02-29T09:30:15Z",
          "2024-13-05T09:30:15Z", "2024-01-05T24:00:00Z", "2024-01-05T09:60:15Z", "2024-01-05T09:30:15+0100",
          "2024-1-05T09:30:15Z", "+2024-01-05T09:30:15Z", "1234-01-05T09:30:15Z"}) {
        EXPECT_FALSE(isodate::parse(text).has_value()) << text;
    }
}

TEST(IsoDate, JSONReadingNamesTheKey) {
    // Sixty seconds after the epoch is 00:01:00 on 1 January 1970.
    EXPECT_EQ(isodate::fromJSON(json::Json("1970-01-01T00:01:00Z"), "lastRunAt"),
              system_clock::time_point{60s});
    // Both a well-formed JSON string of the wrong shape and a number must fail, and the error must
    // contain the key so the caller can tell which field broke.
    for (const auto& bad : {json::Json("2024-01-05"), json::Json(5)}) {
        try {
            isodate::fromJSON(bad, "lastRunAt");
            FAIL() << bad.dump();
        } catch (const json::DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("lastRunAt"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace tolvan
