/*
 * Copies a text into padded storage for simdjson, checks number tokens against JSON's grammar, and
 * walks values the reader skips. checkDeeply and the header's checkValue call each other, one
 * level deeper per element or member, and every failure throws GiveUp.
 */
#include "Platform/OnDemandJson.hpp"

namespace tolvan::ondemand {

namespace {

// Moves `at` past a run of ASCII digits and reports whether there was at least one.
bool digitsAt(std::string_view token, std::size_t& at) noexcept {
    const std::size_t start = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') {
        ++at;
    }
    return at != start;
}

} // namespace

PaddedDocument::PaddedDocument(std::string_view text)
    : bytes_(std::make_unique_for_overwrite<char[]>(text.size() + simdjson::SIMDJSON_PADDING)) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    // The padding is zeroed so reads past the text see no leftover bytes; a failed iterate throws
    // GiveUp through take.
    std::memset(bytes_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    document_ = take(parser_.iterate(bytes_.get(), text.size(), text.size() + simdjson::SIMDJSON_PADDING));
}

bool isNumberToken(std::string_view token) noexcept {
    std::size_t at = 0;
    if (at < token.size() && token[at] == '-') {
        ++at;
    }
    // A leading zero stands alone: with "01", `at` stops after the 0, and the final check rejects
    // the unread 1.
    if (at < token.size() && token[at] == '0') {
        ++at;
    } else if (!digitsAt(token, at)) {
        return false;
    }
    if (at < token.size() && token[at] == '.') {
        ++at;
        // A fraction needs a digit after the point, so "1." is rejected.
        if (!digitsAt(token, at)) {
            return false;
        }
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
            ++at;
        }
        if (!digitsAt(token, at)) {
            return false;
        }
    }
    return at == token.size();
}

void checkDeeply(od::value value, int depth) {
    // Past 64 levels the text is left to the general decoder.
    if (depth > 64) {
        throw GiveUp{};
    }
    switch (take(value.type())) {
    case od::json_type::string:
        (void)stringOf(value);
        return;
    case od::json_type::boolean:
        (void)take(value.get_bool());
        return;
    case od::json_type::null:
        // The type comes from the first character only; is_null checks the whole literal.
        if (!take(value.is_null())) {
            throw GiveUp{};
        }
        return;
    case od::json_type::number:
        (void)numberOf(value);
        return;
    case od::json_type::array:
        for (auto element : take(value.get_array())) {
            od::value item = take(std::move(element));
            checkValue(item, depth + 1);
        }
        return;
    case od::json_type::object:
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            (void)keyOf(field);
            checkValue(field.value(), depth + 1);
        }
        return;
    }
    // A type outside the cases above gives up rather than passing unchecked.
    throw GiveUp{};
}

} // namespace tolvan::ondemand
