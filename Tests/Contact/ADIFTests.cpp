/*
 * Tests the ADIF types. ADIFRecord keeps upper-cased keys in name order; ADIFFields supports set,
 * erase, assign and an optional block source for storage. Records can be written as an ADIF
 * document and read back with ADIFParser, and they yield a semantic identity hash.
 * removingKnownRecords drops whole chunks whose first record's fingerprint is in a FingerprintSet.
 * Helpers turn records into name-value vectors, so expectations are plain lists, and the
 * randomised tests use a fixed seed so every run sees the same sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/SemanticQSOIdentity.hpp"

using namespace tolvan;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the fields in iteration order, which is name order, so comparing with a list also checks
// that order.
Fields fieldsOf(const ADIFRecord& record) {
    return Fields(record.fields.begin(), record.fields.end());
}

// Parses with a fresh ADIFParser and reduces each record to its field list; this serves as the
// expected side when filtered output must equal a plain parse.
std::vector<Fields> read(std::string_view text) {
    std::vector<Fields> result;
    for (const auto& record : ADIFParser().records(text)) {
        result.push_back(fieldsOf(record));
    }
    return result;
}

std::vector<Fields> fieldsOf(const std::vector<ADIFRecord>& records) {
    std::vector<Fields> result;
    for (const auto& record : records) {
        result.push_back(fieldsOf(record));
    }
    return result;
}

// value() throws if the record lacks a field the identity needs, so only complete field lists may
// be passed here.
std::string fingerprint(const Fields& fields) {
    return ADIFRecord(fields).semanticIdentityHash().value();
}

} // namespace

// Keys are upper-cased on entry, including a non-ASCII letter that becomes SS, and lookup
// upper-cases the requested name the same way, so any spelling finds the entry. A field with an
// empty value is present; an absent field gives nullopt.
TEST(ADIFRecord, KeysAreUpperCasedAndLookupIgnoresCase) {
    ADIFRecord record{{"call", "N0CALL"},
                      {"Band", "20m"},
                      {"stra\xC3\x9F"
                       "e",
                       "x"},
                      {"QTH", ""}};
    EXPECT_EQ(fieldsOf(record), (Fields{{"BAND", "20m"}, {"CALL", "N0CALL"}, {"QTH", ""}, {"STRASSE", "x"}}));
    for (const char* name : {"CALL", "call", "Call"}) {
        EXPECT_EQ(record[name], "N0CALL") << name;
    }
    EXPECT_EQ(record["band"], "20m");
    EXPECT_EQ(record["stra\xC3\x9F"
                     "e"],
              "x");
    EXPECT_EQ(record["qth"], ""); // present though empty
    EXPECT_EQ(record["MODE"], std::nullopt);
    EXPECT_EQ(record.value("MODE"), std::nullopt);

    // Keys equal after upper-casing: the later wins, whatever the order.
    EXPECT_EQ(fieldsOf(ADIFRecord{{"call", "A"}, {"CALL", "B"}, {"Call", "C"}}), (Fields{{"CALL", "C"}}));
    EXPECT_EQ(fieldsOf(ADIFRecord{{"CALL", "A"}, {"BAND", "x"}, {"call", "B"}}),
              (Fields{{"BAND", "x"}, {"CALL", "B"}}));
}

// Setting BAND twice replaces its value without adding an entry; iteration is in name order
// whatever order the set calls came in, and erase returns true only when something was removed.
TEST(ADIFFields, SetAndEraseKeepNameOrder) {
    ADIFFields fields;
    fields.set("MODE", "FT8");
    fields.set("BAND", "20m");
    fields.set("CALL", "N0CALL");
    fields.set("BAND", "40m");
    EXPECT_EQ(Fields(fields.begin(), fields.end()),
              (Fields{{"BAND", "40m"}, {"CALL", "N0CALL"}, {"MODE", "FT8"}}));
    EXPECT_TRUE(fields.erase("CALL"));
    EXPECT_FALSE(fields.erase("CALL"));
    EXPECT_EQ(fields.find("CALL"), std::nullopt);
    EXPECT_EQ(*fields.find("MODE"), "FT8");
}

// Edits against a plain map, values taken from the record itself included:
// a replacement may land in place or at the end of the record's buffer, and
// the buffer is rewritten once dropped bytes outweigh the rest.
TEST(ADIFFields, EditsMatchAPlainMapWhateverTheLayout) {
    // The std::map gives the reference ordering and last-write-wins behaviour that the record must
    // match after every step.
    std::map<std::string, std::string> model;
    ADIFFields fields;
    std::mt19937 random(20240105);
    // The keys include an empty name, a non-ASCII name, and names that are prefixes of others (A,
    // AB), so both ordering and exact matching are exercised.
    const std::vector<std::string> keys = {"", "A", "AB", "B", "BAND", "CALL", "COMMENT", "Z\xC3\xA4"};
    auto pick = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int step = 0; step < 4000; ++step) {
        const std::string& key = keys[pick(keys.size())];
        // existing is a view into the record's own bytes and may belong to a different key than
        // key, so case 1 stores a value whose source can be moved or overwritten by that same set.
        const auto existing = fields.find(keys[pick(keys.size())]);
        switch (pick(4)) {
        case 0: { // a fresh value, of a length from empty to well past small-string size
            const std::string value(pick(40), static_cast<char>('a' + pick(26)));
            fields.set(key, value);
            model[key] = value;
            break;
        }
        case 1: // a value that lies in the record, whole or a part of it
            if (existing) {
                // The start is picked from 0 to size, so the part ranges from the whole value down
                // to an empty string.
                const std::string_view part = existing->substr(pick(existing->size() + 1));
                // The model is updated first, while part still points at valid bytes, because set
                // may reuse or move the storage part points into.
                model[key] = std::string(part);
                fields.set(key, part);
            }
            break;
        case 2:
            // map::erase returns how many entries it removed, so both sides must agree on whether
            // the key was there.
            EXPECT_EQ(fields.erase(key), model.erase(key) == 1);
            break;
        default: { // a name that lies in the record as the key
            // pick(size + 1) can land on end(), in which case the step does nothing; otherwise
            // name and value are views into the record, passed straight back to set, with the
            // model again updated first.
            const auto it = std::next(fields.begin(), static_cast<std::ptrdiff_t>(pick(fields.size() + 1)));
            if (it != fields.end()) {
                const auto [name, value] = *it;
                model[std::string(name)] = std::string(value) + "+";
                fields.set(name, std::string(value) + "+");
            }
            break;
        }
        }
        // After every step, the full contents and a lookup of each key, present or absent, must
        // match the model.
        ASSERT_EQ(Fields(fields.begin(), fields.end()), Fields(model.begin(), model.end()))
            << "step " << step;
        for (const std::string& k : keys) {
            const auto found = model.find(k);
            ASSERT_EQ(fields.find(k),
                      found == model.end() ? std::nullopt : std::optional<std::string_view>(found->second));
        }
        // Equality looks at the entries, not at how the bytes lie.
        ADIFFields fresh;
        // fresh is built with one assign, so comparing it with fields, and with a copy of fields,
        // checks that equality and copying do not depend on how the edits left the buffer.
        fresh.assign(Fields(model.begin(), model.end()));
        ASSERT_EQ(fields, fresh);
        ASSERT_EQ(ADIFFields(fields), fresh);
    }
}

// A record of up to 64 KB takes short entries, a larger one or one with a
// stored name of 32 KB or more long ones; either reads back the same, and
// an edited record equals one built whole.
TEST(ADIFFields, RecordsAroundTheShortEntryLimitsReadBack) {
    struct Case {
        std::size_t nameLength; // of a name stored in the record
        std::size_t valueLength;
    };
    // Within each pair the stored length differs by one, so the pair falls on either side of a
    // limit named above; 70000 is far past the record limit.
    for (const Case c : {Case{1, 65528}, Case{1, 65529}, Case{32767, 10}, Case{32768, 10}, Case{2, 70000}}) {
        const Fields given{{"CALL", "N0CALL"}, {std::string(c.nameLength, 'X'), std::string(c.valueLength, 'v')}};
        ADIFFields fields;
        fields.assign(given);
        EXPECT_EQ(Fields(fields.begin(), fields.end()), given) << c.nameLength << "+" << c.valueLength;
        EXPECT_EQ(fields.find(given[1].first), given[1].second);
        // Setting and then erasing a new name must give back a record equal to the original,
        // whatever entry size or layout the edit caused; changing one letter of CALL must make the
        // two unequal.
        ADIFFields edited = fields;
        edited.set("BAND", "20m");
        edited.erase("BAND");
        EXPECT_EQ(edited, fields);
        edited.set("CALL", "N0CALM");
        EXPECT_NE(edited, fields);
    }
}

// assign sorts by name and keeps the later of equal names, so MODE ends as CW and BAND as 40m.
TEST(ADIFFields, AssignSortsAndKeepsTheLaterOfEqualKeys) {
    using Views = std::vector<std::pair<std::string_view, std::string_view>>;
    ADIFFields fields;
    fields.assign(Views{{"MODE", "FT8"}, {"BAND", "20m"}, {"MODE", "CW"}, {"AB", ""}, {"BAND", "40m"}});
    EXPECT_EQ(Fields(fields.begin(), fields.end()), (Fields{{"AB", ""}, {"BAND", "40m"}, {"MODE", "CW"}}));
    // From the record's own views: they must survive the rebuilding.
    const Views own(fields.begin(), fields.end());
    // own holds views into the current storage of fields, so assign must read them before it frees
    // or overwrites that storage; own[2] and own[0] are MODE and AB.
    fields.assign(Views{own[2], own[0]});
    EXPECT_EQ(Fields(fields.begin(), fields.end()), (Fields{{"AB", ""}, {"MODE", "CW"}}));

    // Equality needs the same names and the same values: a differing value (CWX) or an extra empty
    // field (MODEX) breaks it.
    ADIFFields other;
    other.assign(Views{{"AB", ""}, {"MODE", "CWX"}});
    EXPECT_NE(fields, other);
    other.set("MODE", "CW");
    EXPECT_EQ(fields, other);
    other.set("MODEX", "");
    EXPECT_NE(fields, other);
}

// Records made while a block source is in use lie in its room: they are
// neither freed into the heap (which a sanitizer build would catch) nor
// changed by a copy or an edit, and a copy or an outgrowing edit leaves it.
TEST(ADIFFields, RecordsMadeFromABlockSourceLiveInItsRoom) {
    // Room hands out blocks of bytes / 8 + 1 64-bit words, keeps them alive in blocks until the
    // test ends, and adds up the bytes asked for.
    struct Room final : ADIFFields::BlockSource {
        std::vector<std::unique_ptr<std::uint64_t[]>> blocks;
        std::size_t taken = 0;
        void* takeBlock(std::size_t bytes) override {
            taken += bytes;
            return blocks.emplace_back(std::make_unique<std::uint64_t[]>(bytes / 8 + 1)).get();
        }
    };
    Room room;
    std::vector<ADIFRecord> records;
    {
        // While use is alive, the records built take their storage from room, one block each, so
        // two records give two blocks.
        const ADIFFields::UseBlocksOf use(room);
        records.push_back(ADIFRecord({{"CALL", "K1ABC"}, {"BAND", "20m"}, {"NAME", "Al"}}));
        records.push_back(ADIFRecord({{"CALL", "DL1X"}, {"MODE", "CW"}}));
    }
    ASSERT_EQ(room.blocks.size(), 2u);
    // taken is compared later to show that the copy and the edits made after use ended asked room
    // for nothing more.
    const std::size_t taken = room.taken;

    ADIFRecord copy = records[0];
    records[0].fields.set("NAME", std::string(200, 'x')); // outgrows its block
    records[1].fields.erase("MODE");                      // stays in it
    EXPECT_EQ(room.taken, taken);
    // The copy was made before the edits, so it must not share the edited storage and keeps NAME
    // Al.
    EXPECT_EQ(copy, ADIFRecord({{"CALL", "K1ABC"}, {"BAND", "20m"}, {"NAME", "Al"}}));
    EXPECT_EQ(records[0]["NAME"], std::string(200, 'x'));
    EXPECT_EQ(records[1], ADIFRecord({{"CALL", "DL1X"}}));
    // moved must still read CALL after the vector that held its source is cleared.
    ADIFRecord moved = std::move(records[1]);
    records.clear();
    EXPECT_EQ(moved["CALL"], "DL1X");
}

// The header is fixed and comes first. Fields follow in name order whatever the construction
// order, each as a tag with the name, a colon and the byte length, such as CALL:6 before N0CALL.
// The record ends with EOR and CR LF, and an empty record still gets its EOR.
TEST(ADIFRecord, DocumentWritesFieldsInNameOrderWithByteLengths) {
    const std::string header = "<ADIF_VER:5>3.1.7<EOH>\r\n";
    EXPECT_EQ((ADIFRecord{{"CALL", "N0CALL"}, {"BAND", "20m"}}).adifDocument(),
              header + "<BAND:3>20m<CALL:6>N0CALL<EOR>\r\n");
    EXPECT_EQ((ADIFRecord{{"BAND", "20m"}, {"CALL", "N0CALL"}}).adifDocument(),
              header + "<BAND:3>20m<CALL:6>N0CALL<EOR>\r\n");
    EXPECT_EQ(ADIFRecord().adifDocument(), header + "<EOR>\r\n");
    // Lengths count UTF-8 bytes; values are written as stored, empty ones too.
    EXPECT_EQ((ADIFRecord{{"NAME", "J\xC3\xBCrgen"}, {"NOTES", "A\r\nB"}, {"QTH", ""}}).adifDocument(),
              header + "<NAME:7>J\xC3\xBCrgen<NOTES:4>A\r\nB<QTH:0><EOR>\r\n");
}

// COMMENT holds angle brackets and a colon, to show that a value read by its length is not
// mistaken for a tag; the empty QTH comes back as a present field.
TEST(ADIFRecord, DocumentReadsBackForPlainValues) {
    ADIFRecord record{
        {"CALL", "N0CALL"}, {"BAND", "20m"}, {"MODE", "FT8"}, {"COMMENT", "tnx <73> 5:9"}, {"QTH", ""}};
    auto back = ADIFParser().records(record.adifDocument());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], record);
}

struct ReadCase {
    const char* name;
    std::string text;
    std::vector<Fields> expected;
};

// Lets gtest show a case by its name instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ADIFReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ADIFReading, ReadsRecords) {
    EXPECT_EQ(read(GetParam().text), GetParam().expected);
}

// The field list most cases expect: one record holding only CALL.
const Fields n0call{{"CALL", "N0CALL"}};

// The lambda at the end turns each case name into the test name, so names must stay unique and
// contain only characters gtest allows. The length is the first piece after the name, and later
// pieces are ignored. A non-numeric, negative or overflowing length drops only its tag, while a
// length running past the text ends reading; a record without EOR is dropped. Lengths count
// user-perceived characters, so NAME:7 over a six-character name also takes the following CR LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ADIFReading,
    testing::Values(
        ReadCase{"LowerCaseNoHeader", "<call:6>N0CALL<eor>", {n0call}},
        ReadCase{"TypePieceIgnored", "<CALL:6:S>N0CALL<EOR>", {n0call}},
        ReadCase{"ColonRunIsOneSeparator", "<CALL::6>N0CALL<EOR>", {n0call}},
        ReadCase{"OuterColonsIgnored", "<:CALL:6::S:x:>N0CALL<EOR>", {n0call}},
        ReadCase{"HeaderSkipped", "x <ADIF_VER:5>3.1.7 <eoh>\r\n<CALL:6>N0CALL\r\n<EOR>\r\n", {n0call}},
        ReadCase{"WithoutHeaderTagsAreFields",
                 "<ADIF_VER:5>3.1.7<CALL:6>N0CALL<EOR>",
                 {{{"ADIF_VER", "3.1.7"}, {"CALL", "N0CALL"}}}},
        ReadCase{"BadLengthIgnoresTag", "<CALL:x>N0CALL<EOR>", {}},
        ReadCase{"NegativeLengthIgnoresTag", "<CALL:-1>N0CALL<EOR>", {}},
        ReadCase{"MissingLengthIgnoresTag", "<CALL>N0CALL<EOR>", {}},
        ReadCase{
            "SignedZeroAndPlusLengths", "<QTH:-0><CALL:+6>N0CALL<EOR>", {{{"CALL", "N0CALL"}, {"QTH", ""}}}},
        ReadCase{"OverflowingLengthIgnoresTag",
                 "<CALL:99999999999999999999>N0CALL<BAND:3>20m<EOR>",
                 {{{"BAND", "20m"}}}},
        ReadCase{"HugeLengthStopsReading", "<BAND:3>20m<CALL:9223372036854775807>N0CALL<EOR>", {}},
        ReadCase{"ValuePastEndStops", "<CALL:6>N0CALL<EOR><CALL:20>N0CALL<EOR>", {n0call}},
        ReadCase{"ValueSwallowsEOR", "<CALL:10>N0CALL<EOR>", {}},
        ReadCase{"UnclosedRecordDropped", "<CALL:6>N0CALL<EOR><BAND:3>20m", {n0call}},
        ReadCase{"EmptyRecordsAddNothing", "<EOR><EOR><eor:3:x>", {}},
        ReadCase{"NamelessTagsSkipped", "<><::><CALL:6>N0CALL<>< :: ><EOR>", {n0call}},
        ReadCase{"NoClosingBracketStops", "<CALL:6>N0CALL<EOR><BAND:3", {n0call}},
        ReadCase{"LaterFieldWins", "<CALL:1>A<BAND:3>20m<call:1>B<EOR>", {{{"BAND", "20m"}, {"CALL", "B"}}}},
        ReadCase{"ZeroLengthIsEmptyField", "<CALL:0><BAND:3>20m<EOR>", {{{"BAND", "20m"}, {"CALL", ""}}}},
        ReadCase{"TextBetweenFieldsIgnored", "junk<CALL:6>N0CALL garbage\r\n<EOR>", {n0call}},
        ReadCase{"EmptyText", "", {}},
        // Lengths count user-perceived characters.
        ReadCase{"TwoByteLetterIsOneCharacter", "<NAME:6>J\xC3\xBCrgen<EOR>", {{{"NAME", "J\xC3\xBCrgen"}}}},
        ReadCase{"ByteLengthOverreads", "<NAME:7>J\xC3\xBCrgen\r\n<EOR>", {{{"NAME", "J\xC3\xBCrgen\r\n"}}}},
        ReadCase{"CRLFIsOneCharacter", "<NOTES:4>A\r\nBC<EOR>", {{{"NOTES", "A\r\nBC"}}}},
        ReadCase{"CombiningMarkJoinsItsLetter", "<NAME:4>Jose\xCC\x81<EOR>", {{{"NAME", "Jose\xCC\x81"}}}},
        ReadCase{"FlagIsOneCharacter",
                 "<QTH:2>\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAX<EOR>",
                 {{{"QTH", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAX"}}}},
        ReadCase{"InvalidBytesCountOneEach", "<NAME:2>\xFF\xFEX<EOR>", {{{"NAME", "\xFF\xFE"}}}},
        // Brackets and colons fused with a neighbouring mark are not tag characters.
        ReadCase{"OpenBracketWithMarkIsText",
                 "<CALL:6>N0CALL<\xCC\x81"
                 "BAND:3>20m<EOR>",
                 {n0call}},
        ReadCase{"CloseBracketWithMarkIsText", "<A:1>\xCC\x81>Q<EOR>", {}},
        ReadCase{"ColonWithMarkIsText", "<:\xCC\x81X:1>Y<EOR>", {{{":\xCC\x81X", "Y"}}}},
        ReadCase{"PrependedBracketIsText",
                 "<CALL:6>N0CALL\xD8\x80<EOR><BAND:3>20m<EOR>",
                 {{{"BAND", "20m"}, {"CALL", "N0CALL"}}}},
        ReadCase{
            "MarkedEOHIsNoHeader", "<A:1>1<EOH>\xCC\x81<B:1>2<EOR>", {{{"A", "1"}, {"EOH>\xCC\x81<B", "2"}}}},
        ReadCase{"NonASCIINameUpperCased",
                 "<stra\xC3\x9F"
                 "e:1>x<EOR>",
                 {{{"STRASSE", "x"}}}}),
    [](const testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

// One record of many fields in shuffled order, some names repeated (the
// last in the text wins, whatever its spelling), followed by a small record.
TEST(ADIFReading, WideRecordKeepsNameOrderAndTheLaterOfEqualNames) {
    // 7919 shares no factor with 20000, so i * 7919 % 20000 hits every number below 20000 once,
    // and the names F0 to F19999 are distinct before the repeats are added.
    std::vector<std::pair<std::string, std::string>> given;
    for (int i = 0; i < 20'000; ++i) {
        given.emplace_back("F" + std::to_string(i * 7919 % 20'000), std::to_string(i));
    }
    std::mt19937 random(20240105);
    std::shuffle(given.begin(), given.end(), random);
    given.emplace_back("f123", "lower-case repeat");
    given.emplace_back("F77", "first repeat");
    given.emplace_back("F77", "second repeat");
    given.insert(given.begin() + 5000, {"F0", "early repeat"}); // before or after the first F0

    // expected is filled in text order with insert_or_assign, so it keeps the last value of each
    // name. Only the first letter needs upper-casing, because every generated name is F followed
    // by digits, which maps f123 onto F123.
    std::string text = "<ADIF_VER:5>3.1.7<EOH>\r\n";
    std::map<std::string, std::string> expected;
    for (const auto& [name, value] : given) {
        text += "<" + name + ":" + std::to_string(value.size()) + ">" + value;
        std::string upper = name;
        upper[0] = 'F';
        expected.insert_or_assign(upper, value);
    }
    text += "<EOR>\r\n<CALL:6>N0CALL<EOR>\r\n";

    // A second record after the wide one shows that reading resumes correctly after 20000 fields.
    const auto records = ADIFParser().records(text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(fieldsOf(records[0]), Fields(expected.begin(), expected.end()));
    for (const auto& [name, value] : expected) {
        ASSERT_EQ(records[0][name], value) << name;
    }
    EXPECT_EQ(records[0]["F123"], "lower-case repeat");
    EXPECT_EQ(records[0]["F77"], "second repeat");
    // Generated names stop at F19999, so F20000 must be absent.
    EXPECT_EQ(records[0]["F20000"], std::nullopt);
    EXPECT_EQ(fieldsOf(records[1]), n0call);
}

// The fingerprint is built from call, date joined with start time, band and mode; frequency is no
// part of it. Non-empty QSO_DATE_OFF, TIME_OFF and SUBMODE take the place of QSO_DATE, TIME_ON and
// MODE, while empty ones are passed over. An empty QSO_DATE still counts, leaving only the time.
// Values are normalised as in SemanticQSOIdentity, so case and surrounding spaces do not change
// the hash.
TEST(ADIFRecord, SemanticIdentityHashChoosesFieldsAsStored) {
    const Fields base{{"CALL", "N0CALL"}, {"QSO_DATE", "20240105"}, {"TIME_ON", "123456"},
                      {"BAND", "20m"},    {"MODE", "FT8"},          {"FREQ", "14.074"}};
    // A fixed fingerprint: SHA-256 of "N0CALL", "20240105123456", "20m", "FT8" joined by U+001F.
    EXPECT_EQ(fingerprint(base), "19a25821ee73026e421d94ededccc30041e248721a9c1d592658f5f1336f2ad9");

    // set replaces an existing value, and keys are upper-cased, so call overrides CALL.
    auto with = [&base](Fields extra) {
        ADIFRecord record(base);
        for (auto& [key, value] : extra) {
            record.fields.set(key, value);
        }
        return record.semanticIdentityHash();
    };
    // Builds the expected hash directly from SemanticQSOIdentity with an empty frequency, matching
    // the record hash, which ignores FREQ.
    auto identity = [](const char* timestamp, const char* mode) {
        return SemanticQSOIdentity("N0CALL", timestamp, "20m", mode, "").sha256();
    };
    EXPECT_EQ(with({{"QSO_DATE_OFF", "20240106"}, {"TIME_OFF", "000102"}, {"SUBMODE", "FT4"}}),
              identity("20240106000102", "FT4"));
    EXPECT_EQ(with({{"QSO_DATE_OFF", ""}, {"TIME_OFF", ""}, {"SUBMODE", ""}}), fingerprint(base));
    EXPECT_EQ(with({{"TIME_ON", "1234"}}), identity("202401051234", "FT8")); // no padding here
    EXPECT_EQ(with({{"QSO_DATE", ""}}), identity("123456", "FT8"));          // empty still counts
    EXPECT_EQ(with({{"FREQ", "7.1"}}), fingerprint(base));                   // frequency is no part
    EXPECT_EQ(with({{"call", " n0call "}, {"BAND", "20M"}, {"MODE", "ft8"}}), fingerprint(base));

    // Erasing any one of the five required fields gives nullopt, and an empty QSO_DATE_OFF cannot
    // replace a missing QSO_DATE. Non-empty off-fields can replace date, time and mode together
    // and give the base fingerprint.
    auto without = [&base](std::vector<std::string> names, Fields extra = {}) {
        ADIFRecord record(base);
        for (const auto& name : names) {
            record.fields.erase(name);
        }
        for (auto& [key, value] : extra) {
            record.fields.set(key, value);
        }
        return record.semanticIdentityHash();
    };
    for (const char* name : {"CALL", "BAND", "MODE", "TIME_ON", "QSO_DATE"}) {
        EXPECT_EQ(without({name}), std::nullopt) << name;
    }
    EXPECT_EQ(without({"QSO_DATE"}, {{"QSO_DATE_OFF", ""}}), std::nullopt);
    EXPECT_EQ(without({"QSO_DATE", "TIME_ON", "MODE"},
                      {{"QSO_DATE_OFF", "20240105"}, {"TIME_OFF", "123456"}, {"SUBMODE", "FT8"}}),
              fingerprint(base));
    EXPECT_EQ(without({"FREQ"}), fingerprint(base));
}

namespace {

// Three single-record chunks with different calls, times, bands and modes; second uses lower-case
// tags, and third adds type pieces and reorders fields, neither of which may affect the
// fingerprint.
const std::string first = "<CALL:5>AA1AA<QSO_DATE:8>20240105<TIME_ON:6>100000<BAND:3>20m<MODE:3>FT8<EOR>";
const std::string second = "<call:5>BB2BB<qso_date:8>20240105<time_on:6>110000<band:3>40m<mode:2>CW<eor>";
const std::string third = "<CALL:5:S>CC3CC<TIME_ON:6>120000<QSO_DATE:8:D>20240105<BAND:2>2m<MODE:3>SSB<EOR>";

// at(0) and value() throw if the text holds no record or the record lacks a needed field, so a
// broken fixture fails loudly.
std::string hashOfOnlyRecord(const std::string& text) {
    auto records = ADIFParser().records(text);
    return records.at(0).semanticIdentityHash().value();
}

} // namespace

// The output is the header, CR LF, then each kept chunk followed by CR LF. A chunk runs from after
// the previous EOR through its own EOR and keeps its leading line breaks. The unclosed DD4DD tail
// is no chunk and is dropped. A set entry such as not-a-fingerprint simply never matches.
TEST(ADIFRemovingKnownRecords, WithHeaderKeepsNewChunksAsTheyStand) {
    const std::string header = "Wavelog export\r\n<ADIF_VER:5>3.1.4\r\n<eoh>";
    const std::string text =
        header + "\r\n\r\n" + first + "\r\n\r\n" + second + "\r\n" + third + "\r\n<CALL:5>DD4DD<EOR";
    const FingerprintSet known{hashOfOnlyRecord(second), "not-a-fingerprint"};
    auto filtered = ADIFParser().removingKnownRecords(text, known);
    EXPECT_EQ(filtered.adif, header + "\r\n" + "\r\n\r\n" + first + "\r\n" + "\r\n" + third + "\r\n");
    EXPECT_EQ(fieldsOf(filtered.records), read(first + third));
    // What is handed on reads as exactly the kept records.
    EXPECT_EQ(ADIFParser().records(filtered.adif), filtered.records);

    // Nothing known: every chunk is kept, still rebuilt after the header.
    auto all = ADIFParser().removingKnownRecords(text, {});
    EXPECT_EQ(all.adif, header + "\r\n" + "\r\n\r\n" + first + "\r\n" + "\r\n\r\n" + second + "\r\n" +
                            "\r\n" + third + "\r\n");
    EXPECT_EQ(all.records.size(), 3u);
}

// Without a header nothing is put in front. When a chunk is dropped, the kept chunks are rebuilt,
// each followed by CR LF, and the trailing text is lost.
TEST(ADIFRemovingKnownRecords, WithoutHeader) {
    const std::string text = first + "\r\n" + second + "\r\n" + third + "\r\ntrailing";
    const FingerprintSet known{hashOfOnlyRecord(second)};
    auto filtered = ADIFParser().removingKnownRecords(text, known);
    EXPECT_EQ(filtered.adif, first + "\r\n" + "\r\n" + third + "\r\n");
    EXPECT_EQ(fieldsOf(filtered.records), read(first + third));

    // Nothing dropped: the text comes back unchanged, trailing text included.
    auto unchanged =
        ADIFParser().removingKnownRecords(text, {hashOfOnlyRecord("<CALL:1>X" + first.substr(13))});
    // The set held the fingerprint of first with its call changed to X (the first 13 characters of
    // first are its CALL tag and value), which matches nothing in text, so the text came back byte
    // for byte.
    EXPECT_EQ(unchanged.adif, text);
    EXPECT_EQ(unchanged.records.size(), 3u);
}

TEST(ADIFRemovingKnownRecords, EdgeCases) {
    ADIFParser parser;
    // Header without any record.
    auto headerOnly = parser.removingKnownRecords("<ADIF_VER:5>3.1.7<EOH>\r\n<CALL:6>N0CALL", {"x"});
    // Text after EOH with no EOR forms no chunk, so only the header and a CR LF remain.
    EXPECT_EQ(headerOnly.adif, "<ADIF_VER:5>3.1.7<EOH>\r\n");
    EXPECT_TRUE(headerOnly.records.empty());

    // A record without a fingerprint is never known; empty chunks are dropped.
    const std::string noBand = "<CALL:6>N0CALL<QSO_DATE:8>20240105<TIME_ON:4>1200<MODE:2>CW<EOR>";
    // noBand lacks BAND, so it has no fingerprint and is kept; the next chunk holds only a tag
    // whose length is not a number, reads as no record, and is dropped.
    auto kept = parser.removingKnownRecords("<EOH>" + noBand + "<BAND:x>20m<EOR>", {hashOfOnlyRecord(first)});
    EXPECT_EQ(kept.adif, "<EOH>\r\n" + noBand + "\r\n");
    ASSERT_EQ(kept.records.size(), 1u);
    EXPECT_EQ(kept.records[0]["CALL"], "N0CALL");

    // Everything known: only the header remains and nothing needs importing.
    auto none = parser.removingKnownRecords("<EOH>" + first + second,
                                            {hashOfOnlyRecord(first), hashOfOnlyRecord(second)});
    EXPECT_EQ(none.adif, "<EOH>\r\n");
    EXPECT_TRUE(none.records.empty());

    // Each chunk is read as a text of its own: a later "<EOH>" in a chunk
    // hides the fields before it.
    const std::string hidden = "<SUBMODE:3>FT4<EOH>";
    // The chunk holding second begins with hidden, yet its fingerprint still equals that of second
    // alone, so it is dropped; the chunk with third keeps hidden in the output text but not in its
    // record.
    auto headers = parser.removingKnownRecords("<EOH>" + first + hidden + second + hidden + third,
                                               {hashOfOnlyRecord(second)});
    EXPECT_EQ(headers.adif, "<EOH>\r\n" + first + "\r\n" + hidden + third + "\r\n");
    EXPECT_EQ(fieldsOf(headers.records), read(first + third));

    // A chunk is judged by its first record; the whole chunk goes along.
    const std::string twoInOne = "<EOH>" + first.substr(0, first.size() - 5) + "<eor:0>" + second;
    auto chunk = parser.removingKnownRecords(twoInOne, {hashOfOnlyRecord(second)});
    EXPECT_EQ(chunk.adif, "<EOH>\r\n" + twoInOne.substr(5) + "\r\n");
    EXPECT_EQ(fieldsOf(chunk.records), read(first));
}

// Known fingerprints are looked up in the set, or as digests once a long text
// or many lookups make that pay; either way only an exact fingerprint
// matches (an upper-case spelling of one is another text).
TEST(ADIFRemovingKnownRecords, KnownMeansExactlyTheFingerprintWhicheverWayItIsLookedUp) {
    struct Case {
        int records;
        int unrelated; // further entries in the set
    };
    // Cases run from a few records and no extra entries to many records or a large set. For every
    // three records, the exact fingerprint of the first is known and dropped, the second has only
    // an upper-cased spelling in the set and is kept, and the third is not in the set and is kept.
    for (const Case c : {Case{6, 0}, Case{240, 200}, Case{3, 1000}}) {
        std::string text = "<ADIF_VER:5>3.1.7<EOH>";
        std::vector<std::string> chunks;
        FingerprintSet known;
        std::vector<std::string> expectedCalls;
        for (int i = 0; i < c.records; ++i) {
            const std::string call = "K" + std::to_string(1000 + i);
            const std::string chunk = "<CALL:5>" + call + "<QSO_DATE:8>20240105<TIME_ON:4>1200<BAND:3>20m" +
                                      "<MODE:2>CW<EOR>";
            text += chunk;
            std::string hash = hashOfOnlyRecord(chunk);
            if (i % 3 == 0) {
                known.insert(hash);
                continue;
            }
            if (i % 3 == 1) {
                std::transform(hash.begin(), hash.end(), hash.begin(), [](char ch) {
                    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                });
                known.insert(hash);
            }
            chunks.push_back(chunk);
            expectedCalls.push_back(call);
        }
        for (int i = 0; i < c.unrelated; ++i) {
            // Each unrelated entry is f characters padded before the decimal i to a length of 64,
            // the length of a fingerprint.
            known.insert(std::string(64 - std::to_string(i).size(), 'f') + std::to_string(i));
        }
        const auto filtered = ADIFParser().removingKnownRecords(text, known);
        std::vector<std::string> calls;
        for (const auto& record : filtered.records) {
            calls.emplace_back(record["CALL"].value());
        }
        EXPECT_EQ(calls, expectedCalls) << c.records << " records";
        std::string expectedText = "<ADIF_VER:5>3.1.7<EOH>\r\n";
        for (const auto& chunk : chunks) {
            expectedText += chunk + "\r\n";
        }
        // The chunks stood side by side in the input; in the output, each kept chunk follows the
        // header and ends in CR LF.
        EXPECT_EQ(filtered.adif, expectedText) << c.records << " records";
    }
}
