/*
 * Encodes bytes as standard padded base64 and decodes it back through one 64-character alphabet.
 * Decoding uses a 256-entry table, built at compile time, in which every byte outside the alphabet
 * maps to -1. Encoding packs each three bytes into a 24-bit number and emits four 6-bit digits.
 * Decoding reads four digits back into 24 bits and emits up to three bytes, fewer only when the
 * final group is padded.
 */
#include "Platform/Base64.hpp"

#include <array>
#include <cstdint>

namespace tolvan::base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Evaluated as a constant expression; every byte not in the alphabet, '=' included, stays -1,
// which decoded() treats as a refusal.
constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

} // namespace

std::string encoded(std::string_view bytes) {
    std::string out;
    // Each full or partial group of three bytes becomes four characters: 4 bytes reserve (4 + 2) /
    // 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t triple =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
            static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(triple >> 18) & 0x3F]);
        out.push_back(alphabet[(triple >> 12) & 0x3F]);
        out.push_back(alphabet[(triple >> 6) & 0x3F]);
        out.push_back(alphabet[triple & 0x3F]);
    }
    // 0, 1 or 2 bytes are left over; for example the single byte "M" (0x4D) gives the triple
    // 0x4D0000 and the text "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t triple = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            triple |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(alphabet[(triple >> 18) & 0x3F]);
        out.push_back(alphabet[(triple >> 12) & 0x3F]);
        out.push_back(rest == 2 ? alphabet[(triple >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> decoded(std::string_view text) {
    static constexpr auto table = decodingTable();
    // Only lengths that are a multiple of four are accepted, so unpadded text is refused; empty
    // text decodes to no bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Padding is recognised only in the final group; a '=' anywhere else looks up -1 and
        // refuses the text.
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t quad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::int8_t v = 0;
            if (k < 4 - padding) {
                v = table[static_cast<unsigned char>(text[i + k])];
                if (v < 0)
                    return std::nullopt;
            }
            // Padded positions shift in zero bits, so the group still fills 24 bits.
            quad = (quad << 6) | static_cast<std::uint32_t>(v);
        }
        // For "TQ==" the padding is 2 and the quad is 0x4D0000, so only the byte 0x4D is emitted.
        out.push_back(static_cast<char>((quad >> 16) & 0xFF));
        if (padding < 2)
            out.push_back(static_cast<char>((quad >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(quad & 0xFF));
    }
    return out;
}

} // namespace tolvan::base64
