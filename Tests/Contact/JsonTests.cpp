/*
 * Checks the JSON layer on four points. `parse` keeps each number token's source text, so
 * `numberText` gives it back unchanged, even where the value fits neither a double nor a 64-bit
 * integer. ObjectReader's typed getters reject wrong types and inexact numbers with DecodingErrors
 * that name the dotted key path. The writers sort keys and escape every slash.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"

using namespace tolvan;

TEST(Json, NumbersKeepTheirExactText) {
    auto doc =
        json::parse(R"({"a": 14074000.123456789012345678, "b": 5, "c": 2e3, "d": 18446744073709551616})");
    EXPECT_EQ(json::numberText(doc["a"]), "14074000.123456789012345678");
    EXPECT_EQ(json::numberText(doc["b"]), "5");
    EXPECT_EQ(json::numberText(doc["c"]), "2e3");
    EXPECT_TRUE(json::isNumber(doc["d"]));
    // A JSON string holding digits is not a number.
    EXPECT_FALSE(json::isNumber(json::Json("5")));
}

TEST(Json, NumbersBeyondADoubleKeepTheirTextToo) {
    // A 1 followed by 400 zeros, like 1e400 and 1e-400, lies far outside the double range, so only
    // the kept text can reproduce it, whether at top level, in an array or nested.
    const std::string huge = "1" + std::string(400, '0');
    const auto doc = json::parse(R"({"zzz": 1e400, "a": [-1.5E+999, 1e-400, 5], "s": "1e400", "h": )" + huge +
                                 R"(, "n": {"x": 2e3, "y": 1e400}})");
    EXPECT_EQ(json::numberText(doc["zzz"]), "1e400");
    EXPECT_EQ(json::numberText(doc["a"][0]), "-1.5E+999");
    EXPECT_EQ(json::numberText(doc["a"][1]), "1e-400");
    EXPECT_EQ(json::numberText(doc["a"][2]), "5");
    // The string "1e400" stays a plain string; only number tokens keep their text.
    EXPECT_EQ(doc["s"], "1e400");
    EXPECT_EQ(json::numberText(doc["h"]), huge);
    EXPECT_EQ(json::numberText(doc["n"]["x"]), "2e3");
    EXPECT_EQ(json::numberText(doc["n"]["y"]), "1e400");
    // Still JSON's grammar: nothing around such a number is forgiven.
    for (const char* broken :
         {"[1e400,]", "[1e400 1]", "[01e400]", "[1e400", "[1e400e1]", "[\"1e400]", "{\"a\\\"\": 1e400 x}"})
        EXPECT_THROW(json::parse(broken), json::DecodingError) << broken;
}

TEST(Json, StrictReadersNameTheKey) {
    auto doc = json::parse(R"({"id": 5.0, "big": 1e30, "text": "7", "nested": {"flag": null}, "frac": 1.5})");
    json::ObjectReader reader(doc);
    // 5.0 is accepted as an integer because it is whole; 1e30 is out of the 64-bit range and 1.5
    // has a fraction, so both throw.
    EXPECT_EQ(reader.int64("id"), 5);
    EXPECT_THROW(reader.int64("big"), json::DecodingError);
    EXPECT_THROW(reader.int64("frac"), json::DecodingError);
    EXPECT_THROW(reader.int64("text"), json::DecodingError); // numeric strings never count
    // The optional getter gives nullopt for an absent key, while the required getter throws with
    // the exact message checked below.
    EXPECT_EQ(reader.optionalString("absent"), std::nullopt);
    try {
        reader.string("qso_date");
        FAIL();
    } catch (const json::DecodingError& error) {
        EXPECT_STREQ(error.what(), "The key \"qso_date\" is missing.");
    }
    try {
        // The nested reader carries its parent's key, so the error names the path nested.flag;
        // null does not count as a boolean.
        reader.object("nested").boolean("flag");
        FAIL();
    } catch (const json::DecodingError& error) {
        EXPECT_NE(std::string(error.what()).find("nested.flag"), std::string::npos);
    }
    EXPECT_THROW(json::parse("{\"a\":"), json::DecodingError);
    EXPECT_THROW(json::parse("[1] trailing"), json::DecodingError);
}

TEST(Json, WritersEscapeSlashesAndSortKeys) {
    json::Json value = {{"b", "http://x"}, {"a", {1, 2}}, {"c", json::Json::object()}};
    // Keys come out sorted a, b, c, whatever order the initializer gave them, and each / is
    // written as \/, in the compact and in the pretty writer alike.
    EXPECT_EQ(json::writeCompact(value), R"({"a":[1,2],"b":"http:\/\/x","c":{}})");
    EXPECT_EQ(json::writePretty(value),
              "{\n  \"a\" : [\n    1,\n    2\n  ],\n  \"b\" : \"http:\\/\\/x\",\n  \"c\" : {}\n}");
}
