#pragma once

// Unicode text rules used throughout the contact model. Every function has an
// ASCII fast path; logbooks are mostly ASCII and these run per field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::text {

bool isASCII(std::string_view text) noexcept;

// True when every byte is printable ASCII (0x20 to 0x7e) and none of the
// `excluded` bytes: text a JSON writer may put between quotes as it is.
// Checked eight bytes at a time, as long lists of such texts are written.
template <char... excluded> bool isPrintableASCIIWithout(std::string_view text) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Exact for "some byte is zero", whatever the others hold.
    [[maybe_unused]] const auto hasZeroByte = [](std::uint64_t word) { return ((word - ones) & ~word & highs) != 0; };
    std::size_t index = 0;
    for (; index + 8 <= text.size(); index += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + index, sizeof word);
        // A byte with its high bit set, below 0x20 (its borrow shows in its
        // own high bit first) or 0x7f (which the added one carries to 0x80).
        if (((word | (word - ones * 0x20) | (word + ones)) & highs) != 0 ||
            (hasZeroByte(word ^ (ones * static_cast<unsigned char>(excluded))) || ...))
            return false;
    }
    for (; index < text.size(); ++index) {
        const char c = text[index];
        if (c < 0x20 || c > 0x7e || ((c == excluded) || ...))
            return false;
    }
    return true;
}

// True when every byte is a character (extended grapheme cluster) of its
// own: ASCII without CR LF, the one ASCII pair that makes a single cluster.
// Fast paths that count characters as bytes must test this, not isASCII.
bool isOneBytePerCharacter(std::string_view text) noexcept;

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Locale-independent Unicode default case mapping.
std::string uppercased(std::string_view text);
std::string lowercased(std::string_view text);

// Leading and trailing white space and line breaks removed: tab, U+000A to
// U+000D, U+0085 and every Unicode space, line or paragraph separator.
std::string_view trimmed(std::string_view text) noexcept;

// The runs of characters that are not White_Space (line breaks included), in
// order, empty runs dropped.
std::vector<std::string_view> whiteSpaceSeparatedRuns(std::string_view text);

// The numeric characters of the text in order (an extended grapheme cluster
// counts when its first scalar has a Unicode numeric type other than none),
// at most `limit` of them.
std::string numericCharacters(std::string_view text, std::size_t limit = std::string_view::npos);

// Every occurrence of `target` replaced by `replacement` (non-overlapping,
// left to right). `target` must not be empty.
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement);

// Unicode canonical equivalence (NFC forms compared; ASCII compared directly).
// A text that is not valid UTF-8 equals only the same bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Walks UTF-8 text by extended grapheme clusters. Offsets are byte offsets
// into the text; invalid UTF-8 bytes count as one cluster each.
class GraphemeWalker {
public:
    explicit GraphemeWalker(std::string_view text);
    ~GraphemeWalker();
    GraphemeWalker(const GraphemeWalker&) = delete;
    GraphemeWalker& operator=(const GraphemeWalker&) = delete;

    // Byte offset of the cluster boundary that follows `offset` (which must be
    // a boundary below the text's size).
    std::size_t next(std::size_t offset);

    // The offset after `count` clusters starting at `offset`, or npos when
    // fewer than `count` clusters remain.
    std::size_t advance(std::size_t offset, std::size_t count);

    // True when a cluster boundary lies at `offset`.
    bool isBoundary(std::size_t offset);

    // The start of the first cluster at or after `from` that is exactly the
    // ASCII character `c`, or npos.
    std::size_t find(char c, std::size_t from);

    // Like find, for an ASCII needle compared without regard to case; the
    // match must begin and end on cluster boundaries.
    std::size_t findCaseInsensitive(std::string_view asciiNeedle, std::size_t from);

private:
    struct Impl;
    std::string_view text_;
    Impl* impl_ = nullptr; // created on first non-ASCII need
    Impl& impl();
};

} // namespace tolvan::text
