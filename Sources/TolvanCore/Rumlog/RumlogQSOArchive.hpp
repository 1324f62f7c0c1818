#pragma once

// One contact on RUMlog's network peer link: a keyed archive of a "QsoClass"
// object in RUMlog's own field names, wrapped in an XML envelope.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Contact/ADIF.hpp"
#include "Platform/KeyedArchiver.hpp"

namespace tolvan {

struct QSOEditableSnapshot;

// RUMlog's contact class as its keyed coder sees it. Encoding only.
class QsoClass {
public:
    static constexpr std::string_view className = "QsoClass";

    // A text, a date or the null marker (encoded as a nil reference).
    using ObjectValue = std::variant<keyedarchive::Null, std::string, keyedarchive::Date>;

    QsoClass(std::map<std::string, ObjectValue> objectValues,
             std::map<std::string, std::int64_t> integerValues, std::map<std::string, bool> boolValues,
             std::map<std::string, double> doubleValues);

    const std::map<std::string, ObjectValue>& objectValues() const noexcept { return objectValues_; }
    const std::map<std::string, std::int64_t>& integerValues() const noexcept { return integerValues_; }
    const std::map<std::string, bool>& boolValues() const noexcept { return boolValues_; }
    const std::map<std::string, double>& doubleValues() const noexcept { return doubleValues_; }

    // Objects first, then integers, Bools and doubles.
    void encode(keyedarchive::KeyedArchiver& coder) const;

    // The object as the root of a keyed archive. Throws
    // keyedarchive::KeyedArchiveError.
    std::string archivedData() const;

private:
    std::map<std::string, ObjectValue> objectValues_;
    std::map<std::string, std::int64_t> integerValues_;
    std::map<std::string, bool> boolValues_;
    std::map<std::string, double> doubleValues_;
};

struct RumlogQSOArchive {
    // The archive of the contact; in deletion mode only what RUMlog needs to
    // find the contact. Absent when the record has no snapshot or its date
    // and time are not a valid instant. Throws keyedarchive::KeyedArchiveError.
    static std::optional<std::string> make(const ADIFRecord& record, bool deletionIdentityOnly);

    // The object that make() archives.
    static std::optional<QsoClass> qsoObject(const ADIFRecord& record, bool deletionIdentityOnly);

    // The instant of the snapshot's date and time (yyyyMMddHHmmss, UTC).
    static std::optional<keyedarchive::Date> date(const QSOEditableSnapshot& snapshot);
    // d/M/yyyy without leading zeros on day and month.
    static std::string displayDate(const QSOEditableSnapshot& snapshot);
    // YYYY-MM-DD HH:MM:SS, the form of RUMlog's datetime column.
    static std::string sqlDate(const QSOEditableSnapshot& snapshot);
    // "X" when uploaded to Club Log, else "".
    static std::string clublog(const ADIFRecord& record);
    // RUMlog's confirmation text for "EQSL" or "LOTW".
    static std::string confirmation(const ADIFRecord& record, std::string_view service);
    // Kilohertz with one to three fraction digits.
    static std::string formatQRG(double kilohertz);
};

namespace detail {
// The instant of a yyyyMMddHHmmss text (UTC) as ICU's strict Gregorian parser
// reads it: the general path of RumlogQSOArchive::date.
std::optional<keyedarchive::Date> icuInstant(std::string_view text);
// The same instant for plain 14 ASCII digits with valid fields in the years
// 1600 to 9999, without ICU; absent for anything else, which only ICU decides.
std::optional<keyedarchive::Date> plainDigitsInstant(std::string_view text);
} // namespace detail

struct RumlogPeerWire {
    static constexpr std::string_view boundaryMarker = "B0UnDary_73";

    // The envelope of one message of `kind` ("QsoDeleted", "QsoLogged").
    static std::string message(std::string_view kind, std::string_view archive, std::string_view stationName);

    // XML escaping of "&", "<", ">", the double quote and "'".
    static std::string escaped(std::string_view text);
};

} // namespace tolvan
