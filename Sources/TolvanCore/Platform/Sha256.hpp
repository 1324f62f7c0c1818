#pragma once

#include <array>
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

} // namespace tolvan
