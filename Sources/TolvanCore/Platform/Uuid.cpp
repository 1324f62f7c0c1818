/*
 * Generates random version-4 identifiers, parses and formats the 36-character hyphenated text
 * form, and hashes identifiers for unordered containers. random draws 16 bytes from a per-thread
 * Mersenne Twister that is seeded once from random_device, then forces the version and variant
 * bits. parse checks the length and the dash positions before it looks up each pair of hex digits
 * in a compile-time table. text writes upper-case digits with dashes before bytes 4, 6, 8 and 10,
 * so text() of a parsed value gives back the input, differing at most in letter case.
 */
#include "Platform/Uuid.hpp"

#include "Platform/Text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace tolvan {
Uuid Uuid::random() {
    // Each thread gets its own generator, so no locking is needed. The seed comes from eight
    // random_device draws through a seed_seq, because the engine's state is far larger than one
    // 32-bit seed could fill.
    static thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    Uuid uuid;
    const std::uint64_t high = generator();
    const std::uint64_t low = generator();
    // The copies use host byte order. Every bit is random, so where each byte of the two words
    // lands does not matter.
    std::memcpy(uuid.bytes.data(), &high, 8);
    std::memcpy(uuid.bytes.data() + 8, &low, 8);
    // Keeps the low nibble and sets the version nibble to 4. For example, 0xA7 becomes 0x47.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to binary 10, the RFC 4122 variant. For example, 0xF3 becomes 0xB3.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Checking the length and the four dash positions first keeps every index read below inside
    // the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Digit values from a table, without a branch per digit: ledgers parse
    // ids by the hundred thousand.
    static constexpr auto values = [] {
        std::array<std::int8_t, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(text::hexDigitValue(static_cast<char>(c)));
        return table;
    }();
    // Each byte's two hex digits begin at these offsets, which step over the dashes at 8, 13, 18
    // and 23. For example, byte 4 starts at offset 9.
    static constexpr std::uint8_t starts[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    Uuid uuid;
    int invalid = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        // The cast to unsigned char makes characters above 0x7F index 128 to 255 instead of going
        // negative.
        const int high = values[static_cast<unsigned char>(text[starts[byte]])];
        const int low = values[static_cast<unsigned char>(text[starts[byte] + 1])];
        // OR-ing keeps the sign bit of any negative table entry. A single bad digit therefore
        // makes invalid negative, and the check after the loop rejects the whole text without a
        // branch inside the loop.
        invalid |= high | low;
        // For example, "A7" gives 10 * 16 + 7 = 167. A byte built from a bad digit is thrown away
        // along with the whole result.
        uuid.bytes[byte] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (invalid < 0)
        return std::nullopt;
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            result += '-';
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 15];
    }
    return result;
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, uuid.bytes.data(), 8);
    std::memcpy(&b, uuid.bytes.data() + 8, 8);
    // Multiplying the second half before the XOR keeps identifiers whose two halves are equal from
    // all hashing to zero, which a plain a ^ b would do.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

} // namespace tolvan
