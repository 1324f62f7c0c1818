// UTF-8 checking and repair of bytes from outside, against Unicode's
// maximal-subpart rule and, for many random byte strings, against ICU.

#include "Platform/Utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <random>

namespace tolvan {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairsEachMaximalSubpartWithOneReplacement) {
    struct Case {
        std::string bytes;
        std::string repaired;
    };
    const std::vector<Case> cases = {
        {"DL1ABC", "DL1ABC"},
        {"Caf\xC3\xA9 \xF0\x9F\x93\xBB", "Caf\xC3\xA9 \xF0\x9F\x93\xBB"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xC3", fffd}, // truncated at the end
        {"\xE2\x82"
         "x",
         fffd + "x"},                                    // truncated three-byte form: one subpart
        {"\xF0\x9F\x93", fffd},                          // truncated four-byte form
        {"\xC0\xAF", fffd + fffd},                       // overlong: no subpart longer than a byte
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                       // lone continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::repaired(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::isValid(c.bytes), c.bytes == c.repaired) << testing::PrintToString(c.bytes);
    }
}

// ICU's conversion with U+FFFD substitution, back to UTF-8.
std::string icuRepaired(const std::string& bytes) {
    std::u16string utf16(bytes.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
    int32_t outLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, utf16.data(), length, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

TEST(Utf8, AgreesWithICUOnRandomBytes) {
    std::mt19937 random(20240305);
    // Bytes around the boundaries of the UTF-8 forms, so that near-valid
    // sequences are frequent.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes)
            b = static_cast<char>(interesting[random() % sizeof interesting]);
        ASSERT_EQ(utf8::repaired(bytes), icuRepaired(bytes)) << testing::PrintToString(bytes);
    }
}

} // namespace
} // namespace tolvan
