#include <gtest/gtest.h>

#include <thread>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/SyncLedger.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using testing::TemporaryFolder;

const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

PendingOperation operation(std::string payloadHash, SyncOperationKind kind = SyncOperationKind::create,
                           SyncDirection direction = SyncDirection::rumlogToWavelog) {
    return PendingOperation{
        Uuid::random(),         direction, kind,        payloadHash, std::nullopt, payloadHash, someTime,
        DeliveryState::pending, 0,         std::nullopt};
}

ContactLink link(std::string rumlogID, std::optional<std::int64_t> wavelogID = std::nullopt) {
    return ContactLink{rumlogID, wavelogID, rumlogID, std::nullopt, std::nullopt, someTime, someTime};
}

// Counts the document writes made on this thread while it lives.
class WriteCounter {
public:
    int count = 0;

private:
    files::ScopedBeforeRenameHook hook_{[this](const std::filesystem::path&) { ++count; }};
};

class SyncLedgerTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "missing" / "ledger.json";
};

TEST_F(SyncLedgerTest, StartsEmptyAndTheFirstChangeCreatesFolderAndFile) {
    SyncLedger ledger(path);
    EXPECT_TRUE(ledger.pendingOperations().empty());
    EXPECT_FALSE(ledger.contactLink("abc"));
    EXPECT_FALSE(files::exists(path.parent_path()));

    ledger.mark(Uuid::random(), DeliveryState::delivered, std::nullopt, true);
    EXPECT_FALSE(files::exists(path.parent_path()));

    ledger.upsert(link("abc", 17));
    const std::string text = files::readAll(path);
    EXPECT_EQ(json::parse(text)["schemaVersion"], 1);
    EXPECT_EQ(SyncLedger(path).contactLink("abc"), link("abc", 17));
}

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
        EXPECT_EQ(writes.count, 0);
    }
    ledger.mark(first.id, DeliveryState::delivered, std::nullopt, false);
    EXPECT_EQ(ledger.enqueue(operation("hash-1")), first.id);
    EXPECT_TRUE(ledger.pendingOperations().empty());

    // Another kind or direction with the same payload is a different operation.
    const PendingOperation update = operation("hash-1", SyncOperationKind::update);
    const PendingOperation inbound =
        operation("hash-1", SyncOperationKind::create, SyncDirection::wavelogToRumlog);
    EXPECT_EQ(ledger.enqueue(update), update.id);
    EXPECT_EQ(ledger.enqueue(inbound), inbound.id);

    ledger.mark(first.id, DeliveryState::deadLetter, "gave up", false);
    const PendingOperation after = operation("hash-1");
    EXPECT_EQ(ledger.enqueue(after), after.id);
    EXPECT_EQ(ledger.enqueue(operation("hash-1")), after.id);

    const auto pending = ledger.pendingOperations();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].id, update.id);
    EXPECT_EQ(pending[1].id, inbound.id);
    EXPECT_EQ(pending[2].id, after.id);
    EXPECT_EQ(json::parse(files::readAll(path))["outbox"].size(), 4u);
}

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
    ledger.mark(Uuid::random(), DeliveryState::delivered, std::nullopt, true);
    EXPECT_EQ(writes.count, 0);
}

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
    PendingOperation op = operation("h/\"quoted\"\\ \u00e9\x01");
    op.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    op.wavelogID = -4;
    op.lastError = "HTTP 500\nTry later";
    ledger.enqueue(op);
    ledger.upsert(ContactLink{"z-last", 3, "s", "r", "w/x", someTime, std::nullopt});
    ledger.upsert(link("a-first"));

    const std::string text = files::readAll(path);
    EXPECT_EQ(text, json::writePretty(json::parse(text)));
    EXPECT_NE(text.find("\"id\" : \"0F8FAD5B-D9CB-469F-A165-70867728950E\""), std::string::npos);
    EXPECT_LT(text.find("a-first"), text.find("z-last"));
    EXPECT_LT(text.find("\"links\""), text.find("\"outbox\""));
    EXPECT_EQ(SyncLedger(path).pendingOperations(), std::vector<PendingOperation>{op});
}

TEST_F(SyncLedgerTest, DocumentsThatDoNotDecodeStopTheLedger) {
    const std::string valid = R"({"schemaVersion": 7, "links": {}, "outbox": [{"id":
        "0f8fad5b-d9cb-469f-a165-70867728950e", "direction": "rumlog_to_wavelog", "kind": "create",
        "payloadHash": "p", "createdAt": "2024-01-05T09:30:15Z", "state": "STATE", "attempts": 0}]})";
    auto withState = [&](const std::string& state) {
        std::string text = valid;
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
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find("ledger.json"), std::string::npos) << error.what();
        }
    }
}

TEST_F(SyncLedgerTest, FailedWriteKeepsTheChangeForTheNextWrite) {
    SyncLedger ledger(path);
    const PendingOperation op = operation("hash-3");
    {
        files::ScopedBeforeRenameHook diskFull(
            [](const std::filesystem::path&) { throw files::FileError("No space left on device"); });
        EXPECT_THROW(ledger.enqueue(op), files::FileError);
    }
    EXPECT_FALSE(files::exists(path));
    {
        WriteCounter writes;
        EXPECT_EQ(ledger.enqueue(operation("hash-3")), op.id);
        EXPECT_EQ(writes.count, 0);
    }
    ledger.mark(op.id, DeliveryState::deliveryUnknown, std::nullopt, true);
    const auto stored = SyncLedger(path).pendingOperations();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, op.id);
    EXPECT_EQ(stored[0].attempts, 1);
}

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
    const json::Json document = json::parse(files::readAll(path));
    EXPECT_EQ(document["outbox"].size(), 40u);
    EXPECT_EQ(document["links"].size(), 40u);
    for (const auto& entry : document["outbox"])
        EXPECT_EQ(entry["state"], "delivered");
}

} // namespace
} // namespace tolvan
