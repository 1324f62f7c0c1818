#pragma once

// Finding and counting extended grapheme clusters in a long text fast: ADIF
// counts its field lengths in clusters, and a logbook is megabytes of them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "Platform/ByteScan.hpp"
#include "Platform/Text.hpp"

namespace tolvan::text {

using bytes::bytesEqual;
using bytes::foldASCII;
using bytes::isASCIIByte;
using bytes::load;

namespace clusters {

// Bytes of a two-byte sequence for U+0080 to U+02FF (Latin letters and signs
// of Western logbooks): such a character is never Extend, SpacingMark or
// Prepend, so it joins neither its neighbours nor they it, except for a
// combining mark that follows it.
inline bool isPlainPair(std::string_view text, std::size_t p) noexcept {
    const auto lead = static_cast<unsigned char>(text[p]);
    return lead >= 0xC2 && lead <= 0xCB && p + 1 < text.size() &&
           (static_cast<unsigned char>(text[p + 1]) & 0xC0) == 0x80;
}

// True when the two bytes before `p` are a character of U+0080 to U+05FF,
// none of which is Prepend: an ASCII character at `p` starts a cluster.
inline bool followsNonPrepend(std::string_view text, std::size_t p) noexcept {
    if (p < 2 || (static_cast<unsigned char>(text[p - 1]) & 0xC0) != 0x80) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(text[p - 2]);
    return lead >= 0xC2 && lead <= 0xD7;
}

} // namespace clusters

// The text seen as extended grapheme clusters. ASCII next to ASCII, and next
// to the Latin letters of isPlainPair, is decided on the bytes (every such
// character is a cluster of its own, CR LF is one cluster); the walker is
// asked only next to other non-ASCII bytes. Offsets are byte offsets into the
// whole text; `end` limits a search to a part of it that begins and ends on
// cluster boundaries, which splits the same way as the whole text does.
class GraphemeClusters {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    explicit GraphemeClusters(std::string_view text) : text_(text), walker_(text) {}

    std::string_view text() const noexcept { return text_; }

    // True when the punctuation byte at `p` (never CR or LF) is a cluster of
    // its own; a "<" followed by a combining mark is not a "<".
    bool isLone(std::size_t p) {
        return isBoundaryBefore(p) && (p + 1 >= text_.size() || isBoundaryAfterASCII(p + 1));
    }

    // The first cluster in [from, end) that is exactly `c`.
    std::size_t findLone(char c, std::size_t from, std::size_t end) {
        // Tags and the gaps between fields are short: look near first.
        const std::size_t near = std::min(end, from + 16);
        for (; from < near; ++from) {
            if (text_[from] == c && isLone(from)) {
                return from;
            }
        }
        while (from < end) {
            const void* hit = std::memchr(text_.data() + from, c, end - from);
            if (!hit) {
                return npos;
            }
            auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
            if (isLone(p)) {
                return p;
            }
            from = p + 1;
        }
        return npos;
    }

    // The first occurrence in [from, end) of `tag` (upper-case ASCII starting
    // with "<"), compared without regard to case, beginning and ending on
    // cluster boundaries.
    std::size_t findTag(std::string_view tag, std::size_t from, std::size_t end) {
        return findTags(tag, tag, from, end).first;
    }

    // The first occurrence of either tag (both of one length and with the
    // same second byte), and whether it is the first.
    std::pair<std::size_t, bool> findTags(std::string_view first, std::string_view second, std::size_t from,
                                          std::size_t end) {
        const std::size_t length = first.size();
        const char upper = first[1];
        const char lower = (upper >= 'A' && upper <= 'Z') ? static_cast<char>(upper - 'A' + 'a') : upper;
        std::size_t p = from;
        while (p + length <= end) {
            // Every field starts with "<": candidates are the "<" followed by
            // the tags' second byte, found eight bytes at a time.
            while (p + 9 <= end) {
                const std::uint64_t next = load(text_.data() + p + 1, 8);
                const std::uint64_t marks = bytesEqual(load(text_.data() + p, 8), '<') &
                                            (bytesEqual(next, upper) | bytesEqual(next, lower));
                if (marks != 0) {
                    p += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
                    break;
                }
                p += 8;
            }
            while (p + length <= end && text_[p] != '<') {
                ++p;
            }
            if (p + length > end) {
                return {npos, false};
            }
            const auto matches = [&](std::string_view tag) {
                for (std::size_t k = 1; k < length; ++k) {
                    if (foldASCII(text_[p + k]) != tag[k]) {
                        return false;
                    }
                }
                return true;
            };
            const bool isFirst = matches(first);
            if ((isFirst || matches(second)) && isBoundaryBefore(p) &&
                (p + length >= end || isBoundaryAfterASCII(p + length))) {
                return {p, isFirst};
            }
            ++p;
        }
        return {npos, false};
    }

    // The offset `count` clusters after the boundary `p`, or npos when fewer
    // than `count` clusters lie before `end`.
    [[gnu::always_inline]] std::size_t advance(std::size_t p, std::uint64_t count, std::size_t end) {
        // Mostly ASCII without CR: a byte a cluster, the last one ended by
        // ASCII after it (or by `end`).
        if (count <= end - p) {
            const std::size_t last = p + static_cast<std::size_t>(count);
            unsigned char bits = 0;
            bool carriageReturn = false;
            for (std::size_t i = p; i < last; ++i) {
                const char c = text_[i];
                bits |= static_cast<unsigned char>(c);
                carriageReturn |= c == '\r';
            }
            if (bits < 0x80 && !carriageReturn && (last == end || isASCIIByte(text_[last]))) {
                return last;
            }
        }
        return advanceByClusters(p, count, end);
    }

private:
    std::size_t advanceByClusters(std::size_t p, std::uint64_t count, std::size_t end) {
        while (count > 0) {
            if (p >= end) {
                return npos;
            }
            const char c = text_[p];
            if (isASCIIByte(c)) {
                if (p + 1 == end) {
                    ++p;
                    --count;
                    continue;
                }
                const char following = text_[p + 1];
                if (isASCIIByte(following)) {
                    p += (c == '\r' && following == '\n') ? 2 : 1;
                    --count;
                    continue;
                }
                if (clusters::isPlainPair(text_, p + 1)) {
                    ++p;
                    --count;
                    continue;
                }
            } else if (clusters::isPlainPair(text_, p)) {
                if (p + 2 >= end) {
                    p = end;
                    --count;
                    continue;
                }
                if (isASCIIByte(text_[p + 2]) || clusters::isPlainPair(text_, p + 2)) {
                    p += 2;
                    --count;
                    continue;
                }
            }
            p = std::min(walker_.next(p), end);
            --count;
        }
        return p;
    }

    // Before the ASCII byte at `p`.
    bool isBoundaryBefore(std::size_t p) {
        return p == 0 || isASCIIByte(text_[p - 1]) || clusters::followsNonPrepend(text_, p) || walker_.isBoundary(p);
    }
    // At `p`, after an ASCII byte.
    bool isBoundaryAfterASCII(std::size_t p) {
        return isASCIIByte(text_[p]) || clusters::isPlainPair(text_, p) || walker_.isBoundary(p);
    }

    std::string_view text_;
    GraphemeWalker walker_;
};

} // namespace tolvan::text
