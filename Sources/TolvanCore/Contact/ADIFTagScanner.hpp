#pragma once

// Inside the ADIF code: the pieces of a tag, "<NAME:LENGTH:TYPE>".

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "Platform/ByteScan.hpp"
#include "Platform/Text.hpp"

namespace tolvan::adif {

using bytes::bytesExactlyEqual;
using bytes::everyByte;
using bytes::foldASCII;
using bytes::highBits;
using bytes::isASCIIByte;
using bytes::load;

// A tag's length piece: optional sign, ASCII digits, within the signed 64-bit
// range and not negative.
inline std::optional<std::uint64_t> parseLength(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (piece[0] == '+' || piece[0] == '-') {
        negative = piece[0] == '-';
        i = 1;
    }
    if (i == piece.size()) {
        return std::nullopt;
    }
    constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (negative) {
            // Only "-0", "-00", ... reads as a length that is not negative.
            if (digit != 0) {
                return std::nullopt;
            }
            continue;
        }
        if (value > (maximum - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// `mayBeNonASCII`: false when the name is known to be ASCII.
inline bool isEORName(std::string_view name, bool mayBeNonASCII) {
    if (name.size() == 3) {
        return foldASCII(name[0]) == 'E' && foldASCII(name[1]) == 'O' && foldASCII(name[2]) == 'R';
    }
    return mayBeNonASCII && !text::isASCII(name) && text::uppercased(name) == "EOR";
}

// Splits the tag that starts at `from` (after its "<") on the bytes when it
// is ASCII up to its ">" before `end`: the first two non-empty pieces between
// ":" separators, and the offset of the ">". False, with nothing decided, for
// any other tag.
inline bool scanPlainTag(std::string_view text, std::size_t from, std::size_t end, std::string_view (&pieces)[2],
                         int& pieceCount, std::size_t& close) noexcept {
    std::size_t start = from;
    // Returns true at the ">", false at a byte that is not ASCII.
    const auto separator = [&](std::size_t at, char c) {
        if (at > start && pieceCount < 2) {
            pieces[pieceCount++] = std::string_view(text.data() + start, at - start);
        }
        start = at + 1;
        if (c == '>') {
            close = at;
        }
    };
    std::size_t i = from;
    // Eight bytes at a time, each word's separators taken in order from one
    // exact mask.
    for (; i + 8 <= end; i += 8) {
        const std::uint64_t word = load(text.data() + i, 8);
        std::uint64_t marks = bytesExactlyEqual(word, ':') | bytesExactlyEqual(word, '>') | (word & highBits);
        while (marks != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            marks &= marks - 1;
            const char c = text[at];
            if (!isASCIIByte(c)) {
                return false;
            }
            separator(at, c);
            if (c == '>') {
                return true;
            }
        }
    }
    for (; i < end; ++i) {
        const char c = text[i];
        if (!isASCIIByte(c)) {
            return false;
        }
        if (c == ':' || c == '>') {
            separator(i, c);
            if (c == '>') {
                return true;
            }
        }
    }
    return false;
}

// True when the ASCII text holds a lower-case letter.
inline bool hasLowerASCII(std::string_view text) noexcept {
    const auto lower = [](std::uint64_t word) {
        // No byte is above 0x7F, so no sum carries into the next byte.
        return ((word + everyByte * (0x80 - 'a')) & ~(word + everyByte * (0x80 - 'z' - 1)) & highBits) != 0;
    };
    const std::size_t n = text.size();
    const char* p = text.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            if (lower(load(p + i, 8))) {
                return true;
            }
        }
        return lower(load(p + n - 8, 8));
    }
    if (n >= 4) {
        return lower(load(p, 4)) || lower(load(p + n - 4, 4));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 'a' && p[i] <= 'z') {
            return true;
        }
    }
    return false;
}

// parseLength for a piece of ASCII: up to 18 plain digits read directly.
inline std::optional<std::uint64_t> parsePlainLength(std::string_view piece) {
    if (piece.size() > 18) {
        return parseLength(piece);
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9) {
            return parseLength(piece);
        }
        value = value * 10 + digit;
    }
    return value;
}


} // namespace tolvan::adif
