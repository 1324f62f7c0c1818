// The streaming reader of the reconciliation document gives what the tree
// reader gives, state or error, for documents in every form, and its
// summary is the summary of that state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Contact/QSOReconciliation.hpp"
#include "Platform/Json.hpp"
#include "State/ReconciliationDocumentReader.hpp"
#include "State/TolvanFileStore.hpp"
#include "StateTestSupport.hpp"
#include "Support/ReconciliationSamples.hpp"

namespace tolvan {
namespace {

using testsupport::sampleSnapshot;

// Ids whose decimal texts sort otherwise than the numbers, texts that need
// escaping and non-ASCII letters.
ReconciliationState sampleState() {
    return testsupport::sampleState(
        {{9, "Ann"}, {10, "J\xC3\xBCrgen"}, {-2, "say \"hi\"\\"}, {100, "a/b\tc\n"}, {0, "Zoe"}}, 9);
}

// A link as JSON text with `change` applied to its tree.
std::string linkText(std::int64_t id, const std::function<void(json::Json&)>& change = {}) {
    json::Json link = ReconciliationLink(id, id, sampleSnapshot("K" + std::to_string(id), "Ann"),
                                         sampleSnapshot("K" + std::to_string(id), "Ann"))
                          .toJSON();
    if (change)
        change(link);
    return json::writeCompact(link);
}

template <typename T> struct Outcome {
    std::optional<T> value;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

template <typename T, typename Read> Outcome<T> outcomeOf(Read read) {
    try {
        return {read(), ""};
    } catch (const json::DecodingError& error) {
        return {std::nullopt, error.what()};
    }
}

Outcome<ReconciliationState> treeOutcome(const std::string& text) {
    return outcomeOf<ReconciliationState>([&] { return ReconciliationState::fromJSON(json::parse(text)); });
}

// What a run reads of a document file: the links kept as texts read whole
// and laid beside the others; and in `rewritten` the document it writes back.
ReconciliationState keptState(const std::filesystem::path& path, const ReconciliationPieceSizes& sizes,
                              std::string& rewritten) {
    StoredReconciliation stored = ReconciliationDocumentReader::readFileKeepingTexts(path, sizes);
    rewritten.clear();
    stored.state.writeDocument([&rewritten](std::string_view piece) { rewritten += piece; }, &stored.texts);
    ReconciliationState whole = std::move(stored.state);
    for (std::size_t i = 0; i < stored.texts.size(); ++i)
        EXPECT_TRUE(whole.links.emplace(stored.texts.head(i).id, stored.texts.link(i)).second);
    return whole;
}

// The streaming reader and its summary against the tree reader: for a text
// with room behind it and for one without, and for a file; with the sizes
// of use and with pieces and threads' ranges of a few links.
void expectSameAsTree(const std::string& text, const std::string& label) {
    SCOPED_TRACE(label);
    const Outcome<ReconciliationState> tree = treeOutcome(text);
    Outcome<ReconciliationSummary> treeSummary{
        tree.value ? std::optional(ReconciliationSummary::of(*tree.value)) : std::nullopt, tree.error};
    std::string roomy;
    roomy.reserve(text.size() + ReconciliationDocumentReader::padding);
    roomy = text;
    ASSERT_GE(roomy.capacity(), text.size() + ReconciliationDocumentReader::padding);
    std::string tight(text);
    tight.shrink_to_fit();
    const testing::TemporaryFolder folder;
    const auto path = folder.path() / "reconciliation-station-3.json";
    testing::writeFile(path, text);
    for (const ReconciliationPieceSizes sizes : {ReconciliationPieceSizes{}, ReconciliationPieceSizes{2000, 5000}}) {
        SCOPED_TRACE(sizes.piece);
        for (const std::string* input : std::vector<const std::string*>{&roomy, &tight}) {
            EXPECT_EQ(outcomeOf<ReconciliationState>([&] { return ReconciliationDocumentReader::read(*input, sizes); }),
                      tree);
            EXPECT_EQ(outcomeOf<ReconciliationSummary>(
                          [&] { return ReconciliationDocumentReader::summary(*input, sizes); }),
                      treeSummary);
        }
        EXPECT_EQ(
            outcomeOf<ReconciliationState>([&] { return ReconciliationDocumentReader::readFile(path, sizes); }),
            tree);
        EXPECT_EQ(outcomeOf<ReconciliationSummary>(
                      [&] { return ReconciliationDocumentReader::summaryOfFile(path, sizes); }),
                  treeSummary);
        // Kept as texts, the same links, and written back byte for byte as
        // the writer writes what the tree reader read.
        std::string rewritten;
        EXPECT_EQ(outcomeOf<ReconciliationState>([&] { return keptState(path, sizes, rewritten); }), tree);
        if (tree.value) {
            EXPECT_EQ(rewritten, tree.value->documentText());
        } else {
            // At once, not when a kept link is read later: a run may never read it.
            EXPECT_ANY_THROW(ReconciliationDocumentReader::readFileKeepingTexts(path, sizes));
        }
    }
}

TEST(ReconciliationDocumentReader, ReadsEveryFormAsTheTreeReaderDoes) {
    const ReconciliationState state = sampleState();
    const std::string written = state.documentText();
    const std::string tail = R"(,"localSnapshotVersion":4,"stationID":3})";
    const struct {
        const char* label;
        std::string text;
        bool valid;
    } documents[] = {
        {"as written", written, true},
        {"pretty, keys sorted", json::writePretty(state.toJSON()), true},
        {"no links, no time, no version", R"({"links":{},"stationID":-4})", true},
        {"members in another order, white space",
         " {\n\t\"stationID\" : 7 , \"links\" : { \"5\" : " + linkText(5) + " } } \r\n", true},
        {"a repeated root member: the later wins",
         R"({"stationID":1,"links":{"5":)" + linkText(5) + R"(},"stationID":2,"localSnapshotVersion":3})", true},
        {"a repeated links member: the later wins",
         R"({"links":{"5":)" + linkText(5) + R"(},"links":{"6":)" + linkText(6) + "}" + tail, true},
        {"a repeated id: the later wins",
         R"({"links":{"5":)" + linkText(5) + R"(,"5":)" +
             linkText(5, [](json::Json& l) { l["rumlogRowID"] = 77; }) + "}" + tail,
         true},
        {"a broken link under a repeated id that the later one replaces",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) { l["wavelogID"] = "x"; }) + R"(,"5":)" + linkText(5) +
             "}" + tail,
         true},
        {"a repeated snapshot field: the later wins",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) { l.erase("rumlogSnapshot"); }).insert(1, [] {
             std::string s = sampleSnapshot("K5", "Ann").toJSON().dump();
             s.insert(1, R"("name":"Bob",)");
             return R"("rumlogSnapshot":)" + s + ",";
         }()) + "}" + tail,
         true},
        {"escaped member names and ids",
         R"({"st\u0061tionID":3,"links":{"\u0035":)" +
             linkText(5).insert(1, R"("x":0,)") + "}}",
         true},
        {"escaped snapshot field name",
         R"({"links":{"5":)" +
             [] {
                 std::string s = linkText(5);
                 const auto at = s.find(R"("call")");
                 return s.replace(at, 6, R"("c\u0061ll")");
             }() +
             "}" + tail,
         true},
        {"unknown members holding numbers beyond a double",
         R"({"future":[1e400,-1e999,123456789012345678901234567890,{"a":null}],"links":{"5":)" +
             [] {
                 std::string s = linkText(5).insert(1, R"("extra":1e400,)");
                 return s.insert(s.find(R"("call")"), R"("later":-2E+500,)");
             }() +
             "}" + tail,
         true},
        {"the four newer snapshot fields missing or null, the row id null",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) {
             l["rumlogSnapshot"].erase("power");
             l["rumlogSnapshot"].erase("cqZone");
             l["wavelogSnapshot"]["ituZone"] = nullptr;
             l["rumlogRowID"] = nullptr;
         }) + "}" + tail,
         true},
        {"ids written otherwise", R"({"links":{"07":)" + linkText(7) + R"(,"+8":)" + linkText(8) + "}" + tail, true},
        {"whole numbers with a fraction or an exponent as ids",
         R"({"links":{"5":)" +
             [] {
                 std::string s = linkText(5);
                 return s.replace(s.find(R"("wavelogID":5)"), 13, R"("wavelogID":5.0)");
             }() +
             R"(},"stationID":3e0})",
         true},
        {"lastRunAt null", R"({"lastRunAt":null,"links":{},"stationID":3})", true},
        {"one id twice in two forms", R"({"links":{"7":)" + linkText(7) + R"(,"+7":)" + linkText(7) + "}" + tail,
         false},
        {"an id that is no number", R"({"links":{"abc":)" + linkText(7) + "}" + tail, false},
        {"a snapshot field of the wrong type",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) { l["wavelogSnapshot"]["name"] = 5; }) + "}" + tail,
         false},
        {"a required snapshot field missing",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) { l["rumlogSnapshot"].erase("qth"); }) + "}" + tail,
         false},
        {"a required link field null",
         R"({"links":{"5":)" + linkText(5, [](json::Json& l) { l["rumlogContentHash"] = nullptr; }) + "}" + tail,
         false},
        {"a row id beyond 64 bits",
         R"({"links":{"5":)" +
             linkText(5, [](json::Json& l) { l["rumlogRowID"] = json::parse("9223372036854775808"); }) + "}" + tail,
         false},
        {"two faults: the tree's order decides",
         R"({"links":{"9":)" + linkText(9, [](json::Json& l) { l["wavelogID"] = "x"; }) + R"(,"10":)" +
             linkText(10, [](json::Json& l) { l.erase("semanticIdentityHash"); }) + "}" + tail,
         false},
        {"links null", R"({"links":null,"stationID":3})", false},
        {"no links", R"({"stationID":3})", false},
        {"no station", R"({"links":{}})", false},
        {"a time in another form", R"({"lastRunAt":"2024-03-05 14:00:00","links":{},"stationID":3})", false},
        {"not an object", "[1,2]", false},
        {"a number", "5", false},
        {"empty", "", false},
        {"truncated", written.substr(0, written.size() / 2), false},
        {"trailing text", written + " x", false},
        {"two documents", written + written, false},
        {"a bad literal in an unknown member", R"({"x":tru,"links":{},"stationID":3})", false},
        {"a leading zero in an unknown member", R"({"x":01,"links":{},"stationID":3})", false},
        {"a control character in a string", "{\"x\":\"a\x01\",\"links\":{},\"stationID\":3}", false},
        {"a lone surrogate in an unknown member", R"({"x":"\ud800","links":{},"stationID":3})", false},
        {"a bad escape in a snapshot",
         R"({"links":{"5":)" +
             [] {
                 std::string s = linkText(5);
                 return s.replace(s.find("Ann"), 3, R"(\q)");
             }() +
             "}" + tail,
         false},
        {"a colon after a snapshot text",
         R"({"links":{"5":)" +
             [] {
                 std::string s = linkText(5);
                 return s.replace(s.find(R"("Ann")"), 5, R"("Ann":"Bob")");
             }() +
             "}" + tail,
         false},
        {"bytes that are not UTF-8", "{\"x\":\"\xFF\",\"links\":{},\"stationID\":3}", false},
        {"a byte-order mark", "\xEF\xBB\xBF" + written, true},
    };
    for (const auto& document : documents) {
        expectSameAsTree(document.text, document.label);
        EXPECT_EQ(treeOutcome(document.text).value.has_value(), document.valid) << document.label;
    }
}

// A document read in many pieces, on several threads: texts that look like
// the place between two links must not cut it, nor hide a fault.
TEST(ReconciliationDocumentReader, ReadsADocumentInPiecesAsTheTreeReaderDoes) {
    ReconciliationState state = TolvanFileStore::freshReconciliationState(5);
    for (std::int64_t id = 1; id <= 150; ++id) {
        // Notes holding what the writer puts between two links.
        QSOEditableSnapshot local = sampleSnapshot("K" + std::to_string(id), id % 7 ? "Ann" : "}},\"12\":{\"x");
        local.note = id % 11 ? "" : "x}},\"9\":{";
        state.links.emplace(id, ReconciliationLink(id, id, local, sampleSnapshot("K" + std::to_string(id), "Ann")));
    }
    const std::string written = state.documentText();
    ASSERT_GT(written.size(), 150'000u);
    const auto linkAt = [&written](std::int64_t id) { return written.find(",\"" + std::to_string(id) + "\":{"); };
    std::string repeated = written;
    repeated.insert(linkAt(149), written.substr(linkAt(5), linkAt(6) - linkAt(5)));
    std::string trailingComma = written;
    trailingComma.insert(trailingComma.find("},\"localSnapshotVersion\""), ",");
    std::string broken = written;
    broken.replace(broken.find("\"wavelogID\":100,"), 16, "\"wavelogID\":\"100\",");
    // Links in the writer's form between others that are not: written back
    // as the writer writes them, whatever stood between them.
    std::string spaced = written;
    spaced.replace(linkAt(40), 6, ", \"40\" :");
    spaced.replace(linkAt(41), 6, ",\"\\u0034\\u0031\":");
    spaced.replace(linkAt(90), 6, ",\"90\":  ");
    const std::pair<const char*, const std::string*> documents[] = {
        {"as written", &written}, {"an early id repeated late", &repeated}, {"a comma after the last link", &trailingComma},
        {"a link of the wrong type far in", &broken}, {"space and escapes between links", &spaced}};
    for (const auto& [label, text] : documents)
        expectSameAsTree(*text, label);
    EXPECT_EQ(ReconciliationDocumentReader::read(written), state);
}

// A document the writer wrote keeps every link as its text, with what a
// run looks at first; its texts are read again from the file it was read
// from, which a later save replaces, and not from a file written over.
TEST(ReconciliationDocumentReader, KeepsTheWritersLinksAsTheirTexts) {
    const ReconciliationState state = sampleState();
    const testing::TemporaryFolder folder;
    const auto path = folder.path() / "reconciliation-station-12.json";
    testing::writeFile(path, state.documentText());
    StoredReconciliation stored = ReconciliationDocumentReader::readFileKeepingTexts(path);
    EXPECT_TRUE(stored.state.links.empty());
    ASSERT_EQ(stored.texts.size(), state.links.size());
    std::size_t position = 0;
    for (const auto& [id, link] : state.links) {
        const ReconciliationStoredLinks::Head head = stored.texts.head(position);
        EXPECT_EQ(head.id, id);
        EXPECT_EQ(head.rumlogRowID, link.rumlogRowID);
        EXPECT_EQ(head.semanticIdentityHash, link.semanticIdentityHash);
        EXPECT_EQ(head.rumlogContentHash, link.rumlogContentHash);
        EXPECT_EQ(head.wavelogContentHash, link.wavelogContentHash);
        EXPECT_EQ(stored.texts.link(position), link);
        ++position;
    }
    EXPECT_EQ(stored.texts.find(100), 4u);
    EXPECT_EQ(stored.texts.find(8), ReconciliationStoredLinks::npos);

    // Released texts are left out; the state's own links take their place.
    stored.texts.release(stored.texts.find(9));
    ReconciliationState changed = stored.state;
    changed.links.emplace(9, state.links.at(9));
    changed.links.at(9).rumlogRowID = 99;
    std::string rewritten;
    changed.writeDocument([&rewritten](std::string_view piece) { rewritten += piece; }, &stored.texts);
    ReconciliationState expected = state;
    expected.links.at(9).rumlogRowID = 99;
    EXPECT_EQ(rewritten, expected.documentText());

    // Replaced, as the store saves it: the texts still read.
    testing::writeFile(folder.path() / "next.json", "{}");
    std::filesystem::rename(folder.path() / "next.json", path);
    EXPECT_EQ(stored.texts.link(0), state.links.begin()->second);
    // Written over in place: refused, never read as another link.
    StoredReconciliation again = ReconciliationDocumentReader::readFileKeepingTexts(
        (testing::writeFile(path, state.documentText()), path));
    std::ofstream(path, std::ios::trunc) << R"({"links":{},"stationID":12})";
    EXPECT_THROW(again.texts.link(2), json::DecodingError);
}

// Many texts go back as stretches of the file they were read from, around
// the links a run changed, byte for byte; a file written over in place is
// refused there too.
TEST(ReconciliationDocumentReader, WritesHeldTextsBackAsStretchesOfTheirFile) {
    ReconciliationState state = TolvanFileStore::freshReconciliationState(5);
    for (std::int64_t id = 1; id <= 120; ++id)
        state.links.emplace(id, ReconciliationLink(id, id, sampleSnapshot("K" + std::to_string(id), "Ann"),
                                                   sampleSnapshot("K" + std::to_string(id), "Ann")));
    const testing::TemporaryFolder folder;
    const auto path = folder.path() / "reconciliation-station-5.json";
    testing::writeFile(path, state.documentText());
    for (const ReconciliationPieceSizes sizes : {ReconciliationPieceSizes{}, ReconciliationPieceSizes{3000, 5000}}) {
        StoredReconciliation stored = ReconciliationDocumentReader::readFileKeepingTexts(path, sizes);
        ASSERT_EQ(stored.texts.size(), state.links.size());
        ReconciliationState expected = state;
        // Changed links first, last, in the middle and side by side; ids
        // whose texts sort apart from their numbers.
        for (const std::int64_t id : {1, 2, 10, 59, 100, 101, 120}) {
            const std::size_t position = stored.texts.find(id);
            ReconciliationLink link = stored.texts.link(position);
            link.wavelogSnapshot.name = "Changed";
            expected.links.at(id) = link;
            stored.state.links.emplace(id, std::move(link));
            stored.texts.release(position);
        }
        std::vector<std::string> pieces;
        stored.state.writeDocument([&pieces](std::string_view piece) { pieces.emplace_back(piece); }, &stored.texts);
        std::string rewritten;
        for (const auto& piece : pieces)
            rewritten += piece;
        EXPECT_EQ(rewritten, expected.documentText());

        std::ofstream(path, std::ios::app) << " ";
        EXPECT_THROW(stored.state.writeDocument([](std::string_view) {}, &stored.texts), json::DecodingError);
        testing::writeFile(path, state.documentText());
    }
}

TEST(ReconciliationDocumentReader, SummaryCountsLinksAndTheirRows) {
    const ReconciliationState state = sampleState();
    const ReconciliationSummary summary = ReconciliationDocumentReader::summary(state.documentText());
    EXPECT_EQ(summary.linkCount, 5u);
    EXPECT_EQ(summary.head.stationID, 12);
    EXPECT_EQ(summary.head.lastRunAt, state.lastRunAt);
    EXPECT_TRUE(summary.head.links.empty());
    // Link 9 holds no row.
    EXPECT_EQ(summary.linkedRowIDs, (std::vector<std::int64_t>{-6, 0, 30, 300}));
    EXPECT_TRUE(summary.holdsRow(30));
    EXPECT_FALSE(summary.holdsRow(27));
}

} // namespace
} // namespace tolvan
