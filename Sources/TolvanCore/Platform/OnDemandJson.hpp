#pragma once

// Checked reading of JSON text through simdjson's On-Demand API, for the
// fast readers of large texts that must read exactly what the general
// decoder (Platform/Json) reads, or give up and leave the text to it.
//
// simdjson's first pass checks the whole text as UTF-8, strings for control
// characters and the brackets; it then reads only what it is asked for and
// passes over the rest without looking inside, and reads numbers its own
// way. These helpers check what it leaves out and throw GiveUp where its
// reading could differ from the general decoder's.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <simdjson.h>

namespace tolvan::ondemand {

namespace od = simdjson::ondemand;

// Thrown to give up on a text; the reader catches it and falls back.
struct GiveUp {};

template <typename T> T take(simdjson::simdjson_result<T> result) {
    T value;
    if (std::move(result).get(value) != simdjson::SUCCESS) {
        throw GiveUp{};
    }
    return value;
}

// The text with the room simdjson reads past its end, and the document
// over it; the text is copied, as a view has no such room.
class PaddedDocument {
public:
    explicit PaddedDocument(std::string_view text);
    od::document& document() noexcept { return document_; }
    // True when nothing follows the value that was read.
    bool atEnd() noexcept { return document_.current_location().error() == simdjson::OUT_OF_BOUNDS; }

private:
    std::unique_ptr<char[]> bytes_;
    od::parser parser_;
    od::document document_;
};

// The token of a scalar, without the white space simdjson leaves behind it.
inline std::string_view tokenOf(od::value& value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t')) {
        token.remove_suffix(1);
    }
    return token;
}

// The JSON grammar of a number, which simdjson does not check in a token it
// is only asked for as text.
bool isNumberToken(std::string_view token) noexcept;

// A number's token, checked; its value is the reader's to take.
inline std::string_view numberOf(od::value& value) {
    const std::string_view token = tokenOf(value);
    if (!isNumberToken(token)) {
        throw GiveUp{};
    }
    return token;
}

// simdjson passes over a string it was not asked to read as if it were a
// key when a colon follows it, and so would take `"a":"b":1]` for a member.
inline bool isFollowedByColon(od::value& value) {
    // The token reaches to the next one, or to the room past the text.
    const std::string_view token = value.raw_json_token();
    return token.data()[token.size()] == ':';
}

// A string value's text. A string without escapes is its bytes between the
// quotes, which the first pass has checked, taken without a copy; one with
// escapes is unescaped (and so checked) by simdjson, into its buffer.
inline std::string_view stringOf(od::value& value) {
    const std::string_view token = tokenOf(value);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"' || isFollowedByColon(value)) {
        throw GiveUp{};
    }
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
        return inner;
    }
    return take(value.get_string());
}

// A member's key; keys with escapes are rare and go through simdjson.
inline std::string_view keyOf(od::field& field) {
    const char* const start = field.key().raw();
    for (const char* at = start;; ++at) {
        if (*at == '"') {
            return {start, static_cast<std::size_t>(at - start)};
        }
        if (*at == '\\') {
            return take(field.unescaped_key());
        }
    }
}

// True for a null, false for any other value.
inline bool isNull(od::value& value) {
    if (take(value.type()) != od::json_type::null) {
        return false;
    }
    if (!take(value.is_null())) {
        throw GiveUp{};
    }
    return true;
}

void checkDeeply(od::value value, int depth);

// Checks a value that the reader does not keep as the general decoder would
// read it, nested at most 64 deep. Most are texts without escapes, which the
// first pass has checked in full.
inline void checkValue(od::value& value, int depth) {
    const std::string_view token = value.raw_json_token();
    if (token[0] == '"' && !isFollowedByColon(value) &&
        std::find(token.begin(), token.end(), '\\') == token.end()) {
        return;
    }
    checkDeeply(value, depth);
}

} // namespace tolvan::ondemand
