// Fingerprints are short texts hashed by the hundred thousand. OpenSSL 3's
// EVP digests free and allocate their state on every initialisation, which
// costs about as much as hashing such a text; its SHA-256 functions (the same
// implementation, deprecated as an interface) do not, and are used where the
// library still has them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Platform/Sha256.hpp"

#include <array>
#include <cstdint>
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

namespace {

// Each byte's two hex digits, so that a digest is spelled a pair at a time.
constexpr std::array<std::array<char, 2>, 256> hexPairs = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = {hex[byte >> 4], hex[byte & 0x0F]};
    return table;
}();

// Sixteen bytes at a time: loading a large state reads every digest's text.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

} // namespace

void writeHex(const Sha256Digest& digest, char* out) noexcept {
    for (const unsigned char byte : digest) {
        std::memcpy(out, hexPairs[byte].data(), 2);
        out += 2;
    }
}

std::string hexOf(const Sha256Digest& digest) {
    std::string result(digest.size() * 2, '\0');
    writeHex(digest, result.data());
    return result;
}

std::optional<Sha256Digest> digestOfHex(std::string_view text) noexcept {
    Sha256Digest digest;
    if (text.size() != 2 * digest.size())
        return std::nullopt;
    for (std::size_t block = 0; block < 4; ++block) {
        Bytes16 c;
        std::memcpy(&c, text.data() + 16 * block, 16);
        // Unsigned lanes wrap below '0' and 'a', so one compare tests a range.
        const auto digit = reinterpret_cast<Bytes16>(c - '0' < 10);
        const auto letter = reinterpret_cast<Bytes16>(c - 'a' < 6);
        const Bytes16 valid = digit | letter;
        std::uint64_t halves[2];
        std::memcpy(halves, &valid, 16);
        if ((halves[0] & halves[1]) != ~std::uint64_t{0})
            return std::nullopt;
        const Bytes16 nibbles = ((c - '0') & digit) | ((c - ('a' - 10)) & letter);
        unsigned char n[16];
        std::memcpy(n, &nibbles, 16);
        for (std::size_t i = 0; i < 8; ++i)
            digest[8 * block + i] = static_cast<unsigned char>(n[2 * i] << 4 | n[2 * i + 1]);
    }
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    return hexOf(sha256(bytes));
}

} // namespace tolvan
