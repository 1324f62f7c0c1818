#pragma once

// JSON reading and writing on nlohmann/json, with strict typed readers that
// fail a whole record and name the failing key path.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvan::json {

using Json = nlohmann::json;

// A JSON document or record that could not be read; the text names the key path.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses JSON text; throws DecodingError on malformed text. Integers that fit
// 64 bits are integer values; every other number keeps its exact text (read
// it through numberText) so that decimal values never pass through a double.
Json parse(std::string_view text);

// True for any number value, including the exact-text numbers of parse().
bool isNumber(const Json& value) noexcept;
// The number's text exactly as written (integers in decimal), or nullopt for
// a value that is not a number.
std::optional<std::string> numberText(const Json& value);

// Typed reading of one JSON object. `path` names the object for error texts
// ("" for the document itself, "data[3]" for a nested one).
class ObjectReader {
public:
    // Throws DecodingError when the value is not an object.
    explicit ObjectReader(const Json& value, std::string path = {});

    const Json& value() const noexcept { return *object_; }
    const std::string& path() const noexcept { return path_; }
    // The path of a member: "key" or "path.key".
    std::string pathOf(std::string_view key) const;

    // The member, or nullptr when the key is absent.
    const Json* find(std::string_view key) const;
    // Present and not null.
    bool has(std::string_view key) const;
    // The member; throws "The key \"path\" is missing." when absent.
    const Json& require(std::string_view key) const;

    // Required readers: absent or null fails; a wrong type fails.
    std::string string(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    int int32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    ObjectReader object(std::string_view key) const;
    const Json& array(std::string_view key) const;

    // Optional readers: absent or null gives nullopt; a wrong type still fails.
    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<int> optionalInt32(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;

    // Throws DecodingError "<message> (key \"path\")".
    [[noreturn]] void fail(std::string_view key, std::string_view message) const;

private:
    const Json* object_;
    std::string path_;
};

// Conversions of one value; `path` is used in error texts.
std::string asString(const Json& value, std::string_view path);
// Whole-valued numbers (5.0, 5e0) count as integers; numeric strings never do.
std::int64_t asInt64(const Json& value, std::string_view path);
bool asBoolean(const Json& value, std::string_view path);
double asNumber(const Json& value, std::string_view path);

// Throws DecodingError "The key \"path\" is missing.".
[[noreturn]] void failMissing(std::string_view path);
// Throws DecodingError "<message> (key \"path\")".
[[noreturn]] void failAt(std::string_view path, std::string_view message);

// Writes compact JSON in the escaping of Foundation's encoder: "/" as "\/",
// non-ASCII as is.
std::string writeCompact(const Json& value);
// Pretty-printed with keys sorted, in Foundation's pretty layout: two-space
// indent and " : " between key and value.
std::string writePretty(const Json& value);

} // namespace tolvan::json
