/*
 * Writes and reads the UTC date-time text of the state documents with std::chrono calendar types.
 * format splits a time into a civil date and a time of day. parse checks each fixed-position field
 * and folds any zone offset back into UTC. fromJSON adds the JSON string check and the shared
 * error text.
 */
#include "Platform/IsoDate.hpp"

#include <cstdint>

#include "Platform/Json.hpp"

namespace tolvan::isodate {

namespace {

// Digits go into the buffer last digit first and are then copied in reverse. Zeros pad to at least
// `width`, and a longer value is kept whole: 7 with width 2 gives "07", and 12345 with width 4
// gives "12345".
void appendDigits(std::string& out, long long value, int width) {
    char buffer[24];
    int length = 0;
    do {
        buffer[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || length < width);
    while (length > 0)
        out.push_back(buffer[--length]);
}

// Exactly `width` ASCII digits at `offset`.
std::optional<int> readDigits(std::string_view text, std::size_t offset, std::size_t width) {
    if (offset + width > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = offset; i < offset + width; ++i) {
        const char c = text[i];
        // Signs and spaces fail here, so a field such as "+5" or " 5" is not read as 5.
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string format(TimePoint time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    // Flooring to whole days keeps the time of day within [0, 24h) even before 1970, so hh_mm_ss
    // is never given a negative span.
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};

    std::string out;
    out.reserve(20);
    appendDigits(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    appendDigits(out, clock.hours().count(), 2);
    out.push_back(':');
    appendDigits(out, clock.minutes().count(), 2);
    out.push_back(':');
    appendDigits(out, clock.seconds().count(), 2);
    out.push_back('Z');
    return out;
}

std::optional<TimePoint> parse(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS is 19 characters, then the zone.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    const auto y = readDigits(text, 0, 4);
    const auto mo = readDigits(text, 5, 2);
    const auto d = readDigits(text, 8, 2);
    const auto h = readDigits(text, 11, 2);
    const auto mi = readDigits(text, 14, 2);
    const auto s = readDigits(text, 17, 2);
    // Hour 24 and second 60 are refused here; date.ok() then rejects a day the month lacks, such
    // as 2023-02-29.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok())
        return std::nullopt;

    std::int64_t offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
            return std::nullopt;
        const auto oh = readDigits(zone, 1, 2);
        const auto om = readDigits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59)
            return std::nullopt;
        // The offset is subtracted to reach UTC: 12:00:00+02:00 gives offsetSeconds 7200, which is
        // the same instant as 10:00:00Z.
        offsetSeconds = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    }
    // The representable range of system_clock (about 1678 to 2262 with
    // nanosecond ticks) bounds what can be read.
    const auto local =
        sys_days{date}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*s} - seconds{offsetSeconds};
    const auto limit = duration_cast<seconds>(TimePoint::duration::max());
    // The bound is checked in whole seconds, before the cast to the clock's ticks, so the
    // conversion cannot overflow; -limit makes the range symmetric.
    if (local > limit || local < -limit)
        return std::nullopt;
    return TimePoint{duration_cast<TimePoint::duration>(local)};
}

TimePoint fromJSON(const nlohmann::json& value, std::string_view path) {
    const std::string text = json::asString(value, path);
    if (auto time = parse(text))
        return *time;
    json::failAt(path, invalidDateMessage);
}

} // namespace tolvan::isodate
