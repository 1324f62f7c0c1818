/*
 * Checks the keyed-archive writer and the reader that takes its output apart. Archives from
 * sampleArchiver are read back by unarchiveRootObject and by a second reader behind
 * peertest::plistlibView, and their bytes are searched for the expected real encoding. For the
 * reader's refusals, handArchive builds archives with libplist and lets a callback spoil one part.
 * HandPlist and HandKeyedArchive write a binary property list byte by byte for inputs that
 * libplist cannot write or would misread. Every broken case must end in KeyedArchiveError, not in
 * a wrong value or a crash.
 */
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

// A single QsoClass root with one key per value kind the writer supports. These include a null, a
// date, negative and large integers, both booleans and a fraction with no exact binary form.
KeyedArchiver sampleArchiver() {
    KeyedArchiver coder("QsoClass", {"QsoClass", "NSObject"});
    coder.encodeString("callsign", "N0CALL");
    coder.encodeString("band", "20m");
    coder.encodeString("mode", "20m"); // same text as band: one shared object
    coder.encodeString("empty", "");
    // A name outside ASCII, so multi-byte text is covered.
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

// Gives the eight bytes of the double's bit pattern with the most significant byte first, the
// order binary property lists use for reals. For example, 1.0 gives 3F F0 followed by six zero
// bytes.
std::string bigEndianDouble(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    std::string out;
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return out;
}

} // namespace

// Every key must come back with its kind and value, and the size check rules out extra keys.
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
    // A null view would mean the second reader could not take the archive.
    ASSERT_FALSE(view.is_null());
    EXPECT_EQ(view["archiver"], "NSKeyedArchiver");
    EXPECT_EQ(view["version"], 100000);
    // The root is UID 1, the first object after the $null marker.
    EXPECT_EQ(view["top"], nlohmann::json({{"root", 1}}));
    EXPECT_EQ(view["null"], "$null");
    EXPECT_EQ(view["classname"], "QsoClass");
    EXPECT_EQ(view["classes"], nlohmann::json({"QsoClass", "NSObject"}));
    // Each class dictionary once, shared by every object of the class.
    EXPECT_EQ(view["classDictionaries"], nlohmann::json({{"NSDate", 1}, {"QsoClass", 1}}));
    const auto& values = view["values"];
    // Fourteen values, one per key that sampleArchiver encodes.
    EXPECT_EQ(values.size(), 14u);
    EXPECT_EQ(values["callsign"], nlohmann::json({{"kind", "string"}, {"value", "N0CALL"}}));
    EXPECT_EQ(values["name"], nlohmann::json({{"kind", "string"}, {"value", "Jürgen"}}));
    EXPECT_EQ(values["empty"], nlohmann::json({{"kind", "string"}, {"value", ""}}));
    EXPECT_EQ(values["uuid"], nlohmann::json({{"kind", "null"}, {"value", nullptr}}));
    // A date is an NSDate object that holds the seconds as a real.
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
    // 14074.0 fits a four-byte float exactly, yet it must still be written with the eight-byte
    // marker; the date is checked the same way.
    std::string archive = sampleArchiver().archivedData();
    // Marker 0x23 (8-byte real) followed by the big-endian double.
    EXPECT_NE(archive.find("\x23" + bigEndianDouble(14074.0)), std::string::npos);
    EXPECT_NE(archive.find("\x23" + bigEndianDouble(731341800.0)), std::string::npos);
}

TEST(KeyedArchiver, ExtremeIntegersSurviveTheUnsignedSetter) {
    // Both ends of the int64 range must come back unchanged through both readers.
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
    // One text with a NUL inside and two byte sequences that are not valid UTF-8.
    for (std::string bad : {std::string("a\0b", 3), std::string("\xC3\x28"), std::string("\xED\xA0\x80")}) {
        KeyedArchiver coder("QsoClass", {"QsoClass", "NSObject"});
        // encodeString accepts the bad text; the refusal only comes when archivedData builds the
        // output.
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
    // The objects are $null at 0, the root at 1 with $class UID 2, and the class dictionary at 2.
    // The top dictionary names the archiver, version 100000 and root UID 1.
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
    // The callback runs after the whole tree is built, so it may change any part of it. Setting a
    // key that already exists replaces its value.
    spoil(top, objects, root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    // Serialized to binary. Every node added to a container belongs to top, so freeing top frees
    // the whole tree; the output buffer is freed on its own.
    plist_to_bin(top, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(top);
    return out;
}

} // namespace

TEST(KeyedArchiver, ReaderAcceptsAHandBuiltArchiveAndRefusesBrokenOnes) {
    // Unspoiled, the hand-built archive reads back with its class name, so each case below fails
    // only because of its one change.
    EXPECT_EQ(unarchiveRootObject(handArchive([](plist_t, plist_t, plist_t) {})).className, "QsoClass");

    struct Case {
        const char* name;
        std::function<void(plist_t, plist_t, plist_t)> spoil;
    };
    // Each case changes one thing. In order: the archiver name, the version, a root UID past the
    // three objects, the $null marker text, a value UID past the end, a class UID that points at
    // the $null text, a data value, and a reference from the root to itself.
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
    // Reads the whole corpus file as raw bytes.
    const std::string nulArchive((std::istreambuf_iterator<char>(nulText)), std::istreambuf_iterator<char>());
    // Empty input would also throw, so this check makes sure the file was found and that the throw
    // below comes from the NUL.
    ASSERT_FALSE(nulArchive.empty());
    EXPECT_THROW(unarchiveRootObject(nulArchive), KeyedArchiveError);

    // Empty input, a header followed by junk, and the first half of a good archive must all be
    // refused.
    EXPECT_THROW(unarchiveRootObject(""), KeyedArchiveError);
    EXPECT_THROW(unarchiveRootObject("bplist00 but then nothing of use"), KeyedArchiveError);
    std::string truncated = sampleArchiver().archivedData();
    truncated.resize(truncated.size() / 2);
    EXPECT_THROW(unarchiveRootObject(truncated), KeyedArchiveError);
}

namespace {

// A binary property list written byte by byte, for what no writer makes:
// objects in the order added, 4-byte references, 8-byte offsets.
class HandPlist {
public:
    // Writes the low width bytes of value, most significant first; for example, 20 at width 4
    // gives 00 00 00 14.
    static std::string bigEndian(std::uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    }

    // The number the next added object will get, which lets callers refer to an object before it
    // is written.
    std::uint32_t next() const { return static_cast<std::uint32_t>(objects_.size()); }
    // Objects are numbered from 0 in the order they are added.
    std::uint32_t add(std::string object) {
        objects_.push_back(std::move(object));
        return next() - 1;
    }
    // An ASCII string whose count is its number of bytes.
    std::uint32_t ascii(std::string_view text) { return add(marker(0x5, text.size()) + std::string(text)); }
    // A UTF-16 string whose count is in code units, so a character outside the Basic Multilingual
    // Plane counts as two. Each unit is written big-endian.
    std::uint32_t utf16(std::u16string_view text) {
        std::string object = marker(0x6, text.size());
        for (char16_t unit : text)
            object += bigEndian(unit, 2);
        return add(object);
    }
    // An integer with eight bytes of value.
    std::uint32_t integer(std::uint64_t value) { return add("\x13" + bigEndian(value, 8)); }
    // A sixteen-byte integer written as its high eight bytes, then its low eight, so tests can
    // make values outside int64.
    std::uint32_t integer16(std::uint64_t high, std::uint64_t low) {
        return add("\x14" + bigEndian(high, 8) + bigEndian(low, 8));
    }
    // A one-byte UID, so values cannot go past 255.
    std::uint32_t uid(std::uint8_t value) { return add(std::string("\x80") + static_cast<char>(value)); }
    // The items need not be there yet.
    std::uint32_t array(const std::vector<std::uint32_t>& items) {
        std::string object = marker(0xA, items.size());
        for (std::uint32_t item : items)
            object += bigEndian(item, 4);
        return add(object);
    }
    // All keys come first, then all values, each as a four-byte object number.
    std::uint32_t dict(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        std::string object = marker(0xD, entries.size());
        for (const auto& entry : entries)
            object += bigEndian(entry.first, 4);
        for (const auto& entry : entries)
            object += bigEndian(entry.second, 4);
        return add(object);
    }

    // Lays out the header, then the objects in order with their offsets noted, then the offset
    // table with eight bytes per entry.
    std::string bytes(std::uint32_t top) const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const std::string& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        const std::uint64_t table = out.size();
        for (std::uint64_t offset : offsets)
            out += bigEndian(offset, 8);
        // The trailer has six unused bytes, offset size 8 and reference size 4. Then come the
        // object count, the top object and the table's offset, eight bytes each.
        out += std::string(6, '\0') + "\x08\x04";
        return out + bigEndian(objects_.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
    }

private:
    // Counts below 15 fit in the marker's low four bits. Larger counts set those bits to 0xF and
    // are followed by a four-byte integer object: 20 items give the 0xF marker, then 0x12, then 00
    // 00 00 14.
    static std::string marker(unsigned kind, std::size_t count) {
        if (count < 15)
            return std::string(1, static_cast<char>(kind << 4 | count));
        return std::string(1, static_cast<char>(kind << 4 | 0xF)) + "\x12" + bigEndian(count, 4);
    }
    std::vector<std::string> objects_;
};

// A keyed archive of a QsoClass root, written by hand.
struct HandKeyedArchive {
    HandPlist plist;
    std::vector<std::pair<std::string, std::uint32_t>> rootValues; // key, object number
    // Indices 0 to 2 hold $null, the root and the class dictionary, so extra objects start at
    // index 3.
    std::vector<std::uint32_t> moreObjects;                        // "$objects" from index 3 on
    std::vector<std::pair<std::string, std::uint32_t>> moreTop;    // further top-level entries

    // An object of "$objects" as the UID that refers to it.
    std::uint32_t archived(std::uint32_t object) {
        // The first extra object becomes index 3 and is referred to as UID 3. The one-byte UID
        // limits how many objects can be added.
        moreObjects.push_back(object);
        return plist.uid(static_cast<std::uint8_t>(2 + moreObjects.size()));
    }
    // `levels` arrays, each holding the next, around an integer.
    std::uint32_t nested(int levels) {
        // Array i holds object first + i + 1, the next one written. With levels 2, the arrays are
        // at first and first + 1 and the integer at first + 2. The outermost array is returned.
        const std::uint32_t first = plist.next();
        for (int i = 0; i < levels; ++i)
            plist.array({first + static_cast<std::uint32_t>(i) + 1});
        plist.integer(1);
        return first;
    }

    std::string bytes() {
        // Turns each key's text into a string object, paired with the given object number.
        const auto entries = [this](const std::vector<std::pair<std::string, std::uint32_t>>& given) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
            for (const auto& [key, object] : given)
                out.emplace_back(plist.ascii(key), object);
            return out;
        };
        // The root dictionary gets the given values plus $class UID 2. Extra top entries sit
        // beside the required ones, so their objects are in the file but outside the root object.
        auto rootEntries = entries(rootValues);
        rootEntries.emplace_back(plist.ascii("$class"), plist.uid(2));
        const std::uint32_t root = plist.dict(rootEntries);
        const std::uint32_t classDict = plist.dict(
            {{plist.ascii("$classname"), plist.ascii("QsoClass")},
             {plist.ascii("$classes"), plist.array({plist.ascii("QsoClass"), plist.ascii("NSObject")})}});
        std::vector<std::uint32_t> objects{plist.ascii("$null"), root, classDict};
        objects.insert(objects.end(), moreObjects.begin(), moreObjects.end());
        auto topEntries = entries(moreTop);
        topEntries.emplace_back(plist.ascii("$archiver"), plist.ascii("NSKeyedArchiver"));
        topEntries.emplace_back(plist.ascii("$version"), plist.integer(100000));
        topEntries.emplace_back(plist.ascii("$top"), plist.dict({{plist.ascii("root"), plist.uid(1)}}));
        topEntries.emplace_back(plist.ascii("$objects"), plist.array(objects));
        return plist.bytes(plist.dict(topEntries));
    }
};

} // namespace

TEST(KeyedArchiver, ReaderTakesHandWrittenObjectsItCanHoldExactly) {
    HandKeyedArchive archive;
    // One string object at UID 3, referred to by two keys.
    const std::uint32_t shared = archive.archived(archive.plist.ascii("N0CALL"));
    archive.rootValues = {
        {"callsign", shared},
        {"operator", shared},
        {"name", archive.archived(archive.plist.utf16(u"J\u00FCrgen \U0001F600"))},
        {"largest", archive.plist.integer16(0, INT64_MAX)},
        {"negative", archive.plist.integer16(~std::uint64_t{0}, static_cast<std::uint64_t>(-5))},
    };
    // 200 levels of nesting are accepted.
    archive.moreTop = {{"nested", archive.nested(200)}};
    const ArchivedObject object = unarchiveRootObject(archive.bytes());
    EXPECT_EQ(object.className, "QsoClass");
    EXPECT_EQ(*object.find("callsign"), Value(std::string("N0CALL")));
    EXPECT_EQ(*object.find("operator"), Value(std::string("N0CALL")));
    // The UTF-16 text, surrogate pair included, comes back as UTF-8.
    EXPECT_EQ(*object.find("name"), Value(std::string("J\xC3\xBCrgen \xF0\x9F\x98\x80")));
    EXPECT_EQ(*object.find("largest"), Value(std::int64_t{INT64_MAX}));
    EXPECT_EQ(*object.find("negative"), Value(std::int64_t{-5}));
}

// libplist would read each of these as something else, or die on it.
TEST(KeyedArchiver, ReaderRefusesWhatLibplistWouldMisread) {
    struct Case {
        const char* name;
        std::function<void(HandKeyedArchive&)> spoil;
    };
    // Puts the given object into $objects and uses it as the callsign.
    const auto text = [](HandKeyedArchive& archive, std::uint32_t object) {
        archive.rootValues.emplace_back("callsign", archive.archived(object));
    };
    // All three 16-byte integers fall outside int64. The first has a high half of 1, the second an
    // all-ones high half with the top bit of the low half clear, and the third a zero high half
    // with that top bit set.
    const Case cases[] = {
        {"16-byte integer 2^64 + 5",
         [](HandKeyedArchive& a) { a.rootValues.emplace_back("rowid", a.plist.integer16(1, 5)); }},
        {"16-byte integer -2^64 + 5",
         [](HandKeyedArchive& a) {
             a.rootValues.emplace_back("rowid", a.plist.integer16(~std::uint64_t{0}, 5));
         }},
        {"16-byte integer 2^63",
         [](HandKeyedArchive& a) { a.rootValues.emplace_back("rowid", a.plist.integer16(0, 1ull << 63)); }},
        {"lone high surrogate at the end",
         [&text](HandKeyedArchive& a) {
             // A UTF-16 text must follow each high surrogate with a low one; these three cases
             // break that rule in turn.
             text(a, a.plist.utf16(std::u16string{u'A', char16_t{0xD800}}));
         }},
        {"high surrogate before a letter",
         [&text](HandKeyedArchive& a) {
             text(a, a.plist.utf16(std::u16string{char16_t{0xD83D}, u'B'}));
         }},
        {"lone low surrogate",
         [&text](HandKeyedArchive& a) {
             text(a, a.plist.utf16(std::u16string{u'A', char16_t{0xDE00}}));
         }},
        {"bytes 0xFF 0xFE in an ASCII text",
         [&text](HandKeyedArchive& a) { text(a, a.plist.ascii("N0\xFF\xFE")); }},
        {"UTF-8 in an ASCII text", [&text](HandKeyedArchive& a) { text(a, a.plist.ascii("J\xC3\xBCrgen")); }},
        {"100,000 levels of nesting",
         [](HandKeyedArchive& a) {
             // Far more than the 200 levels accepted above.
             a.moreTop = {{"nested", a.nested(100'000)}};
         }},
        {"an array inside itself",
         [](HandKeyedArchive& a) {
             // next() is read before the array is added, so the array holds its own number.
             a.moreTop = {{"loop", a.plist.array({a.plist.next()})}};
         }},
        // Shallow where first met, too deep where met again.
        {"an object met again deeper",
         [](HandKeyedArchive& a) {
             // deep alone is the accepted 200 levels. detour is a chain of 100 arrays whose last
             // one holds deep, so the contents of deep are met again about 100 levels lower.
             const std::uint32_t deep = a.nested(200);
             const std::uint32_t detour = a.plist.next();
             for (std::uint32_t i = 0; i < 100; ++i)
                 a.plist.array({i + 1 < 100 ? detour + i + 1 : deep});
             a.moreTop = {{"deep", deep}, {"detour", detour}};
         }},
        // Each array holds the next one twice: 2^40 nodes once expanded.
        {"arrays shared at every level",
         [](HandKeyedArchive& a) {
             // Forty arrays each hold the following one twice and end in an integer. Expanded as a
             // tree that is 2^40 paths, so the reader must refuse it rather than walk every path.
             const std::uint32_t first = a.plist.next();
             for (std::uint32_t i = 0; i < 40; ++i)
                 a.plist.array({first + i + 1, first + i + 1});
             a.plist.integer(1);
             a.moreTop = {{"shared", first}};
         }},
    };
    for (const auto& c : cases) {
        // A fresh archive per case, so only that case's change is present.
        HandKeyedArchive archive;
        c.spoil(archive);
        EXPECT_THROW(unarchiveRootObject(archive.bytes()), KeyedArchiveError) << c.name;
    }
}
