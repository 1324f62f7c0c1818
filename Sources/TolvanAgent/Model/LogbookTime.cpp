/*
 * Reads and writes the fixed "yyyy-MM-dd HH:mm:ss" text: parse checks every separator position and
 * digit before building a calendar date, format writes a time point back in the same shape, and
 * fromADIF rearranges ADIF date and time texts into it without checking them.
 */
#include "Model/LogbookTime.hpp"

#include <cstdio>

namespace tolvan::logbooktime {
namespace {

// An empty view when `from` is past the end, where substr would throw; otherwise substr clips the
// length to what remains.
std::string_view piece(std::string_view text, std::size_t from, std::size_t length) {
    if (from >= text.size())
        return {};
    return text.substr(from, length);
}

// Reads without bounds checks, so the caller must ensure from + count fits; parse checks for
// exactly 19 characters first.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::optional<TimePoint> parse(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Month and day ranges are left to year_month_day::ok: "2023-02-29" is refused, "2024-02-29"
    // accepted.
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::string format(TimePoint time) {
    // Flooring to seconds, then to days, keeps times before 1970 on their own calendar day instead
    // of rounding toward zero.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{seconds - days};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return buffer;
}

std::string fromADIF(std::string_view qsoDate, std::string_view timeOn) {
    std::string text;
    text.append(piece(qsoDate, 0, 4)).append("-").append(piece(qsoDate, 4, 2)).append("-");
    // The day is the last two characters, not those at 6: "2024011" gives "2024-01-11".
    text.append(qsoDate.size() >= 2 ? qsoDate.substr(qsoDate.size() - 2) : qsoDate);
    text.append(" ").append(piece(timeOn, 0, 2)).append(":").append(piece(timeOn, 2, 2)).append(":");
    text.append(timeOn.size() >= 2 ? timeOn.substr(timeOn.size() - 2) : timeOn);
    return text;
}

} // namespace tolvan::logbooktime
