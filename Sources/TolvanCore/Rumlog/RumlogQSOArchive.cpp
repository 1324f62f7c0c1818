/*
 * Turns an ADIF record into the keyed archive of a RUMlog QSO object and wraps that archive in the
 * XML message of the peer link. qsoObject reads the record through QSOEditableSnapshot::fromADIF,
 * derives the instant, the display and SQL dates, the confirmation letters and the frequency, and
 * fills the four typed maps of a QsoClass; archivedData then encodes those maps with a
 * KeyedArchiver. With deletionIdentityOnly, the band, callsign, instant, DXCC text, mode and SQL
 * date keep their values, while the other fields become empty, null or zero. Dates are tried first
 * by a plain-digit parser and only then by a per-thread ICU format. RumlogPeerWire::message
 * escapes the station name, Base64-encodes the archive and appends boundaryMarker.
 */
#include "Rumlog/RumlogQSOArchive.hpp"

#include "Platform/Decimal.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include "Contact/QSOEditableSnapshot.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

namespace {

using keyedarchive::Date;
using keyedarchive::Null;

// The text's extended grapheme clusters.
std::vector<std::string_view> characters(std::string_view text) {
    // Slices are counted in user-visible characters rather than bytes, so a multi-byte letter
    // counts as one; an empty text gives an empty list.
    std::vector<std::string_view> out;
    text::GraphemeWalker walker(text);
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t next = walker.next(offset);
        out.push_back(text.substr(offset, next - offset));
        offset = next;
    }
    return out;
}

// Characters [from, from + count) of the list, fewer at its end.
std::string slice(const std::vector<std::string_view>& chars, std::size_t from, std::size_t count) {
    std::string out;
    // The loop stops at the end of the list as well as at from + count, so a short text yields
    // fewer characters, and a start past the end yields "".
    for (std::size_t i = from; i < chars.size() && i < from + count; ++i)
        out.append(chars[i]);
    return out;
}

// The last count characters, or the whole list when it is shorter: with 8 characters and count 2
// this is slice(6, 2); with 1 character it is slice(0, 2), which returns that one character.
std::string suffix(const std::vector<std::string_view>& chars, std::size_t count) {
    return slice(chars, chars.size() > count ? chars.size() - count : 0, count);
}

std::string fieldText(const ADIFRecord& record, std::string_view name) {
    // A missing field and a present but empty field both give "".
    return std::string(record[name].value_or(std::string_view()));
}

std::optional<std::string> presentField(const ADIFRecord& record, std::string_view name) {
    // Unlike fieldText, this keeps a missing field apart from an empty one, so a caller's value_or
    // fallback applies only when the field is absent.
    const auto value = record[name];
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::int64_t integerField(const ADIFRecord& record, std::string_view name, std::int64_t whenMissing,
                          std::int64_t whenNotANumber) {
    // Two defaults: whenMissing when the field is absent, whenNotANumber when decimal::int64Value
    // cannot read its text.
    const auto value = record[name];
    if (!value)
        return whenMissing;
    return decimal::int64Value(*value).value_or(whenNotANumber);
}

std::string capitalizedFirst(std::string_view text) {
    auto chars = characters(text);
    if (chars.empty())
        return {};
    // The byte length of the first grapheme marks where the lowercased rest begins: "eU" gives
    // "Eu".
    return text::uppercased(chars.front()) + text::lowercased(text.substr(chars.front().size()));
}

// Kilohertz from the snapshot's hertz text; 0 when it is not a number.
double kilohertz(const std::string& frequencyHz) {
    if (frequencyHz.empty())
        return 0;
    double hertz = 0;
    auto [end, error] = std::from_chars(frequencyHz.data(), frequencyHz.data() + frequencyHz.size(), hertz);
    // The whole text must be a number: "14074000" gives 14074.0 kHz, while "14074000x" or "" gives
    // 0.
    if (error != std::errc() || end != frequencyHz.data() + frequencyHz.size())
        return 0;
    return hertz / 1000.0;
}

} // namespace

QsoClass::QsoClass(std::map<std::string, ObjectValue> objectValues,
                   std::map<std::string, std::int64_t> integerValues, std::map<std::string, bool> boolValues,
                   std::map<std::string, double> doubleValues)
    : objectValues_(std::move(objectValues)), integerValues_(std::move(integerValues)),
      boolValues_(std::move(boolValues)), doubleValues_(std::move(doubleValues)) {}

void QsoClass::encode(keyedarchive::KeyedArchiver& coder) const {
    // Each map is written in key order; an object value that is neither text nor a Date is encoded
    // as null.
    for (const auto& [key, value] : objectValues_) {
        if (const auto* textValue = std::get_if<std::string>(&value))
            coder.encodeString(key, *textValue);
        else if (const auto* dateValue = std::get_if<Date>(&value))
            coder.encodeDate(key, *dateValue);
        else
            coder.encodeNull(key);
    }
    for (const auto& [key, value] : integerValues_)
        coder.encodeInt64(key, value);
    for (const auto& [key, value] : boolValues_)
        coder.encodeBool(key, value);
    for (const auto& [key, value] : doubleValues_)
        coder.encodeDouble(key, value);
}

std::string QsoClass::archivedData() const {
    // The archived object is named by className, with the class chain className then "NSObject".
    keyedarchive::KeyedArchiver coder(std::string(className), {std::string(className), "NSObject"});
    encode(coder);
    return coder.archivedData();
}

namespace detail {

std::optional<Date> icuInstant(std::string_view text) {
    // Made once per thread: a format costs more to make than to use, and its
    // calendar is not to be shared between threads.
    thread_local const std::unique_ptr<icu::SimpleDateFormat> format = [] {
        // A failed build leaves a null format, and every later parse on that thread then returns
        // absent.
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale posix("en_US_POSIX");
        auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyyMMddHHmmss"), posix, status);
        if (U_FAILURE(status))
            return std::unique_ptr<icu::SimpleDateFormat>();
        // The calendar gets its own copy of GMT; on success adoptCalendar takes ownership of the
        // calendar, so it is deleted here only on failure.
        auto* calendar = new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), posix, status);
        if (U_FAILURE(status)) {
            delete calendar;
            return std::unique_ptr<icu::SimpleDateFormat>();
        }
        made->adoptCalendar(calendar);
        // Non-lenient, so out-of-range fields such as month 13 are rejected rather than rolled
        // over.
        made->setLenient(false);
        return made;
    }();
    if (!format)
        return std::nullopt;
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate milliseconds = format->parse(input, position);
    // The whole text must be read.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
        return std::nullopt;
    // UDate counts milliseconds since 1970; this converts to seconds and shifts them to the
    // archive's reference date.
    return Date{milliseconds / 1000.0 - keyedarchive::referenceDateOffset};
}

std::optional<Date> plainDigitsInstant(std::string_view text) {
    // Only exactly 14 ASCII digits are taken here; anything else is left to ICU.
    if (text.size() != 14)
        return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    const int hour = number(8, 2);
    const int minute = number(10, 2);
    const int second = number(12, 2);
    // From 1600 on, ICU's calendar (Julian before October 1582) is the
    // proleptic Gregorian one that std::chrono counts in.
    if (year < 1600 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day civil{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                            std::chrono::day(static_cast<unsigned>(day))};
    // civil.ok() catches impossible days such as 30 February.
    if (!civil.ok())
        return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(civil).time_since_epoch().count();
    // For "20240315123000": 2024-03-15 is day 19797 after 1970, so seconds = 19797 × 86400 + 45000
    // = 1710505800.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // ICU's whole milliseconds, divided as on its path, so both give the same double.
    const auto milliseconds = static_cast<double>(seconds * 1000);
    return Date{milliseconds / 1000.0 - keyedarchive::referenceDateOffset};
}

} // namespace detail

std::optional<Date> RumlogQSOArchive::date(const QSOEditableSnapshot& snapshot) {
    // Only a six-digit timeOn makes the 14 digits the fast path needs; other shapes are judged by
    // ICU alone.
    const std::string text = snapshot.qsoDate + snapshot.timeOn;
    // ICU rebuilds a number parser for each field of each parse; plain digits
    // need none of that.
    if (const auto plain = detail::plainDigitsInstant(text))
        return plain;
    return detail::icuInstant(text);
}

std::string RumlogQSOArchive::displayDate(const QSOEditableSnapshot& snapshot) {
    // Day/month/year from YYYYMMDD, with leading zeros dropped by the integer round trip:
    // "20240305" gives "5/3/2024"; a piece that is not a number becomes "0".
    auto chars = characters(snapshot.qsoDate);
    auto number = [](const std::string& piece) {
        return std::to_string(decimal::int64Value(piece).value_or(0));
    };
    return number(suffix(chars, 2)) + "/" + number(slice(chars, 4, 2)) + "/" + slice(chars, 0, 4);
}

std::string RumlogQSOArchive::sqlDate(const QSOEditableSnapshot& snapshot) {
    auto date = characters(snapshot.qsoDate);
    // For "20240305" and "123000" the result is "2024-03-05 12:30:00".
    auto time = characters(snapshot.timeOn);
    return slice(date, 0, 4) + "-" + slice(date, 4, 2) + "-" + suffix(date, 2) + " " + slice(time, 0, 2) +
           ":" + slice(time, 2, 2) + ":" + suffix(time, 2);
}

std::string RumlogQSOArchive::clublog(const ADIFRecord& record) {
    const auto status = record["CLUBLOG_QSO_UPLOAD_STATUS"];
    // "X" only when the upload status is exactly "Y"; otherwise, including when the field is
    // absent, "".
    return status && *status == "Y" ? "X" : "";
}

std::string RumlogQSOArchive::confirmation(const ADIFRecord& record, std::string_view service) {
    // LOTW is stored under APP_RUMLOG_LOTWQSL; other services use APP_RUMLOG_ followed by the
    // service, e.g. APP_RUMLOG_EQSL.
    const std::string storedField =
        service == "LOTW" ? std::string("APP_RUMLOG_LOTWQSL") : "APP_RUMLOG_" + std::string(service);
    // A non-empty stored RUMlog value takes precedence over the sent and received flags.
    if (const auto stored = record[storedField]; stored && !stored->empty())
        return std::string(*stored);
    const auto sentField = record[std::string(service) + "_QSL_SENT"];
    const auto receivedField = record[std::string(service) + "_QSL_RCVD"];
    const bool sent = sentField && *sentField == "Y";
    const bool received = receivedField && *receivedField == "Y";
    // Sent and received gives "X", only sent "S", only received "R"; a flag counts only when it is
    // exactly "Y".
    if (sent && received)
        return "X";
    if (sent)
        return "S";
    if (received)
        return "R";
    return "";
}

std::string RumlogQSOArchive::formatQRG(double kilohertz) {
    // Made once per thread, as the date format: making and setting up a
    // format costs far more than formatting with it.
    thread_local const std::unique_ptr<UNumberFormat, decltype(&unum_close)> format = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UNumberFormat, decltype(&unum_close)> made(
            unum_open(UNUM_DECIMAL, nullptr, 0, "en_US_POSIX", nullptr, &status), &unum_close);
        if (U_FAILURE(status) || !made)
            return std::unique_ptr<UNumberFormat, decltype(&unum_close)>(nullptr, &unum_close);
        // Between one and three fraction digits, so whole kilohertz still show ".0" and finer
        // values are cut to three decimals.
        unum_setAttribute(made.get(), UNUM_GROUPING_USED, 1);
        unum_setAttribute(made.get(), UNUM_MIN_FRACTION_DIGITS, 1);
        unum_setAttribute(made.get(), UNUM_MAX_FRACTION_DIGITS, 3);
        return made;
    }();
    UErrorCode status = U_ZERO_ERROR;
    if (format) {
        UChar buffer[128];
        const int32_t length = unum_formatDouble(format.get(), kilohertz, buffer, 128, nullptr, &status);
        // A result is taken only when it fits the buffer with room to spare; otherwise, or without
        // a format, the shortest to_chars form is used, and "" if even that fails.
        if (U_SUCCESS(status) && length > 0 && length < 128) {
            std::string out;
            icu::UnicodeString(buffer, length).toUTF8String(out);
            return out;
        }
    }
    char shortest[64];
    auto [end, error] = std::to_chars(shortest, shortest + sizeof shortest, kilohertz);
    return error == std::errc() ? std::string(shortest, end) : std::string();
}

std::optional<QsoClass> RumlogQSOArchive::qsoObject(const ADIFRecord& record, bool deletionIdentityOnly) {
    // Absent when the record gives no snapshot or its date and time parse neither way, so make
    // also returns absent.
    const std::optional<QSOEditableSnapshot> snapshot = QSOEditableSnapshot::fromADIF(record);
    if (!snapshot)
        return std::nullopt;
    const std::optional<Date> instant = date(*snapshot);
    if (!instant)
        return std::nullopt;
    const bool full = !deletionIdentityOnly;
    const double qrg = kilohertz(snapshot->frequencyHz);
    // In identity-only mode, fullOr fields become "" and fullOrNull fields become null.
    auto fullOr = [full](std::string value) -> QsoClass::ObjectValue {
        return full ? std::move(value) : std::string();
    };
    auto fullOrNull = [full](std::string value) -> QsoClass::ObjectValue {
        if (full)
            return QsoClass::ObjectValue(std::move(value));
        return Null{};
    };

    // The DXCC text is APP_RUMLOG_DXCC when present, even if empty, else PFX, else ""; the power
    // is APP_RUMLOG_POWER, else TX_PWR.
    std::string dxcc =
        presentField(record, "APP_RUMLOG_DXCC").value_or(presentField(record, "PFX").value_or(""));
    std::string power = presentField(record, "APP_RUMLOG_POWER").value_or(fieldText(record, "TX_PWR"));

    // The six identity keys and the fixed empty and null entries are the same in both modes.
    std::map<std::string, QsoClass::ObjectValue> objects = {
        {"band", snapshot->band},
        {"callsign", snapshot->call},
        {"dateTime", *instant},
        {"dxcc", dxcc},
        {"mode", snapshot->mode},
        {"sqlDateTime", sqlDate(*snapshot)},
        {"credits", std::string()},
        {"iotaCredits", std::string()},
        {"qslInDate", std::string()},
        {"qslOutDate", std::string()},
        {"contestNumRx", Null{}},
        {"contestNumTx", Null{}},
        {"myCallsign", Null{}},
        {"qslInNsdate", Null{}},
        {"qslOutNsdate", Null{}},
        {"uuid", Null{}},
        {"clublog", fullOr(clublog(record))},
        {"county", fullOr(fieldText(record, "CNTY"))},
        {"cq", fullOr(fieldText(record, "CQZ"))},
        {"iota", fullOr(fieldText(record, "IOTA"))},
        {"itu", fullOr(fieldText(record, "ITUZ"))},
        {"locator", fullOr(fieldText(record, "GRIDSQUARE"))},
        {"manager", fullOr(fieldText(record, "QSL_VIA"))},
        {"name", fullOr(fieldText(record, "NAME"))},
        {"power", fullOr(power)},
        {"qth", fullOr(fieldText(record, "QTH"))},
        {"satMode", fullOr(fieldText(record, "SAT_MODE"))},
        {"satName", fullOr(fieldText(record, "SAT_NAME"))},
        {"satRxBand", fullOr(fieldText(record, "BAND_RX"))},
        {"state", fullOr(fieldText(record, "STATE"))},
        {"user_1", fullOr(fieldText(record, "APP_RUMLOG_USER_1"))},
        {"user_2", fullOr(fieldText(record, "APP_RUMLOG_USER_2"))},
        {"user_3", fullOr(fieldText(record, "APP_RUMLOG_USER_3"))},
        {"user_4", fullOr(fieldText(record, "APP_RUMLOG_USER_4"))},
        {"cnt", fullOrNull(capitalizedFirst(fieldText(record, "CONT")))},
        {"dateString", fullOrNull(displayDate(*snapshot))},
        {"eqsl", fullOrNull(confirmation(record, "EQSL"))},
        {"lotwqsl", fullOrNull(confirmation(record, "LOTW"))},
        {"note", fullOrNull(snapshot->note)},
        {"prefix", fullOrNull(fieldText(record, "PFX"))},
        {"qrgString", fullOrNull(formatQRG(qrg))},
        {"qsl", fullOrNull(fieldText(record, "APP_RUMLOG_QSL"))},
        {"rstrx", fullOrNull(fieldText(record, "RST_RCVD"))},
        {"rsttx", fullOrNull(fieldText(record, "RST_SENT"))},
        {"timeString", fullOrNull(slice(characters(snapshot->timeOn), 0, 4))},
    };
    // rowid falls back to 1 for a full object when the field is missing or unreadable, and is 0 in
    // identity-only mode; adif is 0 when DXCC is missing or unreadable.
    std::map<std::string, std::int64_t> integers = {
        {"adif", integerField(record, "DXCC", 0, 0)},
        {"colorCode", full ? integerField(record, "APP_RUMLOG_COLORCODE", 0, 0) : 0},
        {"rowid", full ? integerField(record, "APP_RUMLOG_ROWID", 1, 1) : 0},
    };
    std::map<std::string, bool> bools = {{"checked", false}, {"opIsValid", true}};
    // The frequency is in kilohertz, the same value that qrgString formats.
    std::map<std::string, double> doubles = {{"qrg", full ? qrg : 0.0}};
    return QsoClass(std::move(objects), std::move(integers), std::move(bools), std::move(doubles));
}

std::optional<std::string> RumlogQSOArchive::make(const ADIFRecord& record, bool deletionIdentityOnly) {
    std::optional<QsoClass> object = qsoObject(record, deletionIdentityOnly);
    if (!object)
        return std::nullopt;
    return object->archivedData();
}

std::string RumlogPeerWire::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only the five XML special characters are replaced; every other byte, including UTF-8
    // sequences, passes through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string RumlogPeerWire::message(std::string_view kind, std::string_view archive,
                                    std::string_view stationName) {
    // The kind is written unescaped as both the opening and closing element name, so it must be a
    // valid element name.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RUMlogNG>\n    <AppVersion>Drelmo-xTolvan "
        "0.3.0</AppVersion>\n    <StationName>";
    out += escaped(stationName);
    out += "</StationName>\n    <";
    out += kind;
    out += ">\n        <QSO_Data>";
    out += base64::encoded(archive);
    out += "</QSO_Data>\n    </";
    out += kind;
    out += ">\n</RUMlogNG>";
    // The marker follows the closing root tag.
    out += boundaryMarker;
    return out;
}

} // namespace tolvan
