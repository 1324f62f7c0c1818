/*
 * Builds a header and then recordCount ADIF records in one string; the values come from small
 * fixed tables, picked by a generator with a fixed seed. appendField writes each field with a
 * length from characterCount, and Random supplies every draw. wavelogADIFExport makes its draws in
 * a fixed order for each record, and that order is part of the output: adding, removing or moving
 * a draw changes every later value. Call, date and minute come from the record index; the rest
 * comes from the generator.
 */
#pragma once

// A generated ADIF export in Wavelog's layout, for the contact benchmarks: a
// header ending in "<EOH>", every field on its own line ended by CR LF, and
// "<EOR>" followed by a blank line. Records carry about 20 fields; about one
// in four has a name or QTH with non-ASCII letters. Every record is a
// different contact. The same count always gives the same text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tolvan::bench {

namespace detail {

// Characters of a precomposed UTF-8 text: every byte that does not continue a
// sequence starts one (the writer's lengths count characters, as the reader
// does, so every value reads back exactly).
inline std::size_t characterCount(std::string_view value) {
    // Counts every byte not of the form 10xxxxxx, so four ASCII letters and one two-byte letter
    // give 5, though the value holds 6 bytes.
    std::size_t count = 0;
    for (char c : value) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Writes <NAME:length>value and then CR LF; an empty value gives length 0 and nothing before the
// line end.
inline void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.push_back('<');
    out.append(name);
    out.push_back(':');
    out.append(std::to_string(characterCount(value)));
    out.push_back('>');
    out.append(value);
    out.append("\r\n");
}

// A 64-bit linear congruential step: each next() advances state once and returns its top 31 bits.
struct Random {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Takes one draw per call and returns a reference into items, which here are always static
    // tables.
    template <typename T, std::size_t N> const T& pick(const std::array<T, N>& items) {
        return items[next() % N];
    }
};

} // namespace detail

inline std::string wavelogADIFExport(std::size_t recordCount) {
    using detail::appendField;
    static constexpr std::array<std::string_view, 8> asciiNames{"John", "Mike",  "Anna", "Peter",
                                                                "Tom",  "Maria", "Bob",  "Ken"};
    static constexpr std::array<std::string_view, 8> otherNames{
        "J\xC3\xBCrgen", "S\xC3\xB8ren",    "Jos\xC3\xA9", "\xC5\x81ukasz",
        "Bj\xC3\xB6rn",  "Fran\xC3\xA7ois", "Zo\xC3\xAB",  "\xC3\x98rjan"};
    static constexpr std::array<std::string_view, 8> asciiPlaces{"Berlin", "Leeds",  "Boston", "Lyon",
                                                                 "Oslo",   "Dallas", "Turin",  "Graz"};
    static constexpr std::array<std::string_view, 8> otherPlaces{"M\xC3\xBCnchen",
                                                                 "Z\xC3\xBCrich",
                                                                 "Krak\xC3\xB3w",
                                                                 "G\xC3\xB6teborg",
                                                                 "Besan\xC3\xA7on",
                                                                 "\xC3\x85lesund",
                                                                 "M\xC3\xA1laga",
                                                                 "\xC5\x81\xC3\xB3"
                                                                 "d\xC5\xBA"};
    struct Band {
        std::string_view band;
        std::string_view frequency;
    };
    static constexpr std::array<Band, 6> bands{{{"80m", "3.573000"},
                                                {"40m", "7.074000"},
                                                {"30m", "10.136000"},
                                                {"20m", "14.074000"},
                                                {"15m", "21.074000"},
                                                {"10m", "28.074000"}}};
    struct Mode {
        std::string_view mode;
        std::string_view submode; // empty: none written
        std::string_view report;
    };
    static constexpr std::array<Mode, 4> modes{
        {{"FT8", "", "-10"}, {"MFSK", "FT4", "-05"}, {"SSB", "USB", "59"}, {"CW", "", "599"}}};
    // prefixes, countries and dxcc are all indexed by the same country draw, so they must keep one
    // length and one order.
    static constexpr std::array<std::string_view, 6> prefixes{"DL", "G", "K", "F", "OH", "SP"};
    static constexpr std::array<std::string_view, 6> countries{"Germany", "England", "United States",
                                                               "France",  "Finland", "Poland"};
    static constexpr std::array<std::string_view, 6> dxcc{"230", "223", "291", "227", "224", "269"};

    std::string out;
    out.reserve(recordCount * 380 + 256); // room for the whole text: no copy is left behind
    // The lengths in this header are written by hand and must match their values, e.g. 15 for the
    // timestamp.
    out.append("Wavelog ADIF export\r\n<ADIF_VER:5>3.1.4\r\n<PROGRAMID:7>Wavelog\r\n"
               "<PROGRAMVERSION:5>1.8.6\r\n<CREATED_TIMESTAMP:15>20240105 120000\r\n<EOH>\r\n\r\n");
    // A fixed seed gives the same draws on every call, so equal counts give equal text.
    detail::Random random{0x5eed};
    char buffer[32];
    for (std::size_t i = 0; i < recordCount; ++i) {
        const std::size_t country = random.next() % prefixes.size();
        // Example: country 0 and i = 275 give DL, 275 % 10 = 5, then B (27 % 26 = 1), B (1) and A
        // (0), so DL5BBA. Calls are distinct only below 10 * 26^3 = 175,760 records.
        std::snprintf(buffer, sizeof buffer, "%s%u%c%c%c", prefixes[country].data(),
                      static_cast<unsigned>(i % 10), static_cast<char>('A' + (i / 10) % 26),
                      static_cast<char>('A' + (i / 260) % 26), static_cast<char>('A' + (i / 6760) % 26));
        const std::string call = buffer;
        // One contact a minute from 2020 on: (call, time) never repeats.
        const std::size_t minutes = i;
        // Months of 28 days and years of 336 days keep every date valid: i = 50,000 gives day 34,
        // so 20200207, and 833 hours gives the time 1720 with a drawn second.
        const unsigned day = static_cast<unsigned>(minutes / 1440);
        std::snprintf(buffer, sizeof buffer, "%04u%02u%02u", 2020 + day / 336, 1 + (day / 28) % 12,
                      1 + day % 28);
        const std::string date = buffer;
        std::snprintf(buffer, sizeof buffer, "%02u%02u%02u", static_cast<unsigned>((minutes / 60) % 24),
                      static_cast<unsigned>(minutes % 60), static_cast<unsigned>(random.next() % 60));
        const std::string timeOn = buffer;
        // Second 59 of the same minute, so TIME_OFF is never earlier than TIME_ON, whose second is
        // below 60.
        std::snprintf(buffer, sizeof buffer, "%02u%02u59", static_cast<unsigned>((minutes / 60) % 24),
                      static_cast<unsigned>(minutes % 60));
        const std::string timeOff = buffer;
        const Band& band = random.pick(bands);
        const Mode& mode = random.pick(modes);
        // next() % 4 == 0 selects the non-ASCII tables for both name and place, about one record
        // in four.
        const bool otherScript = random.next() % 4 == 0;

        appendField(out, "CALL", call);
        appendField(out, "BAND", band.band);
        appendField(out, "MODE", mode.mode);
        // FT8 and CW have no submode, so their records carry 20 fields and the others 21.
        if (!mode.submode.empty()) {
            appendField(out, "SUBMODE", mode.submode);
        }
        appendField(out, "FREQ", band.frequency);
        appendField(out, "QSO_DATE", date);
        appendField(out, "TIME_ON", timeOn);
        appendField(out, "QSO_DATE_OFF", date);
        appendField(out, "TIME_OFF", timeOff);
        appendField(out, "RST_SENT", mode.report);
        appendField(out, "RST_RCVD", mode.report);
        // Only the chosen side of each conditional runs, so every record takes exactly one draw
        // for the name and one for the place.
        appendField(out, "NAME", otherScript ? random.pick(otherNames) : random.pick(asciiNames));
        appendField(out, "QTH", otherScript ? random.pick(otherPlaces) : random.pick(asciiPlaces));
        // Two letters from A to R and two digits take four draws and give 18 * 18 * 100 = 32,400
        // possible squares.
        std::snprintf(buffer, sizeof buffer, "%c%c%u%u", static_cast<char>('A' + random.next() % 18),
                      static_cast<char>('A' + random.next() % 18), random.next() % 10, random.next() % 10);
        appendField(out, "GRIDSQUARE", buffer);
        appendField(out, "COUNTRY", countries[country]);
        appendField(out, "DXCC", dxcc[country]);
        appendField(out, "CQZ", "14");
        appendField(out, "ITUZ", "28");
        appendField(out, "STATION_CALLSIGN", "N0CALL");
        appendField(out, "MY_GRIDSQUARE", "FN31pr");
        appendField(out, "TX_PWR", "100");
        out.append("<EOR>\r\n\r\n");
    }
    return out;
}

} // namespace tolvan::bench
