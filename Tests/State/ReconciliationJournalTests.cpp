// The journal beside the reconciliation document: entries laid over the
// state of their own generation, in order; a confirmation flushed with the
// next pending change or a flush, and a failed flush reported; a line a
// crash tore is dropped and the next append still reads; damage elsewhere
// fails the read.

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "Platform/Json.hpp"
#include "State/ReconciliationJournal.hpp"
#include "State/StateTestSupport.hpp"
#include "Support/ReconciliationSamples.hpp"

namespace tolvan {
namespace {

using testsupport::sampleSnapshot;

ReconciliationLink link(std::int64_t id, const std::string& name) {
    return ReconciliationLink(id, id * 10, sampleSnapshot("K" + std::to_string(id), name),
                              sampleSnapshot("K" + std::to_string(id), name));
}

class ReconciliationJournalFile : public ::testing::Test {
protected:
    void append(const std::string& bytes) {
        std::ofstream(journal.url(), std::ios::app | std::ios::binary) << bytes;
    }

    testing::TemporaryFolder folder;
    ReconciliationJournal journal{folder.path(), 7};
};

TEST_F(ReconciliationJournalFile, EntriesOfTheDocumentsGenerationAreLaidOverItInOrder) {
    ReconciliationState state;
    state.stationID = 7;
    state.journalGeneration = 2;
    state.links.emplace(1, link(1, "Ann"));
    state.links.emplace(2, link(2, "Bob"));

    ReconciliationState older = state;
    older.journalGeneration = 1;
    journal.recordLink(older, link(1, "stale")); // saved in the document already
    PendingReconciliationChange change;
    change.side = PendingReconciliationChange::Side::rumlog;
    change.link = link(2, "Bert");
    journal.recordPending(state, 2, change);
    journal.recordLink(state, link(1, "Annie"));
    journal.recordPending(state, 3, change);
    journal.recordSettled(state, 3);

    ReconciliationState replayed = state;
    EXPECT_EQ(journal.replay(replayed), 4u);
    EXPECT_EQ(replayed.links.at(1), link(1, "Annie"));
    EXPECT_EQ(replayed.links.at(2), link(2, "Bob"));
    ASSERT_EQ(replayed.pendingChanges.size(), 1u);
    EXPECT_EQ(replayed.pendingChanges.at(2), change);

    // A confirmed link settles its pending change.
    journal.recordLink(state, change.link);
    replayed = state;
    journal.replay(replayed);
    EXPECT_TRUE(replayed.pendingChanges.empty());
    EXPECT_EQ(replayed.links.at(2), change.link);

    // After the document took them in: nothing to lay over.
    ReconciliationJournal::advanceGeneration(state);
    EXPECT_EQ(state.journalGeneration, 3);
    ReconciliationState saved = state;
    EXPECT_EQ(journal.replay(saved), 0u);
    EXPECT_EQ(saved, state);
    journal.clear();
    EXPECT_EQ(files::readAll(journal.url()), "");
}

TEST_F(ReconciliationJournalFile, AConfirmationIsWrittenAtOnceAndFlushedWithTheNextPendingChangeOrAFlush) {
    ReconciliationState state;
    state.stationID = 7;
    int flushes = 0;
    std::string failing;
    files::ScopedBeforeFlushHook hook([&](const std::filesystem::path&) {
        ++flushes;
        if (!failing.empty())
            throw files::FileError(std::exchange(failing, ""));
    });
    const auto replayed = [&] {
        ReconciliationState read = state;
        ReconciliationJournal(folder.path(), 7).replay(read);
        return read;
    };
    PendingReconciliationChange change;
    change.side = PendingReconciliationChange::Side::wavelog;
    change.link = link(2, "Bert");

    // In the file for a crash of the process, not yet flushed.
    journal.recordLink(state, link(1, "Ann"));
    EXPECT_EQ(flushes, 0);
    EXPECT_FALSE(journal.flushed());
    EXPECT_EQ(replayed().links.at(1), link(1, "Ann"));
    // The pending change lies after it: one flush holds both.
    journal.recordPending(state, 2, change);
    EXPECT_EQ(flushes, 1);
    EXPECT_TRUE(journal.flushed());
    EXPECT_EQ(replayed().pendingChanges.at(2), change);
    journal.flush();
    EXPECT_EQ(flushes, 1); // nothing to flush

    // A failed flush is reported and leaves the entry to be flushed.
    journal.recordSettled(state, 2);
    failing = "Could not flush: Input/output error";
    EXPECT_THROW(journal.flush(), files::FileError);
    EXPECT_FALSE(journal.flushed());
    journal.flush();
    EXPECT_EQ(flushes, 3);
    EXPECT_TRUE(journal.flushed());
    EXPECT_TRUE(replayed().pendingChanges.empty());

    // A pending change whose flush fails is reported too: its write is not
    // sent, and what it was to flush stays unflushed.
    failing = "Could not flush: Input/output error";
    EXPECT_THROW(journal.recordPending(state, 3, change), files::FileError);
    EXPECT_FALSE(journal.flushed());
}

TEST_F(ReconciliationJournalFile, ATornLastLineIsCutOffAndTheNextAppendReads) {
    ReconciliationState state;
    state.stationID = 7;
    journal.recordLink(state, link(1, "Ann"));
    append(R"({"generation":0,"link":{"rumlogCont)");
    ReconciliationState replayed = state;
    EXPECT_EQ(journal.replay(replayed), 1u);
    journal.recordLink(state, link(2, "Bob"));
    replayed = state;
    EXPECT_EQ(journal.replay(replayed), 2u);
    EXPECT_EQ(replayed.links.at(2), link(2, "Bob"));
}

TEST_F(ReconciliationJournalFile, ADamagedLineBeforeTheLastFailsTheRead) {
    ReconciliationState state;
    append("not json\n");
    journal.recordLink(state, link(1, "Ann"));
    EXPECT_THROW(journal.replay(state), json::DecodingError);
}

TEST_F(ReconciliationJournalFile, NoJournalLaysNothingOver) {
    ReconciliationState state;
    state.links.emplace(1, link(1, "Ann"));
    ReconciliationState replayed = state;
    EXPECT_EQ(journal.replay(replayed), 0u);
    EXPECT_EQ(replayed, state);
}

} // namespace
} // namespace tolvan
