#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of the bytes.
Sha256Digest sha256(std::string_view bytes);

// A digest as 64 lower-case hexadecimal characters.
std::string hexOf(const Sha256Digest& digest);
// The same 64 characters written to `out`.
void writeHex(const Sha256Digest& digest, char* out) noexcept;
// The digest that 64 lower-case hexadecimal characters spell; nothing for
// any other text (upper case included).
std::optional<Sha256Digest> digestOfHex(std::string_view text) noexcept;

// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// A SHA-256 in hexadecimal (or another text of at most 64 bytes) held in
// place: a run keeps hundreds of thousands of them, and as strings each
// would be an allocation of its own.
class HashText {
public:
    static constexpr std::size_t capacity = 64;

    HashText() = default;
    // std::length_error for a text longer than `capacity`.
    explicit HashText(std::string_view text) : size_(static_cast<std::uint8_t>(text.size())) {
        if (text.size() > capacity)
            throw std::length_error("a hash text is longer than 64 bytes");
        text.copy(bytes_.data(), text.size());
    }

    // The digest's 64 hex digits.
    explicit HashText(const Sha256Digest& digest) noexcept : size_(capacity) { writeHex(digest, bytes_.data()); }

    std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return size_ == 0; }

    friend bool operator==(const HashText& a, const HashText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const HashText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::array<char, capacity> bytes_{};
    std::uint8_t size_ = 0;
};

} // namespace tolvan
