#include "Platform/Json.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Platform/Decimal.hpp"

namespace tolvan::json {
namespace {

// Binary subtype marking a number kept as its exact text.
constexpr std::uint8_t rawNumberSubtype = 0x7E;

bool isRawNumber(const Json& value) noexcept {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == rawNumberSubtype;
}

std::string rawText(const Json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Builds the document like nlohmann's DOM parser, but keeps the text of
// every number that is not a 64-bit integer.
class Builder {
public:
    Json root;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) {
        if (value <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return put(Json(static_cast<std::int64_t>(value)));
        }
        std::string text = std::to_string(value);
        return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), rawNumberSubtype));
    }
    bool number_float(Json::number_float_t, const Json::string_t& text) {
        return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), rawNumberSubtype));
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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    std::vector<Json*> stack_;
    std::string key_;

    Json* place(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& container = *stack_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& slot = container[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
};

std::string describe(const Json& value) {
    if (value.is_null()) {
        return "null";
    }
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
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) {
                out += ",\n";
            }
            first = false;
            indent(depth + 1);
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
        out += writeCompact(value);
    }
}

} // namespace

Json parse(std::string_view text) {
    Builder builder;
    bool ok = false;
    try {
        ok =
            Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) {
        throw DecodingError("The given data was not valid JSON.");
    }
    return std::move(builder.root);
}

bool isNumber(const Json& value) noexcept {
    return value.is_number() || isRawNumber(value);
}

std::optional<std::string> numberText(const Json& value) {
    if (isRawNumber(value)) {
        return rawText(value);
    }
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
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failAt(path, "The number does not fit a 64-bit integer.");
        }
        return value.get<std::int64_t>();
    }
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
        return std::strtod(rawText(value).c_str(), nullptr);
    }
    failAt(path, "Expected a JSON number but found " + describe(value) + ".");
}

ObjectReader::ObjectReader(const Json& value, std::string path) : object_(&value), path_(std::move(path)) {
    if (!value.is_object()) {
        failAt(path_, "Expected a JSON object but found " + describe(value) + ".");
    }
}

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
