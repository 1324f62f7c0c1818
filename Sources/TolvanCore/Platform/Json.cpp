/*
 * Reads JSON into nlohmann values without losing any number's exact form, gives typed access to
 * members with dotted paths in every error, and writes values back out. parse drives the SAX
 * Builder: an integer that fits 64 bits stays an integer, and every other number is stored as a
 * binary value of rawNumberSubtype that holds its source text. When the parser refuses a number
 * too large for a double, parse rewrites such tokens to "0.0" and parses again, and the Builder
 * puts back their texts by each number's position. The as* functions and ObjectReader decode these
 * values, and the writers give raw numbers their text again.
 */
#include "Platform/Json.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "Platform/Decimal.hpp"

namespace tolvan::json {
namespace {

// Binary subtype marking a number kept as its exact text.
constexpr std::uint8_t rawNumberSubtype = 0x7E;

// Only binary values with this exact subtype count as numbers; parsed text never yields binary
// values of its own, because Builder::binary refuses them.
bool isRawNumber(const Json& value) noexcept {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == rawNumberSubtype;
}

std::string rawText(const Json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

Json rawNumber(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), rawNumberSubtype);
}

// The exact texts of numbers, by their place among the document's numbers.
using NumberTexts = std::map<std::size_t, std::string>;

// Builds the document like nlohmann's DOM parser, but keeps the text of
// every number that is not a 64-bit integer.
class Builder {
public:
    Json root;
    // Set when the parser refused a number beyond the range of a double.
    bool numberOverflow = false;

    // `replaced`, when given, maps a number's position among all the document's numbers to the
    // original text to store in place of the "0.0" that was read.
    explicit Builder(const NumberTexts* replaced = nullptr) : replaced_(replaced) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) {
        ++numbers_;
        return put(Json(value));
    }
    // Non-negative integers arrive here. One above the int64 maximum, such as
    // 18446744073709551615, is kept as raw text, so every parsed integer is stored signed.
    bool number_unsigned(Json::number_unsigned_t value) {
        ++numbers_;
        if (value <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return put(Json(static_cast<std::int64_t>(value)));
        }
        return put(rawNumber(std::to_string(value)));
    }
    bool number_float(Json::number_float_t, const Json::string_t& text) {
        // The index counts integers too, matching withDoubleSizedNumbers, which counts every
        // number token alike; a rewritten "0.0" is read as a float, so it arrives here and gets
        // its original text back.
        const std::size_t index = numbers_++;
        if (replaced_) {
            if (auto found = replaced_->find(index); found != replaced_->end()) {
                return put(rawNumber(found->second));
            }
        }
        return put(rawNumber(text));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        Json* made = place(Json::object());
        stack_.push_back(made);
        return true;
    }
    bool key(Json::string_t& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json* made = place(Json::array());
        stack_.push_back(made);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // Any parse error stops the parse by returning false; the flag records whether it was the
        // number-overflow error, the one case parse tries again.
        numberOverflow = error.id == 406;
        return false;
    }

private:
    const NumberTexts* replaced_;
    std::size_t numbers_ = 0;
    // Pointers to the open containers, innermost last. Each one points into its parent, which
    // gains no elements while the child is open, so the pointer stays valid.
    std::vector<Json*> stack_;
    std::string key_;

    Json* place(Json value) {
        // With no container open, the value is the whole document, as for a top-level scalar.
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& container = *stack_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        // A repeated key assigns the same slot again, so the last value given for a duplicated
        // name wins.
        Json& slot = container[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
};

// The length of the JSON number at the start of the text, or 0.
std::size_t numberLength(std::string_view text) {
    // Follows the JSON number grammar exactly: no leading "+", and digits are required after "."
    // and after the exponent mark. For example, "1e5" gives 3, "01" gives 1 (the zero alone), and
    // "1." gives 0.
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i > start;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) {
            return 0;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return 0;
        }
    }
    return i;
}

// The text with every number that no double holds written as "0.0", and
// the numbers' own texts in `replaced`. Only the value changes, never the
// grammar: a token is replaced only when it is a whole JSON number.
std::string withDoubleSizedNumbers(std::string_view text, NumberTexts& replaced) {
    std::string out;
    out.reserve(text.size());
    std::size_t numbers = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Strings pass unchanged; an unterminated one fails the parse anyway.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') {
                // A backslash skips the byte after it, so an escaped quote does not end the
                // string.
                end += text[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        // The token is the longest run of number characters, so a malformed run such as "1-2" is
        // judged whole and copied as it is.
        while (end < text.size() &&
               std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        double value = 0;
        const auto [last, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // A token is replaced only when the whole of it is a JSON number that from_chars reads
        // completely but cannot hold. For example, "1e400" as the fourth number becomes "0.0",
        // with replaced[3] = "1e400".
        if (numberLength(token) == token.size() && error == std::errc::result_out_of_range &&
            last == token.data() + token.size()) {
            replaced.emplace(numbers, std::string(token));
            out += "0.0";
        } else {
            out.append(token);
        }
        // Every number token counts, whether replaced or not, so the positions agree with the
        // Builder's count on the second pass.
        ++numbers;
        i = end;
    }
    return out;
}

bool parseInto(std::string_view text, Builder& builder) {
    try {
        // The last argument makes the parse strict, so text after the document is an error; an
        // exception from the parser also counts as failure.
        return Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                               true);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::string describe(const Json& value) {
    if (value.is_null()) {
        return "null";
    }
    // Checked before the other kinds, so that a raw number, which is stored as binary, is
    // described as a number.
    if (isNumber(value)) {
        return "a number";
    }
    if (value.is_string()) {
        return "a string";
    }
    if (value.is_boolean()) {
        return "a boolean";
    }
    if (value.is_array()) {
        return "an array";
    }
    return "an object";
}

void appendPretty(std::string& out, const Json& value, int depth) {
    auto indent = [&out](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    // Empty objects and arrays fall through to writeCompact and print as {} and []. Any other puts
    // each member on its own line, indented two spaces per level, with " : " between key and
    // value.
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            indent(depth + 1);
            // Keys go through writeCompact, so they get the same escaping as string values, "/"
            // included.
            out += writeCompact(Json(name));
            out += " : ";
            appendPretty(out, member, depth + 1);
        }
        out += "\n";
        indent(depth);
        out += "}";
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            indent(depth + 1);
            appendPretty(out, element, depth + 1);
        }
        out += "\n";
        indent(depth);
        out += "]";
    } else {
        // Leaves, raw numbers among them, are written by writeCompact, which gives a raw number
        // its stored text.
        out += writeCompact(value);
    }
}

} // namespace

Json parse(std::string_view text) {
    Builder builder;
    if (parseInto(text, builder)) {
        return std::move(builder.root);
    }
    // The parser refuses numbers beyond a double, though this reader keeps
    // numbers as text: read again with such numbers set aside.
    if (builder.numberOverflow) {
        NumberTexts replaced;
        const std::string finite = withDoubleSizedNumbers(text, replaced);
        Builder again(&replaced);
        // When nothing was replaced, the rewritten text equals the original and would fail the
        // same way again.
        if (!replaced.empty() && parseInto(finite, again)) {
            return std::move(again.root);
        }
    }
    throw DecodingError("The given data was not valid JSON.");
}

bool isNumber(const Json& value) noexcept {
    return value.is_number() || isRawNumber(value);
}

std::optional<std::string> numberText(const Json& value) {
    if (isRawNumber(value)) {
        return rawText(value);
    }
    // Integers built in code, unsigned ones included, and floats are printed by dump; the Builder
    // never makes floats, since it keeps every parsed float raw.
    if (value.is_number_integer()) {
        return value.dump();
    }
    if (value.is_number_float()) {
        return value.dump();
    }
    return std::nullopt;
}

[[noreturn]] void failMissing(std::string_view path) {
    throw DecodingError("The key \"" + std::string(path) + "\" is missing.");
}

[[noreturn]] void failAt(std::string_view path, std::string_view message) {
    // An empty path stands for the document itself, so the message gets no key suffix.
    if (path.empty()) {
        throw DecodingError(std::string(message));
    }
    throw DecodingError(std::string(message) + " (key \"" + std::string(path) + "\")");
}

std::string asString(const Json& value, std::string_view path) {
    if (!value.is_string()) {
        failAt(path, "Expected a JSON string but found " + describe(value) + ".");
    }
    return value.get<std::string>();
}

std::int64_t asInt64(const Json& value, std::string_view path) {
    if (value.is_number_integer()) {
        // An unsigned value above the int64 maximum can only come from code, since the Builder
        // stores such values as raw text; it fails here instead of wrapping.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failAt(path, "The number does not fit a 64-bit integer.");
        }
        return value.get<std::int64_t>();
    }
    // Raw numbers reach this point; decimal::plainText normalises their text, and the result must
    // contain no "." to count as an integer.
    std::optional<std::string> text = numberText(value);
    if (!text) {
        failAt(path, "Expected a JSON integer but found " + describe(value) + ".");
    }
    std::optional<std::string> plain = decimal::plainText(*text);
    if (!plain || plain->find('.') != std::string::npos) {
        failAt(path, "Expected a JSON integer but found a number with a fraction or out of range.");
    }
    // A whole number within Decimal's range; it must still fit 64 bits.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(plain->c_str(), &end, 10);
    // errno was cleared just before the call, so ERANGE can only come from strtoll; the end check
    // refuses any text that strtoll did not consume.
    if (errno == ERANGE || end != plain->c_str() + plain->size()) {
        failAt(path, "The number does not fit a 64-bit integer.");
    }
    return parsed;
}

bool asBoolean(const Json& value, std::string_view path) {
    if (!value.is_boolean()) {
        failAt(path, "Expected a JSON boolean but found " + describe(value) + ".");
    }
    return value.get<bool>();
}

double asNumber(const Json& value, std::string_view path) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (isRawNumber(value)) {
        // strtod overflows to HUGE_VAL, so a raw text such as "1e400" comes back as infinity
        // instead of failing.
        return std::strtod(rawText(value).c_str(), nullptr);
    }
    failAt(path, "Expected a JSON number but found " + describe(value) + ".");
}

// The reader keeps a pointer to `value`, which must outlive it; a non-object fails here at
// construction, so every later lookup can assume an object.
ObjectReader::ObjectReader(const Json& value, std::string path) : object_(&value), path_(std::move(path)) {
    if (!value.is_object()) {
        failAt(path_, "Expected a JSON object but found " + describe(value) + ".");
    }
}

// Nested keys are joined with dots: path "station" and key "grid" give "station.grid", and at the
// top level the key stands alone.
std::string ObjectReader::pathOf(std::string_view key) const {
    if (path_.empty()) {
        return std::string(key);
    }
    return path_ + "." + std::string(key);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const {
    const Json* member = find(key);
    // A member that holds null counts as absent here, so the optional readers return nothing for
    // it. require accepts such a member, and the typed reader then fails with "found null".
    return member && !member->is_null();
}

const Json& ObjectReader::require(std::string_view key) const {
    const Json* member = find(key);
    if (!member) {
        failMissing(pathOf(key));
    }
    return *member;
}

std::string ObjectReader::string(std::string_view key) const {
    return asString(require(key), pathOf(key));
}
std::int64_t ObjectReader::int64(std::string_view key) const {
    return asInt64(require(key), pathOf(key));
}

int ObjectReader::int32(std::string_view key) const {
    // The value is read as 64 bits first, so the 64-bit errors are reported before the 32-bit
    // range check.
    std::int64_t value = int64(key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        fail(key, "The number does not fit a 32-bit integer.");
    }
    return static_cast<int>(value);
}

bool ObjectReader::boolean(std::string_view key) const {
    return asBoolean(require(key), pathOf(key));
}
double ObjectReader::number(std::string_view key) const {
    return asNumber(require(key), pathOf(key));
}
ObjectReader ObjectReader::object(std::string_view key) const {
    return ObjectReader(require(key), pathOf(key));
}

const Json& ObjectReader::array(std::string_view key) const {
    const Json& member = require(key);
    if (!member.is_array()) {
        fail(key, "Expected a JSON array but found " + describe(member) + ".");
    }
    return member;
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    return has(key) ? std::optional(string(key)) : std::nullopt;
}
std::optional<std::int64_t> ObjectReader::optionalInt64(std::string_view key) const {
    return has(key) ? std::optional(int64(key)) : std::nullopt;
}
std::optional<int> ObjectReader::optionalInt32(std::string_view key) const {
    return has(key) ? std::optional(int32(key)) : std::nullopt;
}
std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    return has(key) ? std::optional(boolean(key)) : std::nullopt;
}
std::optional<double> ObjectReader::optionalNumber(std::string_view key) const {
    return has(key) ? std::optional(number(key)) : std::nullopt;
}

void ObjectReader::fail(std::string_view key, std::string_view message) const {
    failAt(pathOf(key), message);
}

std::string writeCompact(const Json& value) {
    if (isRawNumber(value)) {
        return rawText(value);
    }
    // Compact output without ASCII escaping; invalid UTF-8 in strings is replaced by U+FFFD
    // instead of throwing.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "/" only occurs inside strings in JSON text, so this escapes exactly those.
    if (text.find('/') == std::string::npos) {
        return text;
    }
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') {
            escaped += "\\/";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string writePretty(const Json& value) {
    std::string out;
    appendPretty(out, value, 0);
    return out;
}

} // namespace tolvan::json
