#include "Platform/Sha256.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace tolvan {

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed.");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string result(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        result[2 * i] = hex[digest[i] >> 4];
        result[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return result;
}

} // namespace tolvan
