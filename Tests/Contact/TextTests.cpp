/*
 * Pins down the text and number helpers: locale-independent full case mapping, trimming and
 * splitting on Unicode white space, numeric-character extraction with an optional cap, canonical
 * equality, grapheme-cluster walking, lower-case SHA-256 hex, exact decimal rendering and the
 * printable-ASCII check. Each case compares the exact bytes of UTF-8 literals, so the expected
 * strings are the contract any change to those helpers must keep. Ill-formed bytes are expected to
 * survive trimming untouched and to make equality fall back to comparing bytes, rather than being
 * repaired.
 */
#include <gtest/gtest.h>

#include "Platform/Decimal.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/Text.hpp"

using namespace tolvan;

TEST(Text, CaseMappingIsLocaleIndependentAndFull) {
    EXPECT_EQ(text::uppercased("n0call/p"), "N0CALL/P");
    // Uppercasing can lengthen text, since one two-byte letter becomes two ASCII letters, so
    // output length must not be assumed to match input length.
    EXPECT_EQ(text::uppercased("stra\xC3\x9F"
                               "e"),
              "STRASSE");                  // sharp s -> SS
    EXPECT_EQ(text::uppercased("i"), "I"); // no Turkish dotted I
    EXPECT_EQ(text::lowercased("\xC3\x89"
                               "COLE 20M"),
              "\xC3\xA9"
              "cole 20m");
}

TEST(Text, TrimmingRemovesUnicodeSpacesAndLineBreaksOnly) {
    // ASCII white space, vertical tab and form feed included, is stripped from both ends while the
    // inside of the text is left alone.
    EXPECT_EQ(text::trimmed(" \t\r\n N0CALL \x0B\x0C"), "N0CALL");
    EXPECT_EQ(text::trimmed("\xC2\x85\xE2\x80\xA8"
                            "a b\xE3\x80\x80"),
              "a b");                                   // NEL, line separator, ideographic space
    EXPECT_EQ(text::trimmed("\xC2\xA0x\xC2\xA0"), "x"); // no-break space is a space separator
    EXPECT_EQ(text::trimmed("\x1F"
                            "x"),
              "\x1F"
              "x"); // unit separator is not space
    // Text made only of white space trims to empty text.
    EXPECT_EQ(text::trimmed("   "), "");
    // Trimming stops at the first end byte that is not well-formed white space, which is why the
    // inner spaces here survive as well.
    EXPECT_EQ(text::trimmed("\xFF x \xFE"), "\xFF x \xFE"); // ill-formed bytes stay
}

TEST(Text, WhiteSpaceRunsSplitOnAnyWhiteSpace) {
    // Any run of mixed white space, tabs and line breaks included, is one separator, and leading
    // or trailing white space yields no empty runs; punctuation such as the colon in ":34" stays
    // part of its run.
    auto runs = text::whiteSpaceSeparatedRuns("  20240105 \t 12 :34\n");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], "20240105");
    EXPECT_EQ(runs[1], "12");
    EXPECT_EQ(runs[2], ":34");
    // A multi-byte space separates like an ASCII one, while a multi-byte letter stays inside its
    // run.
    auto unicode = text::whiteSpaceSeparatedRuns("a\xE2\x80\x83"
                                                 "b\xC3\xA9");
    ASSERT_EQ(unicode.size(), 2u);
    EXPECT_EQ(unicode[1], "b\xC3\xA9");
    // Input made only of white space gives no runs at all, not one empty run.
    EXPECT_TRUE(text::whiteSpaceSeparatedRuns(" \n ").empty());
}

TEST(Text, NumericCharactersIncludeOtherScripts) {
    EXPECT_EQ(text::numericCharacters("2024-01-05"), "20240105");
    // The second argument caps how many characters are kept: nine digits with a cap of 8 keep the
    // first eight.
    EXPECT_EQ(text::numericCharacters("202401051", 8), "20240105");
    EXPECT_EQ(text::numericCharacters("\xD9\xA3"
                                      "x1"),
              "\xD9\xA3"
              "1"); // Arabic-Indic three
    // The cap counts characters, not bytes: the two-byte fraction is one character, so a cap of 1
    // keeps both of its bytes and drops the letter.
    EXPECT_EQ(text::numericCharacters("\xC2\xBD"
                                      "z",
                                      1),
              "\xC2\xBD"); // vulgar fraction one half
    // With no numeric character the result is empty text, not an absent value.
    EXPECT_EQ(text::numericCharacters("abc"), "");
}

TEST(Text, CanonicalEquivalence) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "cafe\xCC\x81", true},
        {"cafe", "caf\xC3\xA9", false},
        {"ABC", "ABC", true},
        {"ABC", "ABD", false},
        // Texts that are not UTF-8 compare by their bytes: decoded, every
        // ill-formed byte would read as U+FFFD.
        {"\xFF", "\xFF", true},
        {"\xFF", "\xFE", false},
        {"\xFF", "\xEF\xBF\xBD", false},
        {"caf\xC3\xA9\xFF", "cafe\xCC\x81\xFF", false},
        {"Jos\xC3\xA9\xC3", "Jos\xC3\xA9\xC3", true},
    };
    // Every case runs in both argument orders, so the comparison must be symmetric, the byte-wise
    // fallback included.
    for (const Case& c : cases) {
        EXPECT_EQ(text::canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(text::canonicallyEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

// The sample has a CR LF pair at bytes 1 and 2, letters carrying a combining mark at 4 to 6 and 7
// to 9, and a bare "<x" at 10 and 11: twelve bytes in seven clusters.
TEST(Text, GraphemeWalkerCountsUserPerceivedCharacters) {
    std::string sample = "a\r\nb"
                         "e\xCC\x81"
                         "<\xCC\x81"
                         "<x";
    text::GraphemeWalker walker(sample);
    // next returns the byte offset just past the cluster that starts at the given offset.
    EXPECT_EQ(walker.next(0), 1u);
    EXPECT_EQ(walker.next(1), 3u); // CR LF is one cluster
    EXPECT_EQ(walker.next(4), 7u); // e + combining acute
    // advance steps over whole clusters: four clusters from 0 are a, CR LF, b and the marked e,
    // ending at byte 7.
    EXPECT_EQ(walker.advance(0, 4), 7u);
    // Seven clusters reach exactly the end of the text, so the end offset itself is a valid
    // result.
    EXPECT_EQ(walker.advance(0, 7), sample.size());
    // Asking for more clusters than remain gives npos rather than stopping at the end.
    EXPECT_EQ(walker.advance(0, 8), std::string::npos);
    // Byte 2 is the LF inside the CR LF cluster, so it is not a boundary.
    EXPECT_FALSE(walker.isBoundary(2));
    // A "<" carrying a combining mark is not the character "<".
    EXPECT_EQ(walker.find('<', 0), 10u);
    // The case-insensitive search matches clusters the same way, so "<X" finds the bare "<x" at 10
    // and not the marked "<" at 7.
    EXPECT_EQ(walker.findCaseInsensitive("<X", 0), 10u);
}

// Digests must come out as 64 lower-case hex digits, checked for an empty input and for a
// three-byte one.
TEST(Hashing, Sha256IsLowerCaseHex) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// plainText writes a decimal literal without exponent, trailing zeros or negative zero: "-7.25E-1"
// moves the point one place left to give "-0.725". It keeps at most 38 significant digits and
// returns nothing for a 39th digit, for an exponent too large to expand, and for text that is not
// a complete number, such as "1." or empty text.
TEST(Decimal, PlainTextKeepsExactDigits) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"2e3", "2000"},
        {"1.50", "1.5"},
        {"-0.0", "0"},
        {"0.000120", "0.00012"},
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
        {"123456789012345678901234567890123456789", std::nullopt}, // 39 significant digits
        {"1e999999999", std::nullopt},
        {"14074000", "14074000"},
        {"-7.25E-1", "-0.725"},
        {"abc", std::nullopt},
        {"1.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal::plainText(c.in), c.out) << c.in;
    }
}

TEST(Decimal, LeadingNumberReadsThePrefix) {
    // The longest number at the start is read and what follows is ignored, so a unit after a space
    // is dropped; trailing zeros go as in plainText.
    EXPECT_EQ(decimal::leadingNumberPlainText("14.0740"), "14.074");
    EXPECT_EQ(decimal::leadingNumberPlainText("14.074 MHz"), "14.074");
    // A sign and a missing integer part are accepted, giving "0.5".
    EXPECT_EQ(decimal::leadingNumberPlainText("+.5x"), "0.5");
    // An "e" with no exponent digits after it ends the number before the "e".
    EXPECT_EQ(decimal::leadingNumberPlainText("7e"), "7");
    // Text that starts with no number gives nothing, and so does a lone point.
    EXPECT_EQ(decimal::leadingNumberPlainText("abc"), std::nullopt);
    EXPECT_EQ(decimal::leadingNumberPlainText("."), std::nullopt);
}

// Every byte value at every place of a text that spans a whole word and a
// tail, against the plain rule byte by byte.
TEST(Text, PrintableASCIIWithoutChecksEveryByteOfWordsAndTail) {
    // The excluded bytes match the template arguments below, so the reference rule rejects the
    // same three characters.
    const std::string_view excluded = "\"\\/";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // The reference rule: only bytes 0x20 through 0x7E pass, minus the excluded ones, so every
        // byte from 0x80 up fails.
        const bool plain = byte >= 0x20 && byte <= 0x7e && excluded.find(c) == std::string_view::npos;
        // Each byte value is put at each of eleven places in otherwise plain text, and a failure
        // message names both the byte and the place.
        for (std::size_t place = 0; place < 11; ++place) {
            std::string textWith(11, 'a');
            textWith[place] = c;
            // The extra parentheses keep the commas of the template argument list from splitting
            // the macro's arguments.
            EXPECT_EQ((text::isPrintableASCIIWithout<'"', '\\', '/'>(textWith)), plain) << byte << " at " << place;
        }
    }
    // A byte below 0x20 beside one that borrows from it.
    EXPECT_FALSE(text::isPrintableASCIIWithout<>(std::string("\x1f\x20\x20\x20\x20\x20\x20\x20", 8)));
    // Empty text passes, since it has no byte that could fail.
    EXPECT_TRUE(text::isPrintableASCIIWithout<'"'>(""));
}
