// The reconciliation index: which records and contacts it holds, how it
// groups them by identity, and that a large input keeps its order.

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "Model/ReconciliationIdentitySet.hpp"
#include "Model/ReconciliationIndex.hpp"
#include "Model/TolvanAppModel.hpp"

namespace tolvan {
namespace {

// Builds a RUMlog-style record on a fixed date and band, so two records share or split an identity
// only through the call, time and mode chosen here. Frequency and row id vary without touching
// identity.
ADIFRecord rumlogRecord(const std::string& call, const std::string& time, const std::string& mode = "SSB",
                        const std::string& freq = "14.250", std::int64_t row = 1) {
    return ADIFRecord({{"CALL", call},
                       {"QSO_DATE", "20240305"},
                       {"TIME_ON", time},
                       {"BAND", "20m"},
                       {"MODE", mode},
                       {"FREQ", freq},
                       {"APP_RUMLOG_ROWID", std::to_string(row)}});
}

// Builds a 20m SSB Wavelog contact. The name is set only when one is given, so a call without it
// leaves the contact's default name in place.
WavelogQSO wavelogContact(std::int64_t id, const std::string& call, const std::string& dateTime,
                          std::string name = {}) {
    WavelogQSO qso;
    qso.id = id;
    qso.call = call;
    qso.band = "20m";
    qso.mode = "SSB";
    qso.qsoDate = dateTime;
    if (!name.empty())
        qso.name = std::move(name);
    return qso;
}

// Neither record yields a snapshot, one for its empty mode and one for its erased BAND. The
// contact, dated with no time of day, is left out too, so every list and group count stays at
// zero.
TEST(ReconciliationIndex, ContactsWithoutASnapshotAreInNoField) {
    ADIFRecord noBand = rumlogRecord("K2XYZ", "143000");
    noBand.fields.erase("BAND");
    const ReconciliationIndex index({rumlogRecord("K1ABC", "143000", ""), noBand},
                                    {wavelogContact(1, "K1ABC", "2024-03-05")});
    EXPECT_TRUE(index.localEntries().empty());
    EXPECT_EQ(index.localGroupCount(), 0u);
    EXPECT_EQ(index.remoteCount(), 0u);
    EXPECT_EQ(index.remoteGroupCount(), 0u);
}

TEST(ReconciliationIndex, EntriesCarryTheirSnapshotAndItsHashes) {
    // The record's call is lowercase while the contact's is uppercase and written with a
    // colon-separated time, yet both are expected to reach the same identity further down.
    const ADIFRecord record = rumlogRecord("k1abc", "143000", "SSB", "14.250", 7);
    const ReconciliationIndex index({record}, {wavelogContact(3, "K1ABC", "2024-03-05 14:30:00", "Al")});
    ASSERT_EQ(index.localEntries().size(), 1u);
    const LocalReconciliationEntry& local = index.localEntries().front();
    const auto snapshot = QSOEditableSnapshot::fromADIF(record);
    EXPECT_EQ(local.record, record);
    EXPECT_EQ(local.snapshot(), *snapshot);
    EXPECT_EQ(&local.snapshot(), &local.snapshot()); // made once, then kept
    // freshSnapshot rebuilds from the record instead of returning the kept one, so the two paths
    // must agree.
    EXPECT_EQ(local.freshSnapshot(), *snapshot);
    // The hashes stored on the entry must equal those recomputed from its snapshot, so grouping
    // and change detection see the same values.
    EXPECT_EQ(local.semanticIdentityHash, snapshot->semanticIdentityHash());
    EXPECT_EQ(local.contentHash, snapshot->contentHash());

    const RemoteReconciliationEntry* remote = index.remote(3);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->id, 3);
    EXPECT_EQ(remote->snapshot().name, "Al");
    EXPECT_EQ(remote->contentHash, remote->snapshot().contentHash());
    // Both sides of one contact meet under one identity.
    EXPECT_EQ(remote->semanticIdentityHash, local.semanticIdentityHash);
    // onlyLocal and onlyRemote return the entry itself when its identity group holds exactly one
    // member. With two members they return null, as a later test shows.
    EXPECT_EQ(index.onlyLocal(local.semanticIdentityHash), &local);
    EXPECT_EQ(index.onlyRemote(local.semanticIdentityHash), remote);
    // An id the index never received gives null rather than an error.
    EXPECT_EQ(index.remote(4), nullptr);
}

TEST(ReconciliationIndex, AWavelogSnapshotComesBackWholeFromItsTexts) {
    WavelogQSO qso = wavelogContact(8, "DL1ABC/P", "2024-03-05 14:30:00", "Jörg");
    qso.frequency = "14250000";
    qso.rstSent = "59";
    qso.rstReceived = "57";
    qso.gridSquare = "JO62QM";
    using namespace std::string_literals;
    // The s literal keeps the embedded zero byte; a plain character pointer would end the text
    // there. The 300 extra characters give the note a long tail to carry intact.
    qso.comment = "a note with a\0zero byte and "s + std::string(300, 'x');
    qso.qth = "Berlin";
    qso.iota = "EU-001";
    qso.power = "100";
    qso.cqZone = "14";
    qso.ituZone = "28";
    qso.wwffReference = "DLFF-0001";
    const auto expected = QSOEditableSnapshot::fromWavelog(qso);
    ASSERT_TRUE(expected);
    // Contact 9 has no comment, which shows that one entry's texts do not spill into another's
    // snapshot.
    const ReconciliationIndex index({}, {qso, wavelogContact(9, "K1ABC", "2024-03-06 10:00:00")});
    EXPECT_EQ(index.remote(8)->snapshot(), *expected);
    // The rebuilt note must come back whole, zero byte and tail included.
    EXPECT_EQ(index.remote(8)->freshSnapshot().note, expected->note);
    EXPECT_EQ(index.remote(9)->snapshot().call, "K1ABC");
    EXPECT_EQ(index.remote(9)->snapshot().note, "");
}

// Record 3 also writes its time as HHMM. It still hashes like record 1's HHMMSS with zero seconds.
TEST(ReconciliationIndex, TwoRecordsOfOneContactFormOneGroup) {
    // Frequency and row differ; identity does not.
    const ReconciliationIndex index(
        {rumlogRecord("K1ABC", "143000", "SSB", "14.250", 1), rumlogRecord("K2XYZ", "150000", "CW", "14.020", 2),
         rumlogRecord("K1ABC", "1430", "SSB", "14.255", 3)},
        {});
    ASSERT_EQ(index.localEntries().size(), 3u);
    const std::string identity(index.localEntries().front().semanticIdentityHash);
    // Groups hold positions in localEntries in input order: the two K1ABC records sit at 0 and 2.
    EXPECT_EQ(index.localGroup(identity), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(index.localCount(identity), 2u);
    EXPECT_EQ(index.onlyLocal(identity), nullptr);
    // K1ABC and K2XYZ give two groups among the three entries.
    EXPECT_EQ(index.localGroupCount(), 2u);
    // An unknown identity yields an empty group, not an error.
    EXPECT_TRUE(index.localGroup("no such identity").empty());
}

TEST(ReconciliationIndex, RepeatedAndSharedWavelogIdentities) {
    // Id 5 twice: the later one is kept. Ids 6 and 7: one contact logged twice.
    const ReconciliationIndex index({}, {wavelogContact(5, "K1ABC", "2024-03-05 14:30:00", "first"),
                                         wavelogContact(6, "DL1X", "2024-03-06 10:00:00"),
                                         wavelogContact(5, "K1ABC", "2024-03-05 14:30:00", "second"),
                                         wavelogContact(7, "DL1X", "2024-03-06 10:00:00")});
    // Four contacts carry three distinct ids, because the repeated id 5 replaces its earlier copy
    // instead of adding one.
    ASSERT_EQ(index.remoteCount(), 3u);
    EXPECT_EQ(index.remote(5)->snapshot().name, "second");
    const RemoteReconciliationEntry& five = *index.remote(5);
    // The replaced copy of 5 leaves no second member in its group.
    EXPECT_EQ(index.remoteGroup(five.semanticIdentityHash), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(index.onlyRemote(five.semanticIdentityHash), &five);
    EXPECT_EQ(index.remoteGroupCount(), 2u);
    // Sorted because the test does not rely on the order of remote ids within a group.
    auto shared = index.remoteGroup(index.remote(6)->semanticIdentityHash);
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::int64_t>{6, 7}));
    EXPECT_EQ(index.onlyRemote(index.remote(6)->semanticIdentityHash), nullptr);
}

// Each of the 30 000 records gets a distinct call and a time built from i, for example i = 3725
// gives 010205. Every identity therefore holds one record.
TEST(ReconciliationIndex, ALargeLogbookKeepsItsOrderAcrossThreads) {
    std::vector<ADIFRecord> records;
    std::vector<WavelogQSO> contacts;
    constexpr int count = 30'000;
    for (int i = 0; i < count; ++i) {
        char time[8];
        std::snprintf(time, sizeof time, "%02d%02d%02d", (i / 3600) % 24, (i / 60) % 60, i % 60);
        const std::string call = "K" + std::to_string(i);
        // Every tenth record lacks a mode and is left out.
        records.push_back(rumlogRecord(call, time, i % 10 == 9 ? "" : "SSB", "14.250", i + 1));
        // Contact ids run down from 30 000 to 1, so id 30 000 is the contact for K0.
        contacts.push_back(wavelogContact(count - i, call, "2024-03-05 14:30:00"));
    }
    const ReconciliationIndex index(records, contacts);
    // 30 000 records minus the 3 000 without a mode leave 27 000 entries.
    ASSERT_EQ(index.localEntries().size(), static_cast<std::size_t>(count - count / 10));
    std::int64_t previous = 0;
    for (const auto& entry : index.localEntries()) {
        const std::int64_t row = *TolvanAppModel::recordRumlogRowID(entry.record);
        // Row ids are i + 1, so a strictly rising sequence shows the input order survived.
        EXPECT_GT(row, previous);
        // Rows whose i ends in 9 have row ids that are multiples of ten, and those were the
        // dropped ones.
        EXPECT_NE(row % 10, 0);
        previous = row;
        // With unique calls, every group's only member is this very entry, compared by address.
        ASSERT_EQ(index.onlyLocal(entry.semanticIdentityHash), &entry);
    }
    EXPECT_EQ(index.remoteCount(), static_cast<std::size_t>(count));
    EXPECT_EQ(index.remote(count)->snapshot().call, "K0");
}

// The run hashes its records on a thread of their own while pages come:
// the index is the one made in one step, and one dropped before it was
// finished (a page that failed) waits for that thread.
TEST(ReconciliationIndex, RecordsHashedBesideThePagesGiveTheSameIndex) {
    // 9 000 records over 4 000 calls at one time. K0 to K999 occur three times and the rest twice,
    // so groups vary in size. Every seventh record has no mode and drops out, which shrinks some
    // groups further.
    std::vector<ADIFRecord> records;
    for (int i = 0; i < 9000; ++i)
        records.push_back(
            rumlogRecord("K" + std::to_string(i % 4000), "143000", i % 7 ? "SSB" : "", "14.250", i + 1));
    std::vector<WavelogQSO> first{wavelogContact(1, "K1", "2024-03-05 14:30:00"),
                                  wavelogContact(2, "K2", "2024-03-05 14:30:00")};
    // The second page repeats id 1 under a different call.
    std::vector<WavelogQSO> second{wavelogContact(1, "K3", "2024-03-05 14:30:00")};
    // The one-step index sees both pages joined, so the later id 1 replaces the earlier one, as
    // paging must also do.
    const ReconciliationIndex whole(records, [&] {
        std::vector<WavelogQSO> all = first;
        all.insert(all.end(), second.begin(), second.end());
        return all;
    }());

    ReconciliationIndex inSteps;
    inSteps.hashLocal(records);
    EXPECT_EQ(inSteps.addRemotePage(first), 0u);
    // The second page's 1 matches its one id already met on the first page.
    EXPECT_EQ(inSteps.addRemotePage(second), 1u);
    // Grouping is finished by build, after the local hashing and every page; queries come only
    // after it.
    inSteps.build();
    ASSERT_EQ(inSteps.localEntries().size(), whole.localEntries().size());
    for (std::size_t i = 0; i < whole.localEntries().size(); ++i) {
        const LocalReconciliationEntry& entry = inSteps.localEntries()[i];
        EXPECT_EQ(entry.record, whole.localEntries()[i].record);
        EXPECT_EQ(entry.contentHash, whole.localEntries()[i].contentHash);
        // Group sizes are compared per identity, since positions alone would not reveal a wrongly
        // merged group.
        EXPECT_EQ(inSteps.localCount(entry.semanticIdentityHash),
                  whole.localCount(entry.semanticIdentityHash));
    }
    EXPECT_EQ(inSteps.localGroupCount(), whole.localGroupCount());
    EXPECT_EQ(inSteps.remote(1)->snapshot().call, "K3");
    // Id 2 stands alone, because id 1 moved to K3's identity.
    EXPECT_EQ(inSteps.remoteGroup(inSteps.remote(2)->semanticIdentityHash), std::vector<std::int64_t>{2});

    ReconciliationIndex abandoned;
    abandoned.hashLocal(std::move(records));
    // Hashing can be started only once per index. The second call throws while the first is still
    // unfinished, and the index is then dropped unbuilt.
    EXPECT_THROW(abandoned.hashLocal({}), std::logic_error);
}

// Inserts and erases at random against the standard set. Identities that
// share their leading eight bytes hash alike, so probes run long, wrap the
// table's end and must survive erasures in their middle.
TEST(ReconciliationIdentitySet, AgreesWithTheStandardSetThroughInsertsAndErasures) {
    std::vector<std::string> texts;
    // Two texts in three are 64 copies of one of five letters followed by a number, so many share
    // their first eight bytes. The rest are "short" followed by a number.
    for (int i = 0; i < 300; ++i)
        texts.push_back((i % 3 ? std::string(64, 'a' + i % 5) : std::string("short")) + std::to_string(i));
    texts.push_back("");
    // A fixed seed keeps every run's sequence of steps the same.
    std::mt19937 random(23);
    std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
    ReconciliationIdentitySet set;
    std::unordered_set<std::string_view> expected;
    for (int step = 0; step < 20000; ++step) {
        const std::string_view identity = texts[pick(random)];
        // About one step in three erases, so probes often cross deleted slots.
        if (random() % 3 == 0) {
            set.erase(identity);
            expected.erase(identity);
        } else {
            set.insert(identity);
            expected.insert(identity);
        }
        const std::string_view probe = texts[pick(random)];
        // A random probe after each step catches a lookup broken by an earlier erasure as soon as
        // it happens.
        ASSERT_EQ(set.contains(probe), expected.contains(probe)) << "step " << step << ": " << probe;
    }
    // A final sweep checks every text, including ones no probe happened to reach.
    for (const std::string& text : texts)
        EXPECT_EQ(set.contains(text), expected.contains(text)) << text;
    EXPECT_FALSE(set.contains("absent"));
}

} // namespace
} // namespace tolvan
