#include "Platform/Sha256.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace tolvan {
namespace {

// Fingerprints are computed per record, hundreds of thousands at a time: the
// digest implementation is fetched once and each thread reuses one context,
// which saves most of the cost of a short digest.
const EVP_MD* sha256Implementation() {
    static const EVP_MD* implementation = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return implementation;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

EVP_MD_CTX* threadContext() {
    thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    return context.get();
}

} // namespace

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = threadContext();
    if (!context || EVP_DigestInit_ex2(context, sha256Implementation(), nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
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
