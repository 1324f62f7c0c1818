#include "Platform/KeyedArchiver.hpp"

#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "PeerTestHelpers.hpp"

using namespace tolvan::keyedarchive;

namespace {

KeyedArchiver sampleArchiver() {
    KeyedArchiver coder("QsoClass", {"QsoClass", "NSObject"});
    coder.encodeString("callsign", "N0CALL");
    coder.encodeString("band", "20m");
    coder.encodeString("mode", "20m"); // same text as band: one shared object
    coder.encodeString("empty", "");
    coder.encodeString("name", "Jürgen");
    coder.encodeNull("uuid");
    coder.encodeDate("dateTime", Date{731341800.0});
    coder.encodeInt64("rowid", 1);
    coder.encodeInt64("negative", -5);
    coder.encodeInt64("large", 4'000'000'000'000LL);
    coder.encodeBool("checked", false);
    coder.encodeBool("opIsValid", true);
    coder.encodeDouble("qrg", 14074.0);
    coder.encodeDouble("fraction", 0.1);
    return coder;
}

std::string bigEndianDouble(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    std::string out;
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return out;
}

} // namespace

TEST(KeyedArchiver, OurReaderGivesBackEveryValueKind) {
    ArchivedObject object = unarchiveRootObject(sampleArchiver().archivedData());
    EXPECT_EQ(object.className, "QsoClass");
    EXPECT_EQ(object.classes, (std::vector<std::string>{"QsoClass", "NSObject"}));
    std::vector<std::pair<std::string, Value>> expected = {{"callsign", std::string("N0CALL")},
                                                           {"band", std::string("20m")},
                                                           {"mode", std::string("20m")},
                                                           {"empty", std::string("")},
                                                           {"name", std::string("Jürgen")},
                                                           {"uuid", Null{}},
                                                           {"dateTime", Date{731341800.0}},
                                                           {"rowid", std::int64_t{1}},
                                                           {"negative", std::int64_t{-5}},
                                                           {"large", std::int64_t{4'000'000'000'000LL}},
                                                           {"checked", false},
                                                           {"opIsValid", true},
                                                           {"qrg", 14074.0},
                                                           {"fraction", 0.1}};
    EXPECT_EQ(object.values.size(), expected.size());
    for (const auto& [key, value] : expected) {
        const Value* found = object.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value) << key;
    }
}

TEST(KeyedArchiver, PlistlibSeesTheArchiverGraph) {
    nlohmann::json view = peertest::plistlibView(sampleArchiver().archivedData());
    ASSERT_FALSE(view.is_null());
    EXPECT_EQ(view["archiver"], "NSKeyedArchiver");
    EXPECT_EQ(view["version"], 100000);
    EXPECT_EQ(view["top"], nlohmann::json({{"root", 1}}));
    EXPECT_EQ(view["null"], "$null");
    EXPECT_EQ(view["classname"], "QsoClass");
    EXPECT_EQ(view["classes"], nlohmann::json({"QsoClass", "NSObject"}));
    // Each class dictionary once, shared by every object of the class.
    EXPECT_EQ(view["classDictionaries"], nlohmann::json({{"NSDate", 1}, {"QsoClass", 1}}));
    const auto& values = view["values"];
    EXPECT_EQ(values.size(), 14u);
    EXPECT_EQ(values["callsign"], nlohmann::json({{"kind", "string"}, {"value", "N0CALL"}}));
    EXPECT_EQ(values["name"], nlohmann::json({{"kind", "string"}, {"value", "Jürgen"}}));
    EXPECT_EQ(values["empty"], nlohmann::json({{"kind", "string"}, {"value", ""}}));
    EXPECT_EQ(values["uuid"], nlohmann::json({{"kind", "null"}, {"value", nullptr}}));
    EXPECT_EQ(values["dateTime"], nlohmann::json({{"kind", "object:NSDate"}, {"value", 731341800.0}}));
    EXPECT_EQ(values["rowid"], nlohmann::json({{"kind", "int"}, {"value", 1}}));
    EXPECT_EQ(values["negative"], nlohmann::json({{"kind", "int"}, {"value", -5}}));
    EXPECT_EQ(values["large"], nlohmann::json({{"kind", "int"}, {"value", 4'000'000'000'000LL}}));
    EXPECT_EQ(values["checked"], nlohmann::json({{"kind", "bool"}, {"value", false}}));
    EXPECT_EQ(values["opIsValid"], nlohmann::json({{"kind", "bool"}, {"value", true}}));
    EXPECT_EQ(values["qrg"], nlohmann::json({{"kind", "real"}, {"value", 14074.0}}));
    EXPECT_EQ(values["fraction"], nlohmann::json({{"kind", "real"}, {"value", 0.1}}));
}

TEST(KeyedArchiver, DoublesAreEightByteRealsEvenWhenAFloatWouldDo) {
    std::string archive = sampleArchiver().archivedData();
    // Marker 0x23 (8-byte real) followed by the big-endian double.
    EXPECT_NE(archive.find("\x23" + bigEndianDouble(14074.0)), std::string::npos);
    EXPECT_NE(archive.find("\x23" + bigEndianDouble(731341800.0)), std::string::npos);
}

TEST(KeyedArchiver, ExtremeIntegersSurviveTheUnsignedSetter) {
    KeyedArchiver coder("QsoClass", {"QsoClass", "NSObject"});
    coder.encodeInt64("min", INT64_MIN);
    coder.encodeInt64("max", INT64_MAX);
    std::string archive = coder.archivedData();
    ArchivedObject object = unarchiveRootObject(archive);
    EXPECT_EQ(*object.find("min"), Value(std::int64_t{INT64_MIN}));
    EXPECT_EQ(*object.find("max"), Value(std::int64_t{INT64_MAX}));
    nlohmann::json view = peertest::plistlibView(archive);
    EXPECT_EQ(view["values"]["min"]["value"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(view["values"]["max"]["value"].get<std::int64_t>(), INT64_MAX);
}

TEST(KeyedArchiver, RefusesTextsAPropertyListCannotHold) {
    for (std::string bad : {std::string("a\0b", 3), std::string("\xC3\x28"), std::string("\xED\xA0\x80")}) {
        KeyedArchiver coder("QsoClass", {"QsoClass", "NSObject"});
        coder.encodeString("note", bad);
        EXPECT_THROW(coder.archivedData(), KeyedArchiveError);
    }
}

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

// A minimal archive built by hand, for the reader's refusals.
std::string handArchive(const std::function<void(plist_t top, plist_t objects, plist_t root)>& spoil) {
    plist_t top = plist_new_dict();
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "$class", plist_new_uid(2));
    plist_array_append_item(objects, root);
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("QsoClass"));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string("QsoClass"));
    plist_dict_set_item(cls, "$classes", chain);
    plist_array_append_item(objects, cls);
    plist_dict_set_item(top, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(top, "$version", plist_new_uint(100000));
    plist_t topDict = plist_new_dict();
    plist_dict_set_item(topDict, "root", plist_new_uid(1));
    plist_dict_set_item(top, "$top", topDict);
    plist_dict_set_item(top, "$objects", objects);
    spoil(top, objects, root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(top);
    return out;
}

} // namespace

TEST(KeyedArchiver, ReaderAcceptsAHandBuiltArchiveAndRefusesBrokenOnes) {
    EXPECT_EQ(unarchiveRootObject(handArchive([](plist_t, plist_t, plist_t) {})).className, "QsoClass");

    struct Case {
        const char* name;
        std::function<void(plist_t, plist_t, plist_t)> spoil;
    };
    const Case cases[] = {
        {"other archiver",
         [](plist_t top, plist_t, plist_t) {
             plist_dict_set_item(top, "$archiver", plist_new_string("NSArchiver"));
         }},
        {"other version",
         [](plist_t top, plist_t, plist_t) { plist_dict_set_item(top, "$version", plist_new_uint(99999)); }},
        {"root out of range",
         [](plist_t top, plist_t, plist_t) {
             plist_t topDict = plist_new_dict();
             plist_dict_set_item(topDict, "root", plist_new_uid(77));
             plist_dict_set_item(top, "$top", topDict);
         }},
        {"no $null", [](plist_t, plist_t objects,
                        plist_t) { plist_array_set_item(objects, plist_new_string("null"), 0); }},
        {"value reference out of range",
         [](plist_t, plist_t, plist_t root) { plist_dict_set_item(root, "callsign", plist_new_uid(9)); }},
        {"class reference to a text",
         [](plist_t, plist_t, plist_t root) { plist_dict_set_item(root, "$class", plist_new_uid(0)); }},
        {"unsupported value kind",
         [](plist_t, plist_t, plist_t root) { plist_dict_set_item(root, "blob", plist_new_data("xy", 2)); }},
        {"object of an unknown class",
         [](plist_t, plist_t, plist_t root) {
             plist_dict_set_item(root, "other", plist_new_uid(1)); // the root itself
         }},
    };
    for (const auto& c : cases)
        EXPECT_THROW(unarchiveRootObject(handArchive(c.spoil)), KeyedArchiveError) << c.name;

    // libplist would stop the process on a text with a NUL inside.
    std::ifstream nulText(std::string(TOLVAN_SOURCE_DIR) +
                              "/Tests/Fuzz/Corpus/KeyedArchive/text-with-nul.plist",
                          std::ios::binary);
    const std::string nulArchive((std::istreambuf_iterator<char>(nulText)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(nulArchive.empty());
    EXPECT_THROW(unarchiveRootObject(nulArchive), KeyedArchiveError);

    EXPECT_THROW(unarchiveRootObject(""), KeyedArchiveError);
    EXPECT_THROW(unarchiveRootObject("bplist00 but then nothing of use"), KeyedArchiveError);
    std::string truncated = sampleArchiver().archivedData();
    truncated.resize(truncated.size() / 2);
    EXPECT_THROW(unarchiveRootObject(truncated), KeyedArchiveError);
}
