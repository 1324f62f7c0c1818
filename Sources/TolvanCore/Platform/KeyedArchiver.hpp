#pragma once

// The object graph that NSKeyedArchiver writes, as a binary property list
// ("bplist00"): RUMlogNG reads its peer contacts in that form. One root object
// of one class whose keyed values are objects (strings, dates, nil) or inline
// integers, Bools and doubles.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvan::keyedarchive {

// An archive that could not be written or read.
class KeyedArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The nil object reference (UID 0).
struct Null {
    bool operator==(const Null&) const = default;
};

// An NSDate: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double timeIntervalSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

// Seconds from 1970-01-01 to 2001-01-01.
inline constexpr double referenceDateOffset = 978307200.0;

// A value encoded under a key: an object (nil, string, date) or an inline
// 64-bit integer, Bool or double.
using Value = std::variant<Null, std::string, Date, std::int64_t, bool, double>;

// Builds the archive of one root object.
class KeyedArchiver {
public:
    // `classes` is the class chain from the class itself up to its root
    // class, as in "$classes".
    KeyedArchiver(std::string className, std::vector<std::string> classes);

    void encodeNull(std::string key);
    void encodeString(std::string key, std::string value);
    void encodeDate(std::string key, Date value);
    void encodeInt64(std::string key, std::int64_t value);
    void encodeBool(std::string key, bool value);
    void encodeDouble(std::string key, double value);

    // The archive bytes. Throws KeyedArchiveError when a string is not UTF-8
    // or the property list cannot be written.
    std::string archivedData() const;

private:
    std::string className_;
    std::vector<std::string> classes_;
    std::vector<std::pair<std::string, Value>> values_; // encoding order; a key encoded again replaces
    void put(std::string key, Value value);
};

// The root object of an archive, decoded.
struct ArchivedObject {
    std::string className;
    std::vector<std::string> classes;
    // Every encoded key but "$class", in the archive's order.
    std::vector<std::pair<std::string, Value>> values;

    // The value under `key`, or nullptr.
    const Value* find(std::string_view key) const;

    bool operator==(const ArchivedObject&) const = default;
};

// Reads an archive written by NSKeyedArchiver (or KeyedArchiver) whose root
// object holds only the value kinds above. Throws KeyedArchiveError on any
// other input, on one nested deeper than 256 levels, and on one holding a
// value that would not come back as written (an integer past 64 bits, a text
// that is not valid Unicode); never trusts an index or a type.
ArchivedObject unarchiveRootObject(std::string_view bytes);

// The binary property list with every real stored as an 8-byte double, as
// Foundation writes doubles (libplist narrows reals that fit a float). Throws
// KeyedArchiveError when the bytes are not a well-formed binary plist.
std::string widenedReals(std::string_view bplist);

} // namespace tolvan::keyedarchive
