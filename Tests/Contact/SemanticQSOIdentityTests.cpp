/*
 * Tests how SemanticQSOIdentity normalises its five fields when it is constructed. The canonical
 * string joins call, timestamp, band and mode with a 0x1F separator and leaves frequency out.
 * Equality, sha256 and std::hash all follow that canonical string. fromJSON, by contrast, keeps
 * the values exactly as they are given.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Json.hpp"

using namespace tolvan;

namespace {

// The defaults let each case change just one field.
SemanticQSOIdentity identity(const char* call, const char* timestamp = "20240105123456",
                             const char* band = "20m", const char* mode = "FT8",
                             const char* frequency = "14.074") {
    return SemanticQSOIdentity(call, timestamp, band, mode, frequency);
}

} // namespace

TEST(SemanticQSOIdentity, NormalisesEachField) {
    // Traced results: the call loses surrounding spaces, tab, CR and LF and is upper-cased,
    // non-ASCII letter included. The timestamp loses its leading U+3000 space, whitespace runs
    // shrink to one space, and spaces around the colon vanish. The band is lower-cased with comma
    // turned to dot, the mode is upper-cased, and the frequency turns comma to dot and drops its
    // trailing zero.
    auto made = SemanticQSOIdentity(" \tdl1\xC3\xA4"
                                    "b\r\n",
                                    "\u3000"
                                    "20240105 \t12 : 34\n",
                                    " 2,5CM ", " ft4 ", " 14,0740 ");
    EXPECT_EQ(made.call, "DL1\xC3\x84"
                         "B");
    EXPECT_EQ(made.timestamp, "20240105 12:34");
    EXPECT_EQ(made.band, "2.5cm");
    EXPECT_EQ(made.mode, "FT4");
    EXPECT_EQ(made.frequency, "14.074");
    EXPECT_EQ(made.canonicalString(), "DL1\xC3\x84"
                                      "B\x1F"
                                      "20240105 12:34\x1F"
                                      "2.5cm\x1F"
                                      "FT4");
    // SHA-256 of that canonical text.
    EXPECT_EQ(made.sha256(), "0bdcab522294d2a51a6348040d388f2bd6fb733619371276996fa15a2c232686");

    // A frequency that cannot be read as a number is kept as given. Otherwise a unit suffix is
    // dropped, trailing zeros are trimmed ("7,0" becomes "7"), an exponent is expanded, and an
    // empty value stays empty.
    struct {
        const char* given;
        const char* expected;
    } frequencies[] = {{"abc", "abc"}, {" 7,0 ", "7"}, {"14.074 MHz", "14.074"}, {"", ""}, {"1e3", "1000"}};
    for (const auto& c : frequencies) {
        EXPECT_EQ(identity("N0CALL", "1", "20m", "CW", c.given).frequency, c.expected) << c.given;
    }
    // Spaces beside colons are removed, but no colon is inserted into "1234".
    EXPECT_EQ(identity("N0CALL", "20240105 : 1234 :56").timestamp, "20240105:1234:56");
}

TEST(SemanticQSOIdentity, EqualityFollowsTheCanonicalString) {
    EXPECT_EQ(identity(" n0call "), identity("N0CALL"));
    EXPECT_EQ(identity("N0CALL", "20240105 123456"), identity("N0CALL", "20240105   123456"));
    // Whether whitespace separates date and time matters, but how much whitespace does not.
    EXPECT_NE(identity("N0CALL", "20240105123456"), identity("N0CALL", "20240105 123456"));
    EXPECT_EQ(identity("N0CALL", "1", "20M"), identity("N0CALL", "1", " 20m "));
    EXPECT_EQ(identity("N0CALL", "1", "2,5cm"), identity("N0CALL", "1", "2.5cm"));
    EXPECT_NE(identity("N0CALL", "1", "20m", "FT8"), identity("N0CALL", "1", "20m", "FT4"));

    // Frequency takes no part in equality, hashing or the fingerprint.
    auto a = identity("N0CALL", "1", "20m", "FT8", "14.074");
    auto b = identity("N0CALL", "1", "20m", "FT8", "7.0");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.sha256(), b.sha256());
    EXPECT_EQ(std::hash<SemanticQSOIdentity>{}(a), std::hash<SemanticQSOIdentity>{}(b));

    // Fields that hold the separator can join to the same canonical text.
    EXPECT_EQ(identity("A\x1F"
                       "B",
                       "C"),
              identity("A", "B\x1F"
                            "C"));

    // The hash is always 64 lowercase hex digits, even when every field is empty or the call is a
    // four-byte character.
    for (const auto& made : {a, identity(""), identity("\xF0\x9F\x98\x80", "", "", "", "")}) {
        const std::string hash = made.sha256();
        EXPECT_EQ(hash.size(), 64u);
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    }
}

// Nothing is trimmed or re-cased on decoding, so stored values read back exactly as they were
// written.
TEST(SemanticQSOIdentity, JSONKeepsValuesAsTheyStand) {
    auto decoded = SemanticQSOIdentity::fromJSON(json::parse(
        R"({"call":" n0call ","timestamp":"20240105  1234","band":"20M","mode":"ft8","frequency":"14,0740"})"));
    EXPECT_EQ(decoded.call, " n0call ");
    EXPECT_EQ(decoded.timestamp, "20240105  1234");
    EXPECT_EQ(decoded.band, "20M");
    EXPECT_EQ(decoded.mode, "ft8");
    EXPECT_EQ(decoded.frequency, "14,0740");

    auto made = identity("N0CALL");
    auto back = SemanticQSOIdentity::fromJSON(made.toJSON());
    EXPECT_EQ(back.canonicalString(), made.canonicalString());
    EXPECT_EQ(back.frequency, made.frequency);
    EXPECT_EQ(made.toJSON(), json::parse(R"({"call":"N0CALL","timestamp":"20240105123456","band":"20m",
                                             "mode":"FT8","frequency":"14.074"})"));

    // A missing frequency, a numeric timestamp, a null call and a non-object document each throw.
    for (const char* bad :
         {R"({"call":"A","timestamp":"1","band":"20m","mode":"CW"})",
          R"({"call":"A","timestamp":1,"band":"20m","mode":"CW","frequency":""})",
          R"({"call":null,"timestamp":"1","band":"20m","mode":"CW","frequency":""})", R"([])"}) {
        EXPECT_THROW(SemanticQSOIdentity::fromJSON(json::parse(bad)), json::DecodingError) << bad;
    }
}
