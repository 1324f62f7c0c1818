// The ledger document's reading and writing, and the compact table that
// holds its links.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "State/LedgerDocument.hpp"
#include "State/LedgerLinks.hpp"
#include "State/SyncLedger.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using testing::TemporaryFolder;

// Fixed instant used for every timestamp the tests write or expect. The parse result is
// dereferenced at once, so this text must stay a valid date.
const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

// Link with only the two ids set and a placeholder semantic hash. The remaining members keep their
// defaults, so a replayed copy of it can be compared whole.
ContactLink bareLink(std::string rumlogID, std::int64_t wavelogID) {
    ContactLink link;
    link.rumlogID = std::move(rumlogID);
    link.wavelogID = wavelogID;
    link.semanticIdentityHash = "s";
    return link;
}

// Each test gets its own temporary folder. The document is named "ledger.json" because the
// expected error messages quote that name.
class LedgerDocumentTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "ledger.json";
};

// Minimal valid outbox entry whose closing brace is preceded by the placeholder EXTRA. Tests
// splice extra members in there, or remove it with an empty replacement.
constexpr std::string_view operationText = R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "direction": "rumlog_to_wavelog", "kind": "create", "payloadHash": "p", "createdAt": "2024-01-05T09:30:15Z",
    "state": "pending", "attempts": 0 EXTRA})";
// Minimal valid link with the same EXTRA placeholder. It carries no wavelogID, so a test can add
// one.
constexpr std::string_view linkText = R"({"rumlogID": "a", "semanticIdentityHash": "s" EXTRA})";

// Replaces the first EXTRA, which is five characters, with `extra`. The placeholder must be
// present, because a missing one would make find return npos.
std::string withExtra(std::string_view text, std::string_view extra) {
    std::string out(text);
    out.replace(out.find("EXTRA"), 5, extra);
    return out;
}

// Numbers that overflow a double, such as 1e400, are skipped when they sit in members the ledger
// does not keep. In kept members they fail with the dotted or indexed key that names them.
TEST_F(LedgerDocumentTest, NumbersBeyondADoubleAreSkippedInIgnoredMembersAndFailKeptOnes) {
    // The second document buries oversized numbers at every level: a top-level array, an unknown
    // member of a link, and a nested unknown object in an operation.
    const std::string ignored[] = {
        R"({"x": 1e400, "schemaVersion": 1, "links": {}, "outbox": []})",
        R"({"schemaVersion": 1, "deep": [{"y": -1e400}, 123456789012345678901234567890], "links": {"a": )" +
            withExtra(linkText, R"(, "x": 1e400)") + R"(}, "outbox": [)" +
            withExtra(operationText, R"(, "future": {"x": 1E+400})") + "]}",
    };
    for (const auto& text : ignored) {
        testing::writeFile(path, text);
        EXPECT_NO_THROW(SyncLedger{path}) << text;
    }
    // Skipping the unknown numbers must not lose the members around them: link "a" and its one
    // pending operation still load.
    testing::writeFile(path, ignored[1]);
    EXPECT_EQ(SyncLedger(path).contactLink("a")->semanticIdentityHash, "s");
    EXPECT_EQ(SyncLedger(path).pendingOperations().size(), 1u);

    // A member the ledger keeps must hold an integer.
    const std::pair<std::string, std::string> kept[] = {
        {R"({"schemaVersion": 1e400, "links": {}, "outbox": []})",
         "Expected a JSON integer but found a number with a fraction or out of range. (key \"schemaVersion\")"},
        {R"({"schemaVersion": 1, "links": {"a": )" + withExtra(linkText, R"(, "wavelogID": 1e400)") +
             R"(}, "outbox": []})",
         "Expected a JSON integer but found a number with a fraction or out of range. (key \"links.a.wavelogID\")"},
        {R"({"schemaVersion": 1, "links": {}, "outbox": [)" + withExtra(operationText, R"(, "attempts": 2.5)") +
             "]}",
         "Expected a JSON integer but found a number with a fraction or out of range. (key \"outbox[0].attempts\")"},
        {R"({"schemaVersion": 9223372036854775808, "links": {}, "outbox": []})",
         "The number does not fit a 64-bit integer. (key \"schemaVersion\")"},
        {R"({"schemaVersion": 01, "links": {}, "outbox": []})", "The given data was not valid JSON."},
    };
    // Every case must throw, and the message must start with the document's file name.
    for (const auto& [text, message] : kept) {
        testing::writeFile(path, text);
        try {
            SyncLedger ledger(path);
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& error) {
            EXPECT_EQ(error.what(), "The document \"ledger.json\" could not be read: " + message);
        }
    }

    // A journal line with such a member replays too.
    SyncLedger(path.parent_path() / "new.json").upsert(bareLink("b", 1));
    path = path.parent_path() / "new.json";
    {
        SyncLedger ledger(path);
        // Ten filler links make the document large enough that the next change is appended to the
        // journal instead of rewriting the document.
        for (int i = 0; i < 10; ++i)
            ledger.upsert(bareLink("filler-" + std::to_string(i), i));
    }
    const auto journal = path.parent_path() / "new.journal";
    SyncLedger(path).upsert(bareLink("c", 2));
    // The whole journal text is treated as the single line written for link "c".
    std::string line = files::readAll(journal);
    ASSERT_FALSE(line.empty());
    // Drops the eight hex digits and the space (nine characters) at the front and the newline at
    // the end, leaving only the JSON object.
    std::string json = line.substr(9, line.size() - 10);
    // Inserts the oversized member just before the object's closing brace.
    json.insert(json.size() - 1, R"(,"x":1e400)");
    // Recomputes the line's checksum over the edited JSON, so replay accepts the line instead of
    // treating it as torn. The register starts at all ones and is inverted at the end, then
    // printed as eight lower-case hex digits.
    char sum[9];
    std::uint32_t c = 0xFFFFFFFFu;
    for (char byte : json) {
        c ^= static_cast<unsigned char>(byte);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    std::snprintf(sum, sizeof sum, "%08x", c ^ 0xFFFFFFFFu);
    testing::writeFile(journal, std::string(sum) + " " + json + "\n");
    // The link replays equal to the link that was written, so the unknown member left no trace.
    EXPECT_EQ(SyncLedger(path).contactLink("c"), bareLink("c", 2));
}

// Skipped members are still checked for JSON syntax. Each broken value is placed at the top level,
// inside a link and inside an operation, making three documents per value.
TEST_F(LedgerDocumentTest, MembersItIgnoresMustStillBeJSON) {
    const std::string broken[] = {
        R"([1,,2])", "tru", "01", "\"a\x01b\"", R"("\q")", R"({"a" 1})", R"({"a": [}])", R"(["a": 1])",
        R"("a": "b")",
    };
    std::vector<std::string> texts;
    for (const auto& value : broken) {
        texts.push_back(R"({"schemaVersion": 1, "x": )" + value + R"(, "links": {}, "outbox": []})");
        texts.push_back(R"({"schemaVersion": 1, "links": {"a": )" + withExtra(linkText, ", \"x\": " + value) +
                        R"(}, "outbox": []})");
        texts.push_back(R"({"schemaVersion": 1, "links": {}, "outbox": [)" +
                        withExtra(operationText, ", \"x\": " + value) + "]}");
    }
    // Nor is a string followed by a colon a value where the ledger keeps it.
    texts.push_back(R"({"schemaVersion": 1, "links": {"a": {"rumlogID": "a": "b", "semanticIdentityHash": "s"}},
        "outbox": []})");
    // Turns `"kind": "create"` into `"kind": "create": "x"`; the replaced span is eight
    // characters, the quoted word.
    std::string operation = withExtra(operationText, "");
    texts.push_back(R"({"schemaVersion": 1, "links": {}, "outbox": [)" +
                    operation.replace(operation.find("\"create\""), 8, "\"create\": \"x\"") + "]}");
    // Every text must fail with the plain syntax message, with no key attached.
    for (const std::string& text : texts) {
        testing::writeFile(path, text);
        try {
            SyncLedger ledger(path);
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& error) {
            EXPECT_STREQ(error.what(), "The document \"ledger.json\" could not be read: The given data was not "
                                       "valid JSON.")
                << text;
        }
    }
}

// A document without a ledger id must survive its first rewrite unchanged, apart from one added id
// line.
TEST_F(LedgerDocumentTest, DocumentOfAnOlderAgentComesBackByteForByte) {
    // Written by the agent before the ledger had an id: digest and other
    // keys, a key other than its link's RUMlog id, upper-case hex, escapes.
    const std::string digest = sha256Hex("one");
    const std::string upper = "ABCDEF" + sha256Hex("two").substr(6);
    const std::string older = R"({
  "links" : {
    "" : {
      "rumlogID" : "",
      "semanticIdentityHash" : ""
    },
    ")" + digest + R"(" : {
      "lastSeenInRumlog" : "2024-01-05T09:30:15Z",
      "rumlogContentHash" : ")" + sha256Hex("content") + R"(",
      "rumlogID" : ")" + digest + R"(",
      "semanticIdentityHash" : ")" + digest + R"(",
      "wavelogContentHash" : "w\/x \"y\" caf)" "\xc3\xa9" R"(",
      "wavelogID" : -4
    },
    ")" + upper + R"(" : {
      "lastSeenInWavelog" : "2024-01-05T09:30:15Z",
      "rumlogID" : "another",
      "semanticIdentityHash" : ")" + upper + R"("
    },
    "short" : {
      "rumlogID" : "short",
      "semanticIdentityHash" : ")" + digest + R"("
    }
  },
  "outbox" : [
    {
      "attempts" : 2,
      "createdAt" : "2024-01-05T09:30:15Z",
      "direction" : "wavelog_to_rumlog",
      "id" : "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "kind" : "confirmation",
      "lastError" : "HTTP 500\nTry later",
      "payloadHash" : ")" + digest + R"(",
      "state" : "dead_letter",
      "wavelogID" : 12
    }
  ],
  "schemaVersion" : 7
})";
    testing::writeFile(path, older);
    {
        SyncLedger ledger(path);
        // Stored again unchanged: the first change rewrites the document to
        // give it its id.
        ledger.upsert(*ledger.contactLink(digest));
    }
    std::string text = files::readAll(path);
    // The id line is expected at offset 2, right after "{\n", which makes it the first member.
    const std::size_t idLine = text.find("  \"ledgerID\" : \"");
    ASSERT_EQ(idLine, 2u);
    // Removing that line, newline included, must leave exactly the older text: spacing, key order,
    // upper-case hex and escapes.
    EXPECT_EQ(text.erase(idLine, text.find('\n', idLine) + 1 - idLine), older);

    const SyncLedger ledger(path);
    // The key differs from the link's rumlogID and the lookup goes by key. Fields are positional
    // (rumlogID, wavelogID, semantic hash, two content hashes, two last-seen times), so only
    // lastSeenInWavelog is set.
    EXPECT_EQ(ledger.contactLink(upper),
              (ContactLink{"another", std::nullopt, upper, std::nullopt, std::nullopt, std::nullopt, someTime}));
    // Lookup by wavelog id, including a negative one. The escapes \/ and \" decode to plain
    // characters, and the UTF-8 bytes pass through unchanged.
    EXPECT_EQ(ledger.contactLink(std::int64_t{-4})->wavelogContentHash, "w/x \"y\" caf\xc3\xa9");
    // An empty key with an empty rumlogID is a valid link.
    EXPECT_EQ(ledger.contactLink("")->rumlogID, "");
}

// Operation ids parse in lower, upper or mixed case, but only in the 8-4-4-4-12 hyphenated form.
TEST_F(LedgerDocumentTest, OperationIDsReadInEitherCaseAndOnlyInTheirOneForm) {
    const auto withID = [](std::string_view id) {
        std::string text = withExtra(operationText, "");
        text.replace(text.find("0f8fad5b-d9cb-469f-a165-70867728950e"), 36, id);
        return R"({"schemaVersion": 1, "links": {}, "outbox": [)" + text + "]}";
    };
    // All three spellings must give the same value as the upper-case parse.
    const Uuid expected = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    for (const std::string_view id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                      "0f8FAD5b-D9cb-469F-a165-70867728950E"}) {
        testing::writeFile(path, withID(id));
        ASSERT_EQ(SyncLedger(path).pendingOperations().size(), 1u) << id;
        EXPECT_EQ(SyncLedger(path).pendingOperations()[0].id, expected) << id;
    }
    // Rejected forms: one digit short, one digit long, a hyphen moved, a non-hex letter, a plus
    // for a hyphen, braces, a space, and a hyphen inside a group.
    for (const std::string_view id :
         {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5bd-9cb-469f-a165-70867728950e",
          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b+d9cb-469f-a165-70867728950e", "{f8fad5b-d9cb-469f-a165-70867728950}",
          "0f8fad5b-d9cb-469f-a165 70867728950e", "0f8fad5b-d9cb-469f-a1-5-70867728950e"}) {
        testing::writeFile(path, withID(id));
        try {
            SyncLedger ledger(path);
            ADD_FAILURE() << id;
        } catch (const json::DecodingError& error) {
            // The UUID message is searched for rather than compared whole, because the prefix
            // around it is not under test here.
            EXPECT_NE(std::string(error.what()).find("Attempted to decode UUID from invalid UUID string."),
                      std::string::npos)
                << error.what();
        }
    }
}

// What reading the document file gives: its text as the ledger writes it
// again, or the error.
std::string outcomeOf(const std::filesystem::path& path, bool& inPieces, std::size_t piece) {
    // Contents start empty for each read. The outcome is the re-serialised text, so both ways of
    // reading can be compared as strings.
    ledger::DocumentContents contents;
    try {
        inPieces = ledger::readDocumentFile(path, contents, "ledger.json", {piece}).inPieces;
    } catch (const json::DecodingError& error) {
        // A failed read counts as not in pieces. Its outcome is the message with an "error: "
        // prefix, so errors must match too.
        inPieces = false;
        return std::string("error: ") + error.what();
    }
    return ledger::documentText(contents, contents.outbox.entries(), 0);
}

// Reading the file in pieces must give the same contents, or the same error, as reading it whole.
TEST_F(LedgerDocumentTest, ReadingInPiecesGivesWhatReadingWholeGives) {
    ledger::DocumentContents contents;
    contents.ledgerID = Uuid::random();
    std::vector<PendingOperation> operations;
    // Forty links and operations whose optional members vary with i: a wavelogID on every third, a
    // content hash where i % 4 == 1, an error text where i % 5 == 2, and the last optional set on
    // odd i.
    for (int i = 0; i < 40; ++i) {
        const std::string hash = sha256Hex(std::to_string(i));
        ContactLink link{hash, std::nullopt, hash, std::nullopt, std::nullopt, someTime, someTime};
        if (i % 3 == 0)
            link.wavelogID = i;
        if (i % 4 == 1)
            link.rumlogContentHash = "content " + std::to_string(i);
        contents.links.put(hash, link);
        operations.push_back(PendingOperation{Uuid::random(), SyncDirection::rumlogToWavelog,
                                                   SyncOperationKind::create, hash, std::nullopt, hash, someTime,
                                                   DeliveryState::delivered, 1,
                                                   i % 5 == 2 ? std::optional<std::string>("HTTP 500") : std::nullopt,
                                                   i % 2 ? std::optional<std::int64_t>(7) : std::nullopt});
    }
    const std::string written = ledger::documentText(contents, operations, 0);
    // Replaces the first occurrence, or the last when `last` is set, of `find` in the written
    // text. A missing `find` is reported as a test failure.
    const auto edited = [&](std::string_view find, std::string_view replacement, bool last = false) {
        std::string text = written;
        const std::size_t at = last ? text.rfind(find) : text.find(find);
        EXPECT_NE(at, std::string::npos) << find;
        return text.replace(at, find.size(), replacement);
    };
    const std::string firstKey = sha256Hex("0");
    const std::string lateKey = sha256Hex("37");
    // Variants as the writer produces them: links cleared, and no ledger id with no operations,
    // each combined with an empty outbox too.
    ledger::DocumentContents empty = contents;
    empty.links.clear();
    ledger::DocumentContents noOutbox = contents;
    noOutbox.ledgerID.reset();
    struct Case {
        std::string text;
        // Unset where it depends on where the pieces are cut.
        std::optional<bool> inPieces;
    };
    const Case cases[] = {
        {written, true},
        {ledger::documentText(empty, operations, 0), true},
        {ledger::documentText(noOutbox, {}, 0), true},
        {ledger::documentText(empty, {}, 0), true},
        // A later member of a key replaces the earlier one whole, across pieces.
        {edited("\n  },\n  \"outbox\"", ",\n    \"" + firstKey +
                                          "\" : {\n      \"rumlogID\" : \"r\",\n      \"semanticIdentityHash\" : "
                                          "\"s\"\n    }\n  },\n  \"outbox\""),
         true},
        // Escapes, and members it skips that look like the layout's seams.
        {edited("\"" + lateKey + "\" : {", "\"\\u0061" + lateKey.substr(1) + "\" : {\n      \"x\" : [{\"a\" : 1\n    },\n    {\"b\" : {\"c\" : 2\n  },\n  \"outbox\" : [3]}],"),
         false},
        {edited("\"attempts\" : 1,", "\"attempts\" : 1,\n      \"future\" : [{\"y\" : 0\n    },\n    {\"x\" : 1e400}],",
                true),
         std::nullopt},
        // Errors late in the document are those of the whole text, places included.
        {edited("\"semanticIdentityHash\" : \"" + lateKey + "\"", "\"other\" : 1"), false},
        {edited("\"state\" : \"delivered\"", "\"state\" : \"sent\"", true), false},
        {edited("\"attempts\" : 1", "\"attempts\" : 1.5", true), false},
        {edited("\"kind\" : \"create\"", "\"kind\" : \"create\" \"x\"", true), false},
        {edited("\"rumlogID\" : \"" + lateKey + "\"", "\"rumlogID\" : \"" + lateKey + "\x01\""), false},
        {written.substr(0, written.size() - 1), false},
        {written + "\n{}", false},
        {edited("\"schemaVersion\" : 1", "\"schemaVersion\" : \"1\""), false},
        {edited("{\n  \"ledgerID\"", "{\n  \"links\" : {},\n  \"ledgerID\""), false},
        {edited("  \"schemaVersion\" : 1", "  \"outbox\" : [],\n  \"schemaVersion\" : 1"), false},
    };
    // A piece size of 1 << 30, which is 1073741824 bytes, exceeds every text here, so this read is
    // whole and gives the reference outcome.
    for (const Case& c : cases) {
        testing::writeFile(path, c.text);
        bool whole = true;
        const std::string expected = outcomeOf(path, whole, std::size_t{1} << 30);
        ASSERT_FALSE(whole);
        // Pieces of 1, 300 and 2000 bytes cut the text at many different places, including inside
        // keys, escapes and numbers.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{300}, std::size_t{2000}}) {
            bool inPieces = false;
            EXPECT_EQ(outcomeOf(path, inPieces, piece), expected) << piece << "\n" << c.text;
            if (c.inPieces) {
                // Reading in pieces happens only when the case allows it and the text is at least
                // two pieces long. For example, a piece of 2000 needs at least 4000 bytes.
                EXPECT_EQ(inPieces, *c.inPieces && c.text.size() >= 2 * piece) << piece << "\n" << c.text;
            }
        }
    }
    // The written text itself reads back byte for byte.
    testing::writeFile(path, written);
    bool inPieces = false;
    EXPECT_EQ(outcomeOf(path, inPieces, 300), written);
}

// Checks LedgerLinks against std::map as a model, over random keys and links.
TEST(LedgerLinks, KeepsEveryTextAndOrderAsAMapOfStringsWould) {
    // A fresh seed on each run, shown in the trace so a failing run can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Keys and texts of every kind: SHA-256s in lower and upper case, one
    // character short, other and empty texts, long ones whose replacement
    // leaves much unused text behind.
    std::vector<std::string> texts;
    // The i % 6 cases add the variants listed above: one per i for cases 1 to 4, and none for 0
    // and 5.
    for (int i = 0; i < 60; ++i) {
        const std::string hash = sha256Hex(std::to_string(i));
        texts.push_back(hash);
        if (i % 6 == 1)
            texts.push_back("A" + hash.substr(1));
        if (i % 6 == 2)
            texts.push_back(hash.substr(1));
        if (i % 6 == 3)
            texts.push_back("text " + std::to_string(i));
        // Texts of 20000 or more bytes of one letter, so replacing them leaves much text behind.
        if (i % 6 == 4)
            texts.push_back(std::string(20000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 20)));
    }
    texts.push_back("");
    const auto pick = [&] { return texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(random)]; };
    // About one time in three the optional text is absent.
    const auto maybe = [&]() -> std::optional<std::string> {
        if (random() % 3 == 0)
            return std::nullopt;
        return pick();
    };

    // rumlogID and the semantic hash are each either the key or another text. wavelogID falls
    // between -25 and 24, so different links often share one.
    const auto randomLink = [&](const std::string& key) {
        ContactLink link{random() % 2 ? key : pick(), std::nullopt, random() % 2 ? key : pick(), maybe(), maybe(),
                         std::nullopt, std::nullopt};
        if (random() % 2)
            link.wavelogID = static_cast<std::int64_t>(random() % 50) - 25;
        if (random() % 2)
            link.lastSeenInRumlog = someTime + std::chrono::seconds(random() % 1000);
        if (random() % 2)
            link.lastSeenInWavelog = someTime - std::chrono::seconds(random() % 1000);
        return link;
    };
    // The view refers to the link's own strings, so the link must outlive every use of the view;
    // each call below keeps its link alive.
    const auto viewOf = [](const ContactLink& link) {
        const auto view = [](const std::optional<std::string>& text) {
            return text ? std::optional<std::string_view>(*text) : std::nullopt;
        };
        return ContactLinkView{link.rumlogID,          link.wavelogID,         link.semanticIdentityHash,
                               view(link.rumlogContentHash), view(link.wavelogContentHash), link.lastSeenInRumlog,
                               link.lastSeenInWavelog};
    };

    LedgerLinks links;
    std::map<std::string, ContactLink> expected;
    // First as a document gives them: sorted, mostly SHA-256s, some twice.
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    // Sorted keys, with a step of one or two, so some keys are skipped and filled in later, out of
    // order.
    for (std::size_t i = 0; i < sorted.size(); i += 1 + random() % 2) {
        const ContactLink link = randomLink(sorted[i]);
        links.putInOrder(sorted[i], viewOf(link));
        expected[sorted[i]] = link;
        // About one key in eight is put twice in a row, and the second link must replace the first
        // whole.
        if (random() % 8 == 0) {
            const ContactLink again = randomLink(sorted[i]);
            links.putInOrder(sorted[i], viewOf(again));
            expected[sorted[i]] = again;
        }
    }
    EXPECT_EQ(links.find(sorted[0]), expected[sorted[0]]);
    // After the ordered load, keys arrive in random order through either way of putting, replacing
    // links of any size.
    for (int round = 0; round < 3000; ++round) {
        const std::string key = pick();
        const ContactLink link = randomLink(key);
        if (random() % 2)
            links.put(key, link);
        else
            links.putInOrder(key, viewOf(link));
        expected[key] = link;
    }
    // Count, content and key order must all match the map.
    ASSERT_EQ(links.size(), expected.size());
    for (const auto& [key, link] : expected)
        EXPECT_EQ(links.find(key), link) << key.substr(0, 80);
    EXPECT_FALSE(links.find("never stored"));
    std::vector<std::pair<std::string, ContactLink>> inOrder;
    links.forEachInKeyOrder([&](std::string_view key, const ContactLink& link) { inOrder.emplace_back(key, link); });
    // The map orders keys by byte-wise string comparison, so iteration must use that same order.
    EXPECT_TRUE(std::equal(inOrder.begin(), inOrder.end(), expected.begin(), expected.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    // Several links can share a wavelogID, so only the returned link's wavelogID is checked, not
    // which link it is.
    for (const auto& [key, link] : expected) {
        if (link.wavelogID) {
            EXPECT_EQ(links.findByWavelogID(*link.wavelogID)->wavelogID, link.wavelogID);
        }
    }
}

} // namespace
} // namespace tolvan
