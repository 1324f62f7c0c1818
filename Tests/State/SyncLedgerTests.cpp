/*
 * Tests SyncLedger, which keeps an outbox of pending sync operations and a map of contact links as
 * a JSON document ("ledger.json") with a journal file beside it ("ledger.journal"). operation()
 * and link() build entries around one fixed time, so that what is written compares equal to what
 * is read back. WriteCounter counts whole-document rewrites and journal appends through hooks in
 * the files layer. The fixture places the document in a folder that does not exist yet, and
 * settledDocument() opens a throwaway ledger so that the journal is folded into the document
 * before it is read. The tests cover repeat recognition, marking, upserts, document format and
 * decoding errors, the journal's growth limit, torn and foreign journal lines, and durability when
 * a forked writer is killed at random moments.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/SyncLedger.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using testing::TemporaryFolder;

// Dereferenced without a check: the literal is a whole-second UTC time that the parser is expected
// to accept.
const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

// Each call gets a fresh random id, so two calls with the same hash differ only in id. The ledger
// must therefore recognise repeats by kind, direction and hash, not by id. The hash fills both the
// fourth and the sixth field.
PendingOperation operation(std::string payloadHash, SyncOperationKind kind = SyncOperationKind::create,
                           SyncDirection direction = SyncDirection::rumlogToWavelog) {
    return PendingOperation{
        Uuid::random(),         direction, kind,        payloadHash, std::nullopt, payloadHash, someTime,
        DeliveryState::pending, 0,         std::nullopt, std::nullopt};
}

// The rumlogID also fills the third field, and both time fields are someTime, so two calls with
// equal arguments build equal links.
ContactLink link(std::string rumlogID, std::optional<std::int64_t> wavelogID = std::nullopt) {
    return ContactLink{rumlogID, wavelogID, rumlogID, std::nullopt, std::nullopt, someTime, someTime};
}

// Counts the document rewrites and journal appends made on this thread
// while it lives.
class WriteCounter {
public:
    // One per rename before the replacement, i.e. one per whole-document write.
    int rewrites = 0;
    int appends = 0;
    // The size of the most recent journal line, used to check which append pushed the journal past
    // the document.
    std::size_t lastAppendSize = 0;
    int count() const { return rewrites + appends; }

private:
    // Both hooks live as long as the counter, so a counter in an inner block counts only the calls
    // made inside that block.
    files::ScopedBeforeRenameHook rename_{[this](const std::filesystem::path&) { ++rewrites; }};
    files::ScopedBeforeAppendHook append_{[this](const std::filesystem::path&, std::string_view bytes) {
        ++appends;
        lastAppendSize = bytes.size();
    }};
};

class SyncLedgerTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // The "missing" folder does not exist at the start, so a test can check exactly when the
    // ledger creates it.
    std::filesystem::path path = folder.path() / "missing" / "ledger.json";
    // The journal sits beside the document, with the document's stem and a .journal extension.
    std::filesystem::path journal = folder.path() / "missing" / "ledger.journal";

    // The document once a fresh ledger has folded the journal into it.
    json::Json settledDocument() const {
        // A temporary ledger that is destroyed at once; opening it is what folds the journal into
        // the document.
        SyncLedger{path};
        return json::parse(files::readAll(path));
    }
    // Returns 0 for a missing journal, so a missing journal and an emptied one count the same.
    std::uint64_t journalSize() const {
        return files::exists(journal) ? std::filesystem::file_size(journal) : 0;
    }
};

// Opening and reading write nothing, and a mark on an unknown id writes nothing either; only the
// first real change creates the folder and a document with schemaVersion 1.
TEST_F(SyncLedgerTest, StartsEmptyAndTheFirstChangeCreatesFolderAndFile) {
    SyncLedger ledger(path);
    EXPECT_TRUE(ledger.pendingOperations().empty());
    EXPECT_FALSE(ledger.contactLink("abc"));
    EXPECT_FALSE(files::exists(path.parent_path()));

    // The id is new, so there is nothing to mark, and the folder must still be absent afterwards.
    ledger.mark(Uuid::random(), DeliveryState::delivered, std::nullopt, true);
    EXPECT_FALSE(files::exists(path.parent_path()));

    ledger.upsert(link("abc", 17));
    const std::string text = files::readAll(path);
    EXPECT_EQ(json::parse(text)["schemaVersion"], 1);
    EXPECT_EQ(SyncLedger(path).contactLink("abc"), link("abc", 17));
}

// A repeat is the same kind, direction and payload hash. It returns the held id even if its
// attempts or createdAt differ, and writes nothing. Delivered entries still count as repeats. Only
// dead letters stop matching.
TEST_F(SyncLedgerTest, EnqueueRecognisesRepeatsUntilTheyAreDeadLetters) {
    SyncLedger ledger(path);
    const PendingOperation first = operation("hash-1");
    EXPECT_EQ(ledger.enqueue(first), first.id);
    {
        WriteCounter writes;
        PendingOperation repeat = operation("hash-1");
        repeat.attempts = 5;
        repeat.createdAt = someTime + std::chrono::hours(1);
        EXPECT_EQ(ledger.enqueue(repeat), first.id);
        EXPECT_EQ(writes.count(), 0);
    }
    // A delivered entry leaves the pending list but stays in the outbox, so asking again still
    // returns its id.
    ledger.mark(first.id, DeliveryState::delivered, std::nullopt, false);
    EXPECT_EQ(ledger.enqueue(operation("hash-1")), first.id);
    EXPECT_TRUE(ledger.pendingOperations().empty());

    // Another kind or direction with the same payload is a different operation.
    const PendingOperation update = operation("hash-1", SyncOperationKind::update);
    const PendingOperation inbound =
        operation("hash-1", SyncOperationKind::create, SyncDirection::wavelogToRumlog);
    EXPECT_EQ(ledger.enqueue(update), update.id);
    EXPECT_EQ(ledger.enqueue(inbound), inbound.id);

    // Marking a delivered entry as a dead letter is allowed; from then on the hash matches
    // nothing.
    ledger.mark(first.id, DeliveryState::deadLetter, "gave up", false);
    const PendingOperation after = operation("hash-1");
    EXPECT_EQ(ledger.enqueue(after), after.id);
    // The new entry is now the one a repeat matches.
    EXPECT_EQ(ledger.enqueue(operation("hash-1")), after.id);

    const auto pending = ledger.pendingOperations();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].id, update.id);
    EXPECT_EQ(pending[1].id, inbound.id);
    EXPECT_EQ(pending[2].id, after.id);
    // Four entries are held: first (a dead letter), update, inbound and after; none is ever
    // removed.
    EXPECT_EQ(settledDocument()["outbox"].size(), 4u);
}

// The four cases: equal stations match, different stations do not, and a missing station on either
// side matches any station.
TEST_F(SyncLedgerTest, RepeatsAreCountedWithinOneStationAndOlderEntriesMatchAny) {
    const auto forStation = [](std::optional<std::int64_t> station) {
        PendingOperation entry = operation("hash-1");
        entry.stationID = station;
        return entry;
    };
    struct Case {
        std::optional<std::int64_t> held;
        std::optional<std::int64_t> asked;
        bool repeat;
    };
    for (const Case& c : {Case{7, 7, true}, Case{7, 8, false}, Case{std::nullopt, 8, true}, Case{7, std::nullopt, true}}) {
        // Each case starts from a missing folder, so only the held entry can be matched.
        std::filesystem::remove_all(path.parent_path());
        SyncLedger ledger(path);
        const PendingOperation held = forStation(c.held);
        ledger.enqueue(held);
        const PendingOperation asked = forStation(c.asked);
        EXPECT_EQ(ledger.enqueue(asked) == held.id, c.repeat)
            << c.held.value_or(-1) << " " << c.asked.value_or(-1);
    }

    // The station survives the journal and the document; absent, it is left out.
    std::filesystem::remove_all(path.parent_path());
    PendingOperation withStation = operation("hash-2");
    withStation.stationID = 12;
    {
        SyncLedger ledger(path);
        // The entry without a station comes first, so outbox index 0 must omit stationID and index
        // 1 must carry 12.
        ledger.enqueue(forStation(std::nullopt));
        ledger.enqueue(withStation);
    }
    const json::Json document = settledDocument();
    ASSERT_EQ(document["outbox"].size(), 2u);
    EXPECT_FALSE(document["outbox"][0].contains("stationID"));
    EXPECT_EQ(document["outbox"][1]["stationID"], 12);
    const auto reopened = SyncLedger(path).pendingOperations();
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[1], withStation);
}

// attempts rises only when the last argument is true: two counted marks give 2. Each mark replaces
// the error, so the final nullopt clears "timed out again" and the entry equals the original apart
// from attempts.
TEST_F(SyncLedgerTest, MarkSetsStateAndErrorAndCountsOnlyWhenAsked) {
    SyncLedger ledger(path);
    const PendingOperation op = operation("hash-2");
    ledger.enqueue(op);
    ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true);
    ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out again", true);
    ledger.mark(op.id, DeliveryState::pending, std::nullopt, false);

    PendingOperation expected = op;
    expected.attempts = 2;
    EXPECT_EQ(ledger.pendingOperations(), std::vector<PendingOperation>{expected});
    EXPECT_EQ(SyncLedger(path).pendingOperations(), std::vector<PendingOperation>{expected});

    WriteCounter writes;
    // An unknown id is ignored without any write, even when counting is asked for.
    ledger.mark(Uuid::random(), DeliveryState::delivered, std::nullopt, true);
    EXPECT_EQ(writes.count(), 0);
}

// Lookup by wavelog id skips links that have no such id, and it follows a replacement: once "abc"
// loses its 17, looking up 17 finds nothing.
TEST_F(SyncLedgerTest, UpsertReplacesWholeAndWavelogLookupSkipsLinksWithoutID) {
    SyncLedger ledger(path);
    ledger.upsert(link("no-id"));
    ContactLink full{"abc", 17, "hash", "r-hash", "w-hash", someTime, someTime};
    ledger.upsert(full);
    EXPECT_EQ(ledger.contactLink(std::int64_t{17}), full);
    EXPECT_FALSE(ledger.contactLink(std::int64_t{18}));

    const ContactLink replacement = link("abc");
    ledger.upsert(replacement);
    EXPECT_EQ(ledger.contactLink("abc"), replacement);
    EXPECT_FALSE(ledger.contactLink(std::int64_t{17}));
    EXPECT_EQ(SyncLedger(path).contactLink("abc"), replacement);
}

TEST_F(SyncLedgerTest, DocumentIsSortedPrettyJSONWithUpperCaseIDs) {
    SyncLedger ledger(path);
    // Quotes, a backslash, a slash, a non-ASCII letter and a control character must all survive
    // writing and reading.
    PendingOperation op = operation("h/\"quoted\"\\ \u00e9\x01");
    op.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    op.wavelogID = -4;
    op.lastError = "HTTP 500\nTry later";
    ledger.enqueue(op);
    ledger.upsert(ContactLink{"z-last", 3, "s", "r", "w/x", someTime, std::nullopt});
    ledger.upsert(link("a-first"));

    settledDocument();
    const std::string text = files::readAll(path);
    // The file must already be in exactly the form writePretty produces, which the checks below
    // show includes sorted keys.
    EXPECT_EQ(text, json::writePretty(json::parse(text)));
    // Ids are written in upper case, with spaces around the colon.
    EXPECT_NE(text.find("\"id\" : \"0F8FAD5B-D9CB-469F-A165-70867728950E\""), std::string::npos);
    EXPECT_LT(text.find("a-first"), text.find("z-last"));
    EXPECT_LT(text.find("\"links\""), text.find("\"outbox\""));
    EXPECT_EQ(SyncLedger(path).pendingOperations(), std::vector<PendingOperation>{op});
}

// A document that is valid in shape decodes even with schemaVersion 7. Unknown members are ignored
// at any depth. Wrong state spellings, missing or wrongly typed members, trailing text, a link
// without its semantic hash, a time with fractional seconds, a non-object root or empty text all
// throw DecodingError, and the message names the file.
TEST_F(SyncLedgerTest, DocumentsThatDoNotDecodeStopTheLedger) {
    const std::string valid = R"({"schemaVersion": 7, "links": {}, "outbox": [{"id":
        "0f8fad5b-d9cb-469f-a165-70867728950e", "direction": "rumlog_to_wavelog", "kind": "create",
        "payloadHash": "p", "createdAt": "2024-01-05T09:30:15Z", "state": "STATE", "attempts": 0}]})";
    auto withState = [&](const std::string& state) {
        std::string text = valid;
        // Swaps the five-letter placeholder for a state string, leaving the rest of the valid
        // document as it is.
        text.replace(text.find("STATE"), 5, state);
        return text;
    };
    std::filesystem::create_directories(path.parent_path());
    testing::writeFile(path, withState("delivery_unknown"));
    EXPECT_EQ(SyncLedger(path).pendingOperations().size(), 1u);
    // Members the ledger does not know are skipped, however deep.
    testing::writeFile(path, R"({"extra": {"x": [1, {"links": {}}]}, "outbox": [], "schemaVersion": 1,
        "links": {"k": {"rumlogID": "k", "semanticIdentityHash": "s", "future": [{}]}}})");
    ContactLink bare;
    bare.rumlogID = "k";
    bare.semanticIdentityHash = "s";
    EXPECT_EQ(SyncLedger(path).contactLink("k"), bare);

    const std::string broken[] = {
        withState("Delivered"),
        withState("sent"),
        R"({"schemaVersion": 1, "links": {}})",
        R"({"links": {}, "outbox": []})",
        R"({"schemaVersion": 1, "links": [], "outbox": []})",
        R"({"schemaVersion": 1, "links": {}, "outbox": {}})",
        R"({"schemaVersion": 1, "links": {"a": 5}, "outbox": []})",
        R"({"schemaVersion": 1, "links": {}, "outbox": [7]})",
        R"({"schemaVersion": 1, "links": {}, "outbox": []} trailing)",
        R"({"schemaVersion": 1, "outbox": [], "links": {"a": {"rumlogID": "a"}}})",
        R"({"schemaVersion": 1, "outbox": [], "links": {"a": {"rumlogID": "a", "semanticIdentityHash": "a",
            "lastSeenInRumlog": "2024-01-05T09:30:15.250Z"}}})",
        "[]",
        "",
    };
    for (const auto& text : broken) {
        testing::writeFile(path, text);
        try {
            SyncLedger ledger(path);
            // Reached only when the constructor accepted the broken text.
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("ledger.json"), std::string::npos) << error.what();
        }
    }
}

// The disk-full rename throws, but the enqueue stays in memory. A repeat is then recognised
// without any write, and the next successful write (the mark) stores both changes, as the reopened
// ledger shows.
TEST_F(SyncLedgerTest, FailedWriteKeepsTheChangeForTheNextWrite) {
    SyncLedger ledger(path);
    const PendingOperation op = operation("hash-3");
    {
        files::ScopedBeforeRenameHook diskFull(
            [](const std::filesystem::path&) { throw files::FileError("No space left on device"); });
        EXPECT_THROW(ledger.enqueue(op), files::FileError);
    }
    // The throw came before the rename, so no document exists.
    EXPECT_FALSE(files::exists(path));
    {
        WriteCounter writes;
        EXPECT_EQ(ledger.enqueue(operation("hash-3")), op.id);
        EXPECT_EQ(writes.count(), 0);
    }
    ledger.mark(op.id, DeliveryState::deliveryUnknown, std::nullopt, true);
    const auto stored = SyncLedger(path).pendingOperations();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, op.id);
    EXPECT_EQ(stored[0].attempts, 1);
}

// Four threads each make ten enqueue, mark and upsert calls, 120 changes in all. None may be lost,
// so the settled document must hold 40 delivered entries and 40 links.
TEST_F(SyncLedgerTest, OperationsFromSeveralThreadsAllLand) {
    SyncLedger ledger(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ledger, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string hash = "t" + std::to_string(t) + "-" + std::to_string(i);
                const Uuid id = ledger.enqueue(operation(hash));
                ledger.mark(id, DeliveryState::delivered, std::nullopt, true);
                ledger.upsert(link(hash));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const json::Json document = settledDocument();
    EXPECT_EQ(document["outbox"].size(), 40u);
    EXPECT_EQ(document["links"].size(), 40u);
    for (const auto& entry : document["outbox"])
        EXPECT_EQ(entry["state"], "delivered");
}

// When a key repeats, the later member replaces the earlier one whole, with no merging. A later
// "links" drops link a, and a later "outbox" empties the outbox. A later "a" without wavelogID
// leaves none, and a repeated wavelogID gives 2. An invalid earlier "links": 5 is simply replaced
// and raises no error.
TEST_F(SyncLedgerTest, RepeatedKeyTakesTheLaterMemberWhole) {
    const std::string linkA = R"({"rumlogID": "a", "semanticIdentityHash": "s", "wavelogID": 1})";
    const std::string linkB = R"({"rumlogID": "b", "semanticIdentityHash": "s"})";
    const std::string op = R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "direction": "rumlog_to_wavelog",
        "kind": "create", "payloadHash": "p", "createdAt": "2024-01-05T09:30:15Z", "state": "pending",
        "attempts": 0})";
    struct Case {
        std::string text;
        std::vector<std::string> links;
        std::size_t pending;
        std::optional<std::int64_t> wavelogIDOfA;
    };
    const Case cases[] = {
        {R"({"schemaVersion": 1, "links": {"a": )" + linkA + R"(}, "outbox": [], "links": {"b": )" + linkB +
             "}}",
         {"b"},
         0,
         std::nullopt},
        {R"({"schemaVersion": 1, "links": {}, "outbox": [)" + op + R"(], "outbox": []})",
         {},
         0,
         std::nullopt},
        {R"({"schemaVersion": 1, "links": {"a": )" + linkA + R"(, "a": {"rumlogID": "a",
            "semanticIdentityHash": "t"}}, "outbox": []})",
         {"a"},
         0,
         std::nullopt},
        {R"({"schemaVersion": 1, "outbox": [], "links": {"a": {"rumlogID": "a", "semanticIdentityHash": "s",
            "wavelogID": 1, "wavelogID": 2}}})",
         {"a"},
         0,
         2},
        {R"({"schemaVersion": 1, "links": 5, "outbox": [)" + op + R"(], "links": {"a": )" + linkA + "}}",
         {"a"},
         1,
         1},
    };
    std::filesystem::create_directories(path.parent_path());
    for (const auto& c : cases) {
        testing::writeFile(path, c.text);
        SyncLedger ledger(path);
        // key is copied into a std::string from each literal, so contactLink gets the string
        // overload.
        for (const std::string key : {"a", "b"}) {
            const bool expected = std::find(c.links.begin(), c.links.end(), key) != c.links.end();
            EXPECT_EQ(ledger.contactLink(key).has_value(), expected) << c.text;
        }
        if (auto a = ledger.contactLink("a")) {
            EXPECT_EQ(a->wavelogID, c.wavelogIDOfA) << c.text;
        }
        EXPECT_EQ(ledger.pendingOperations().size(), c.pending) << c.text;
    }
}

// Each entry is decoded once by fromJSON and once by opening a ledger whose document holds it, and
// the two must agree. The texts use escapes, null members, a time with an offset, CR/LF and tab
// whitespace, the smallest int64, numbers written as 5.0, -0 or 2.0, and ids in either case.
TEST_F(SyncLedgerTest, QuickAndGeneralReadingAgree) {
    // Entries in forms the ledger does not write itself read as the general
    // decoding of each entry says.
    const std::string links[] = {
        R"({"rumlogID": "caf\u00e9 \ud83d\ude00 \/ \n", "semanticIdentityHash": "s", "wavelogID": null,
            "rumlogContentHash": null, "lastSeenInRumlog": "2024-01-05T11:30:15+02:00"})",
        "{\"rumlogID\":\"caf\xc3\xa9\",\r\n\t\"semanticIdentityHash\":\"s\",\"wavelogID\":-"
        "9223372036854775808}",
        R"({"rumlogID": "r", "semanticIdentityHash": "s", "wavelogID": 5.0, "future": {"x": [1]}})",
        R"({"rumlogID": "r", "semanticIdentityHash": "s", "wavelogID": -0, "wavelogContentHash": "w"})",
    };
    const std::string operations[] = {
        R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "direction": "wavelog_to_rumlog", "kind": "delete",
            "payloadHash": "\u0070", "createdAt": "2024-01-05T09:30:15Z", "state": "delivery_unknown",
            "attempts": 3, "rumlogID": null, "wavelogID": 12, "lastError": "HTTP 500\nTry later"})",
        R"({"id": "0F8FAD5B-D9CB-469F-A165-70867728950F", "direction": "rumlog_to_wavelog", "kind": "update",
            "payloadHash": "p", "createdAt": "2024-01-05T09:30:15Z", "state": "pending", "attempts": 2.0})",
    };
    std::filesystem::create_directories(path.parent_path());
    for (const auto& linkText : links) {
        const json::Json value = json::parse(linkText);
        const ContactLink expected = ContactLink::fromJSON(value);
        testing::writeFile(path, R"({"schemaVersion": 1, "outbox": [], "links": {"key": )" + linkText + "}}");
        EXPECT_EQ(SyncLedger(path).contactLink("key"), expected) << linkText;
    }
    for (const auto& operationText : operations) {
        const PendingOperation expected = PendingOperation::fromJSON(json::parse(operationText));
        testing::writeFile(path, R"({"schemaVersion": 1, "links": {}, "outbox": [)" + operationText + "]}");
        EXPECT_EQ(SyncLedger(path).pendingOperations(), std::vector<PendingOperation>{expected})
            << operationText;
    }
}

// The first change writes the whole document, since there is none yet. Later changes append one
// line each: 8 lower-case hex characters, a space, then JSON naming the changed outbox index, and
// a final newline. When the journal grows larger than the document, the document is rewritten and
// the journal emptied.
TEST_F(SyncLedgerTest, ChangesAreAppendedToTheJournalUntilItOutgrowsTheDocument) {
    SyncLedger ledger(path);
    const PendingOperation op = operation("hash-4");
    ledger.enqueue(op);
    const std::string first = files::readAll(path);
    EXPECT_EQ(journalSize(), 0u);

    WriteCounter writes;
    ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true);
    EXPECT_EQ(writes.rewrites, 0);
    EXPECT_EQ(writes.appends, 1);
    EXPECT_EQ(files::readAll(path), first);
    const std::string line = files::readAll(journal);
    ASSERT_GT(line.size(), 10u);
    // The ninth character must be the first one outside the hex set, i.e. the prefix is exactly 8
    // characters long.
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 8u);
    EXPECT_EQ(line.substr(8, 12), R"( {"outbox":0)");
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    // Each change is one line until the journal is larger than the document;
    // then the document is rewritten and the journal emptied.
    std::uint64_t documentSize = first.size();
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t before = journalSize();
        const int rewritesBefore = writes.rewrites;
        ledger.upsert(link("link-" + std::to_string(i), i));
        // Just before any change, the journal is never larger than the document.
        EXPECT_LE(before, documentSize);
        if (writes.rewrites > rewritesBefore) {
            // This line took the journal past the document.
            EXPECT_GT(before + writes.lastAppendSize, documentSize) << i;
            EXPECT_EQ(journalSize(), 0u);
            documentSize = std::filesystem::file_size(path);
        } else {
            EXPECT_GT(journalSize(), before);
            EXPECT_LE(journalSize(), documentSize);
        }
    }
    EXPECT_GE(writes.rewrites, 2);
    // 1 mark + 40 upserts: every change is appended, including the ones that then trigger a
    // rewrite.
    EXPECT_EQ(writes.appends, 41);

    SyncLedger reopened(path);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(reopened.contactLink("link-" + std::to_string(i)), link("link-" + std::to_string(i), i));
    EXPECT_EQ(reopened.pendingOperations().at(0).lastError, "timed out");
    // Opening folds the journal in and leaves it empty but present; no temporary files remain.
    EXPECT_EQ(journalSize(), 0u);
    EXPECT_EQ(testing::fileNames(path.parent_path()),
              (std::set<std::string>{"ledger.json", "ledger.journal"}));
}

// A ledger document of `count` links, large enough that a few changes stay
// in the journal.
void writeFillerLinks(const std::filesystem::path& path, int count) {
    // 20 links make the document large enough that the next few journal lines do not outgrow it,
    // so they stay in the journal.
    SyncLedger ledger(path);
    for (int i = 0; i < count; ++i)
        ledger.upsert(link("filler-" + std::to_string(i)));
}

// A ledger whose journal holds an enqueue, a stored link and then a mark as
// its last line.
struct JournalFixture {
    // Only the mark's line is kept, for the damage tests; the enqueue and upsert lines come before
    // it.
    PendingOperation op = operation("hash-5");
    std::string lastLine;

    explicit JournalFixture(const std::filesystem::path& path) {
        writeFillerLinks(path, 20);
        SyncLedger ledger(path);
        ledger.enqueue(op);
        ledger.upsert(link("a", 1));
        const std::string before = files::readAll(ledger.journalURL());
        ledger.mark(op.id, DeliveryState::delivered, std::nullopt, true);
        // The mark's line is whatever the journal gained between the two reads.
        lastLine = files::readAll(ledger.journalURL()).substr(before.size());
    }
};

// Damage confined to the last line drops only that line: the link survives, but the delivered mark
// is lost and the entry is pending again. Zeros or a partial line after a complete mark leave the
// mark intact. Either way, opening empties the journal, and later changes persist.
TEST_F(SyncLedgerTest, TornLastJournalLineIsDroppedAndTheRestKept) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& journalText, const std::string& lastLine)> damage;
        bool markKept;
    };
    const Case cases[] = {
        {"cut inside the line",
         [](const std::string& text, const std::string& last) {
             // Drops the second half of the mark's line, leaving a line without its end.
             return text.substr(0, text.size() - last.size() / 2);
         },
         false},
        {"without its line break",
         [](const std::string& text, const std::string&) { return text.substr(0, text.size() - 1); }, false},
        {"a wrong checksum",
         [](const std::string& text, const std::string& last) {
             std::string damaged = text;
             // Flips one bit 20 bytes into the mark's line. The line stays well formed but no
             // longer matches its hex prefix.
             damaged[text.size() - last.size() + 20] ^= 1;
             return damaged;
         },
         false},
        {"zeros after it",
         [](const std::string& text, const std::string&) { return text + std::string(300, '\0'); }, true},
        {"an unfinished line after it",
         [](const std::string& text, const std::string& last) { return text + last.substr(0, 30); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path.parent_path());
        const JournalFixture fixture(path);
        testing::writeFile(journal, c.damage(files::readAll(journal), fixture.lastLine));

        SyncLedger ledger(path);
        EXPECT_EQ(ledger.contactLink("a"), link("a", 1)) << c.what;
        EXPECT_EQ(ledger.pendingOperations().empty(), c.markKept) << c.what;
        // Opening folded the journal in; the next change appends to an empty one.
        EXPECT_EQ(journalSize(), 0u) << c.what;
        ledger.upsert(link("b"));
        SyncLedger reopened(path);
        EXPECT_EQ(reopened.pendingOperations().empty(), c.markKept) << c.what;
        EXPECT_EQ(reopened.contactLink("b"), link("b")) << c.what;
    }
}

// Unlike a torn last line, a damaged earlier line or a well-formed line that does not fit this
// ledger stops opening with DecodingError naming the quoted journal file, and the journal is left
// byte for byte as it was.
TEST_F(SyncLedgerTest, DamagedOrForeignJournalLinesStopTheLedger) {
    const JournalFixture fixture(path);
    const std::string text = files::readAll(journal);

    // A line of another ledger's journal: entry 3 of an outbox of four.
    const std::filesystem::path otherPath = folder.path() / "other" / "ledger.json";
    std::string foreignLine;
    {
        SyncLedger other(otherPath);
        PendingOperation last;
        for (int i = 0; i < 4; ++i)
            other.enqueue(last = operation("other-" + std::to_string(i)));
        const std::string before = files::readAll(other.journalURL());
        // This line marks outbox index 3. The fixture ledger has a single outbox entry, so the
        // line cannot apply to it.
        other.mark(last.id, DeliveryState::delivered, std::nullopt, false);
        foreignLine = files::readAll(other.journalURL()).substr(before.size());
    }
    std::string damagedFirst = text;
    // Byte 20 lies in the first line, the enqueue, which is followed by intact lines.
    damagedFirst[20] ^= 1;

    for (const std::string& journalText : {damagedFirst, text + foreignLine}) {
        testing::writeFile(journal, journalText);
        try {
            SyncLedger ledger(path);
            ADD_FAILURE() << journalText;
        } catch (const json::DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("\"ledger.journal\""), std::string::npos)
                << error.what();
        }
        // Nothing was changed on the way.
        EXPECT_EQ(files::readAll(journal), journalText);
    }
}

// Replaying must be idempotent. Re-adding the enqueue must not create a second entry, and
// re-applying the counted mark must not raise attempts again, so the result still has one
// delivered entry with one attempt and link a at 2.
TEST_F(SyncLedgerTest, ReplayingLinesTheDocumentAlreadyHoldsChangesNothing) {
    // A crash after the document was rewritten and before the journal was
    // emptied leaves lines behind that the document already holds.
    writeFillerLinks(path, 20);
    const PendingOperation op = operation("hash-6");
    std::string journalText;
    {
        SyncLedger ledger(path);
        ledger.enqueue(op);
        ledger.upsert(link("a", 1));
        ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true);
        ledger.mark(op.id, DeliveryState::delivered, std::nullopt, false);
        ledger.upsert(link("a", 2));
        journalText = files::readAll(journal);
        // Five lines mean that no rewrite happened during these changes, thanks to the filler.
        ASSERT_EQ(std::count(journalText.begin(), journalText.end(), '\n'), 5);
    }
    // Folds the five lines into the document, so the document already holds every change.
    SyncLedger{path};
    EXPECT_EQ(journalSize(), 0u);
    testing::writeFile(journal, journalText);

    SyncLedger ledger(path);
    EXPECT_TRUE(ledger.pendingOperations().empty());
    EXPECT_EQ(ledger.contactLink("a"), link("a", 2));
    // Still one delivered entry with one attempt: a repeat is recognised.
    EXPECT_EQ(ledger.enqueue(operation("hash-6")), op.id);
    const json::Json document = settledDocument();
    ASSERT_EQ(document["outbox"].size(), 1u);
    EXPECT_EQ(document["outbox"][0]["attempts"], 1);
    EXPECT_EQ(document["outbox"][0]["state"], "delivered");
}

// The append fails after writing half a line, yet the mark stays applied in memory. The next
// change carries it, so the reopened ledger shows it counted exactly once, together with the new
// link.
TEST_F(SyncLedgerTest, FailedJournalAppendIsCarriedByTheNextChange) {
    SyncLedger ledger(path);
    const PendingOperation op = operation("hash-7");
    ledger.enqueue(op);
    {
        // Half of the line reaches the disk, then the write fails.
        files::ScopedBeforeAppendHook diskFull([](const std::filesystem::path& file, std::string_view bytes) {
            // Appends the first half of the line by rewriting the journal with it added, then
            // fails.
            testing::writeFile(file, files::readAll(file) + std::string(bytes.substr(0, bytes.size() / 2)));
            throw files::FileError("No space left on device");
        });
        EXPECT_THROW(ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true), files::FileError);
    }
    EXPECT_EQ(ledger.pendingOperations().at(0).state, DeliveryState::deliveryUnknown);
    ledger.upsert(link("a"));

    SyncLedger reopened(path);
    ASSERT_EQ(reopened.pendingOperations().size(), 1u);
    EXPECT_EQ(reopened.pendingOperations()[0].state, DeliveryState::deliveryUnknown);
    EXPECT_EQ(reopened.pendingOperations()[0].attempts, 1);
    EXPECT_EQ(reopened.contactLink("a"), link("a"));
}

// Once the document is gone, the old journal is ignored, both on this opening and on later ones
// after new changes, so "old" never comes back.
TEST_F(SyncLedgerTest, JournalWithoutItsDocumentIsNeverReplayed) {
    {
        SyncLedger ledger(path);
        ledger.enqueue(operation("old"));
        ledger.upsert(link("old"));
    }
    ASSERT_GT(journalSize(), 0u);
    std::filesystem::remove(path);

    SyncLedger ledger(path);
    EXPECT_FALSE(ledger.contactLink("old"));
    EXPECT_TRUE(ledger.pendingOperations().empty());
    ledger.upsert(link("new"));
    SyncLedger reopened(path);
    EXPECT_FALSE(reopened.contactLink("old"));
    EXPECT_TRUE(reopened.pendingOperations().empty());
    EXPECT_EQ(reopened.contactLink("new"), link("new"));
}

// Opening deletes only leftover temporaries of its own document. A temporary of another document
// in the same folder stays, and opening creates neither the document nor the journal.
TEST_F(SyncLedgerTest, OpeningRemovesItsLeftoverTemporariesOnly) {
    std::filesystem::create_directories(path.parent_path());
    const auto folderPath = path.parent_path();
    testing::writeFile(folderPath / ".ledger.json.tmp-0123456789ab", R"({"a whole": "copy"})");
    testing::writeFile(folderPath / ".settings.json.tmp-0123456789ab", "{}");
    SyncLedger ledger(path);
    EXPECT_EQ(testing::fileNames(folderPath), std::set<std::string>{".settings.json.tmp-0123456789ab"});
}

// A FIFO document or journal fails with FileError at once instead of blocking, and so does an
// oversized document. A journal that is a symlink is not followed: opening succeeds, and the next
// change replaces the link with a regular file.
TEST_F(SyncLedgerTest, DocumentOrJournalThatIsNotARegularFileFailsAtOnce) {
    std::filesystem::create_directories(path.parent_path());
    // Returns the FileError message, or an empty string when opening succeeds.
    auto failureOf = [this] {
        try {
            SyncLedger ledger(path);
        } catch (const files::FileError& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    {
        const testing::FifoTrap trap(path);
        EXPECT_NE(failureOf().find("it is not a regular file"), std::string::npos);
    }
    std::filesystem::remove(path);
    testing::writeOversizedFile(path);
    EXPECT_NE(failureOf().find("it is larger than 1 GiB"), std::string::npos);

    // Creates a valid fresh.json document, so the journal checks below start from a readable
    // document.
    SyncLedger(path.parent_path() / "fresh.json").upsert(link("a"));
    // failureOf captured this, so it uses the reassigned path and journal.
    path = path.parent_path() / "fresh.json";
    journal = path.parent_path() / "fresh.journal";
    {
        const testing::FifoTrap trap(journal);
        EXPECT_NE(failureOf().find("it is not a regular file"), std::string::npos);
    }
    // A link is never followed, whatever it points to: the next change
    // replaces it.
    std::filesystem::remove(journal);
    std::filesystem::create_symlink("/dev/zero", journal);
    EXPECT_EQ(failureOf(), "");
    SyncLedger(path).upsert(link("b"));
    // symlink_status examines the entry itself, so this confirms the symlink was replaced rather
    // than followed.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal)));
}

// The id of upload i, the same in every process.
Uuid uploadID(std::uint32_t i) {
    // Bytes 12 to 15 hold i in big-endian order. For example, i = 258 sets them to 00 00 01 02, so
    // every process derives the same id.
    Uuid id = *Uuid::parse("6f1c2a52-0000-4000-8000-000000000000");
    for (int b = 0; b < 4; ++b)
        id.bytes[12 + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    return id;
}

// Also the key of the upload's link.
std::string uploadHash(std::uint32_t i) {
    return "upload-" + std::to_string(i);
}

// The upload steps in their order: enqueue, mark delivery unknown, mark
// delivered, store the link.
constexpr int uploadSteps = 4;

// Runs uploads from the step after (`upload`, `done`) on, writing each step
// that returned to `report`; never returns.
[[noreturn]] void runUploads(const std::filesystem::path& path, std::uint32_t upload, int done, int report) {
    // Only the first upload resumes, at step done + 1; the loop increment resets done to 0, so
    // every later upload starts at step 1.
    try {
        SyncLedger ledger(path);
        for (;; ++upload, done = 0) {
            PendingOperation op = operation(uploadHash(upload));
            op.id = uploadID(upload);
            for (int step = done + 1; step <= uploadSteps; ++step) {
                // Step 2 counts an attempt and step 3 does not, so a delivered upload has exactly
                // 1 attempt.
                if (step == 1)
                    ledger.enqueue(op);
                else if (step == 2)
                    ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true);
                else if (step == 3)
                    ledger.mark(op.id, DeliveryState::delivered, std::nullopt, false);
                else
                    ledger.upsert(link(uploadHash(upload), upload));
                // Sent only after the call returned, so each report names a change the ledger
                // accepted. _exit skips the exit handlers copied from the test process. Its codes
                // 3 and 2 make the parent's WIFSIGNALED check fail.
                const std::uint32_t message[2] = {upload, static_cast<std::uint32_t>(step)};
                if (::write(report, message, sizeof message) != sizeof message)
                    ::_exit(3);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload child: %s\n", error.what());
        ::_exit(2);
    }
}

// The steps of each upload that the settled document holds.
std::vector<int> stepsOnDisk(const json::Json& document) {
    // Assumes that outbox entry i belongs to upload i, and maps its state to a step: pending 1,
    // delivery_unknown 2, delivered 3, and 4 once its link exists. Links never outnumber entries,
    // since each link is stored after its enqueue.
    std::vector<int> steps;
    for (const auto& entry : document["outbox"]) {
        const auto i = static_cast<std::uint32_t>(steps.size());
        EXPECT_EQ(entry["payloadHash"], uploadHash(i));
        EXPECT_EQ(entry["id"], uploadID(i).text());
        const std::string state = entry["state"];
        int step = state == "pending" ? 1 : state == "delivery_unknown" ? 2 : state == "delivered" ? 3 : 0;
        EXPECT_NE(step, 0) << state;
        EXPECT_EQ(entry["attempts"], step >= 2 ? 1 : 0);
        if (document["links"].contains(uploadHash(i)))
            step = 4;
        steps.push_back(step);
    }
    EXPECT_LE(document["links"].size(), steps.size());
    return steps;
}

// Over 40 rounds, a forked child continues the uploads and is killed with SIGKILL at a random
// moment. A copy of its folder is then opened, and every step whose call returned must be on disk,
// with at most one step beyond the returned ones in total.
TEST_F(SyncLedgerTest, KilledAtAnyMomentItKeepsEveryChangeThatReturned) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<int> reported; // per upload, the last step whose call returned
    for (int round = 0; round < 40; ++round) {
        int channel[2];
        ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
        std::uint32_t upload = 0;
        int done = 0;
        // Skips uploads whose 4 steps are all on disk and resumes the first unfinished one. For
        // example, {4, 4, 2} gives upload 2 and done 2, so the child starts at step 3.
        while (upload < reported.size() && reported[upload] == uploadSteps)
            ++upload;
        if (upload < reported.size())
            done = reported[upload];
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            runUploads(path, upload, done, channel[1]);
        }
        ::close(channel[1]);

        // Let the child make a few changes, then kill it somewhere in the next.
        const int changes = std::uniform_int_distribution<int>(0, 10)(random);
        std::uint32_t message[2];
        auto receive = [&] {
            if (::read(channel[0], message, sizeof message) != sizeof message)
                return false;
            if (message[0] >= reported.size())
                reported.resize(message[0] + 1, 0);
            reported[message[0]] = static_cast<int>(message[1]);
            return true;
        };
        for (int i = 0; i < changes && receive(); ++i) {
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
        ::kill(child, SIGKILL);
        // Drains the reports already sent. read ends at EOF only because the parent closed its
        // write end, so the child's death closes the last one.
        while (receive()) {
        }
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that exited on its own failed; only death by the signal is expected.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);

        // Checked on a copy, so that the next child opens what this one left:
        // a journal to fold in, maybe a temporary file or a torn line.
        if (!files::exists(path.parent_path()))
            continue;
        const std::filesystem::path copy = folder.path() / "copy";
        std::filesystem::remove_all(copy);
        std::filesystem::copy(path.parent_path(), copy);
        // The child may have been killed before its first document write.
        if (!files::exists(copy / "ledger.json"))
            continue;
        { SyncLedger ledger(copy / "ledger.json"); }
        for (const auto& name : testing::fileNames(copy))
            EXPECT_TRUE(name == "ledger.json" || name == "ledger.journal") << name;
        const std::vector<int> onDisk = stepsOnDisk(json::parse(files::readAll(copy / "ledger.json")));
        // Every step that returned is there; at most the one in flight beyond.
        int ahead = 0;
        // Every upload that reported a step must appear in the outbox.
        ASSERT_GE(onDisk.size(), reported.size());
        for (std::size_t i = 0; i < onDisk.size(); ++i) {
            const int returned = i < reported.size() ? reported[i] : 0;
            ASSERT_GE(onDisk[i], returned) << "upload " << i << " in round " << round;
            ahead += onDisk[i] - returned;
        }
        // Example: reported {4, 2} with {4, 3} on disk gives ahead 1 and passes; {4, 1} fails the
        // check above.
        ASSERT_LE(ahead, 1) << "round " << round;
        // The next child resumes after what is on disk, so an in-flight step that landed is not
        // repeated.
        reported.assign(onDisk.begin(), onDisk.end());
    }
    // The rounds together must have started more than five uploads, so a run that makes no
    // progress fails.
    EXPECT_GT(reported.size(), 5u);
}

} // namespace
} // namespace tolvan
