#pragma once

// Byte tests of the fast text scanners: ASCII bytes, and eight bytes at a
// time.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tolvan::bytes {

inline bool isASCIIByte(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x80;
}

inline char foldASCII(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `count` (4 or 8) bytes from `p` as a little-endian number.
constexpr std::uint64_t load(const char* p, int count) noexcept {
    if (std::is_constant_evaluated()) {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(p[i]);
        }
        return value;
    }
    if (count == 8) {
        std::uint64_t value;
        std::memcpy(&value, p, 8);
        return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
    }
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return std::endian::native == std::endian::little ? value : __builtin_bswap32(value);
}

// Eight bytes at a time: the high bit of each byte that is `c`, at least of
// the lowest such byte (a borrow may mark bytes above it too).
inline constexpr std::uint64_t everyByte = 0x0101010101010101ull;
inline constexpr std::uint64_t highBits = 0x8080808080808080ull;
inline std::uint64_t bytesEqual(std::uint64_t word, char c) noexcept {
    const std::uint64_t x = word ^ (everyByte * static_cast<unsigned char>(c));
    return (x - everyByte) & ~x & highBits;
}

// The same with no mark but on bytes that are `c`.
inline std::uint64_t bytesExactlyEqual(std::uint64_t word, char c) noexcept {
    constexpr std::uint64_t lowBits = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t x = word ^ (everyByte * static_cast<unsigned char>(c));
    return ~(((x & lowBits) + lowBits) | x) & highBits;
}


} // namespace tolvan::bytes
