// Fingerprints are short texts hashed by the hundred thousand. OpenSSL 3's
// EVP digests free and allocate their state on every initialisation, which
// costs about as much as hashing such a text; its SHA-256 functions (the same
// implementation, deprecated as an interface) do not, and are used where the
// library still has them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Platform/Sha256.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
#define TOLVAN_SHA256_FUNCTIONS 1
#endif

namespace tolvan {
namespace {

#if !TOLVAN_SHA256_FUNCTIONS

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

#endif

} // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
#if TOLVAN_SHA256_FUNCTIONS
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest.data(), &context) != 1) {
        throw std::runtime_error("SHA-256 digest failed.");
    }
#else
    unsigned int length = 0;
    EVP_MD_CTX* context = threadContext();
    if (!context || EVP_DigestInit_ex2(context, sha256Implementation(), nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed.");
    }
#endif
    return digest;
}

std::string hexOf(const Sha256Digest& digest) {
    // Two hex digits a byte, from one table.
    static constexpr auto pairs = [] {
        constexpr char hex[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t byte = 0; byte < 256; ++byte) {
            table[2 * byte] = hex[byte >> 4];
            table[2 * byte + 1] = hex[byte & 0x0F];
        }
        return table;
    }();
    std::string result(digest.size() * 2, '\0');
    char* out = result.data();
    for (std::size_t i = 0; i < digest.size(); ++i) {
        std::memcpy(out + 2 * i, pairs.data() + 2 * digest[i], 2);
    }
    return result;
}

std::string sha256Hex(std::string_view bytes) {
    return hexOf(sha256(bytes));
}

} // namespace tolvan
