/*
 * Checks and repairs UTF-8 against the well-formed byte sequences of the Unicode standard. For one
 * lead byte, sequenceLength decides how many bytes form a valid scalar, or how long the broken
 * prefix is. isValid uses it to reject; repaired uses it to copy valid sequences and to replace
 * each maximal ill-formed subpart with one fixed three-byte sequence.
 */
#include "Platform/Utf8.hpp"

#include <cstddef>

namespace tolvan::utf8 {
namespace {

// Length of the well-formed sequence at `i`, or 0 when none starts there. On 0,
// `subpart` is the length of the maximal subpart to replace (at least 1).
std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t& subpart) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    subpart = 1;
    std::size_t need;
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
    // ED and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and lone continuation bytes start no sequence, and subpart stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size())
            return 0;
        const unsigned char b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return 0;
        // subpart grows with each good byte. For E2 82 followed by 'A' it ends at 2, so one
        // replacement covers E2 82 and the 'A' is kept.
        subpart = k + 1;
    }
    return need;
}

} // namespace

bool isValid(std::string_view bytes) noexcept {
    std::size_t i = 0, subpart = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(bytes, i, subpart);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string repaired(std::string_view bytes) {
    if (isValid(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0, subpart = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequenceLength(bytes, i, subpart);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += subpart;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace tolvan::utf8
