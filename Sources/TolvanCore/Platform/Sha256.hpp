#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tolvan {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of the bytes.
Sha256Digest sha256(std::string_view bytes);

// A digest as 64 lower-case hexadecimal characters.
std::string hexOf(const Sha256Digest& digest);

// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

} // namespace tolvan
