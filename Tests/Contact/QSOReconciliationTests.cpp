/*
 * Tests how a contact edited in RUMlog, in Wavelog or in both is reconciled. The cases cover
 * building a link from two snapshots, choosing a decision against the stored baseline, saving and
 * loading the reconciliation state as JSON, and dropping duplicate Wavelog records. Every case
 * starts from the same snapshot and changes one string member at a time. Both snapshots of a link
 * come from that same helper, so any difference a test checks comes only from the edits it makes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Contact/ADIF.hpp"
#include "Contact/QSOReconciliation.hpp"
#include "Platform/Json.hpp"

namespace tolvan {
namespace {

using Decision = ReconciliationDecision;
using Snapshot = QSOEditableSnapshot;

// Each call builds the same eight-field ADIF record. Two calls therefore give equal snapshots that
// a test can compare or edit independently.
Snapshot snapshot() {
    return *Snapshot::fromADIF(ADIFRecord{{"CALL", "DL1ABC"},
                                          {"QSO_DATE", "20240105"},
                                          {"TIME_ON", "093015"},
                                          {"BAND", "20m"},
                                          {"MODE", "FT8"},
                                          {"FREQ", "14.074"},
                                          {"QTH", "Wien"},
                                          {"NAME", "Hans"}});
}

// Takes the snapshot by value, so the caller's copy is never changed. It sets one string member
// through a pointer-to-member and returns the copy, which lets calls nest to make two edits.
Snapshot edited(Snapshot value, std::string Snapshot::*member, std::string text) {
    value.*member = std::move(text);
    return value;
}

// The arguments are the Wavelog id (41), the RUMlog row id (12), the RUMlog snapshot and the
// Wavelog snapshot. The Wavelog side has a different call, so the two identity hashes differ and
// show which side the link takes its identity from.
TEST(ReconciliationLink, TakesIdentityAndHashesFromItsSnapshots) {
    const auto local = snapshot();
    const auto remote = edited(snapshot(), &Snapshot::call, "DL1ABD");
    const ReconciliationLink link(41, 12, local, remote);
    EXPECT_EQ(link.wavelogID, 41);
    EXPECT_EQ(link.rumlogRowID, 12);
    EXPECT_EQ(link.semanticIdentityHash, local.semanticIdentityHash()); // always the RUMlog side
    EXPECT_NE(link.semanticIdentityHash, remote.semanticIdentityHash());
    EXPECT_EQ(link.rumlogContentHash, local.contentHash());
    EXPECT_EQ(link.wavelogContentHash, remote.contentHash());
    EXPECT_EQ(link.rumlogSnapshot, local);
    EXPECT_EQ(link.wavelogSnapshot, remote);
}

// Each case gives the two snapshots stored in the link (the baseline) and the two current ones.
// For example, in "RUMlog name edited" only the local side differs from its baseline, so Wavelog
// is updated. In the sotaReference case both sides differ from the baseline yet the result is
// unchanged, so that field takes no part in the decision.
TEST(ReconciliationDecisionRule, DecidesFromBothSidesAgainstTheBaseline) {
    const auto base = snapshot();
    // Used as the Wavelog baseline, so the two sides already disagreed on rstSent before any edit.
    const auto otherBase = edited(base, &Snapshot::rstSent, "-10"); // the sides already differed
    struct Case {
        const char* scenario;
        Snapshot linkLocal, linkRemote, local, remote;
        Decision expected;
    };
    const Case cases[] = {
        {"both unchanged, equal", base, base, base, base, Decision::unchanged},
        {"both unchanged, differing as at the baseline", base, otherBase, base, otherBase,
         Decision::unchanged},
        {"sides equal again, one moved", base, otherBase, base, base, Decision::alignBaselines},
        {"RUMlog name edited", base, base, edited(base, &Snapshot::name, "Hannes"), base,
         Decision::updateWavelog},
        {"Wavelog name edited", base, base, base, edited(base, &Snapshot::name, "Hannes"),
         Decision::updateRumlog},
        {"same qth edit on both sides (the sides differed before)", base, otherBase,
         edited(base, &Snapshot::qth, "Graz"), edited(otherBase, &Snapshot::qth, "Graz"),
         Decision::alignBaselines},
        {"different qth edits", base, base, edited(base, &Snapshot::qth, "Graz"),
         edited(base, &Snapshot::qth, "Linz"), Decision::conflict},
        {"qth on one side, name on the other", base, base, edited(base, &Snapshot::qth, "Graz"),
         edited(base, &Snapshot::name, "Hannes"), Decision::conflict},
        {"same edit plus one more on one side", base, otherBase,
         edited(edited(base, &Snapshot::qth, "Graz"), &Snapshot::name, "Al"),
         edited(otherBase, &Snapshot::qth, "Graz"), Decision::conflict},
        {"only sotaReference on both sides", base, base, edited(base, &Snapshot::sotaReference, "OE/WI-001"),
         edited(base, &Snapshot::sotaReference, "OE/WI-002"), Decision::unchanged},
        // Canonically equal edits count as the same edit.
        {"same name edit in two normal forms", base, otherBase, edited(base, &Snapshot::name, "Jos\xC3\xA9"),
         edited(otherBase, &Snapshot::name, "Jose\xCC\x81"), Decision::alignBaselines},
        // Bytes that are not UTF-8 are different edits unless they are the same bytes.
        {"different name edits in ill-formed bytes", base, base, edited(base, &Snapshot::name, "\xFF"),
         edited(base, &Snapshot::name, "\xFE"), Decision::conflict},
        {"same name edit in ill-formed bytes", base, otherBase, edited(base, &Snapshot::name, "\xFF"),
         edited(otherBase, &Snapshot::name, "\xFF"), Decision::alignBaselines},
    };
    // Every case uses Wavelog id 1 and no RUMlog row id; only the snapshots vary.
    for (const Case& c : cases) {
        const ReconciliationLink link(1, std::nullopt, c.linkLocal, c.linkRemote);
        EXPECT_EQ(reconciliationDecision(link, c.local, c.remote), c.expected) << c.scenario;
    }
}

// The decision reads the stored hash fields, not the stored snapshots. Once rumlogContentHash no
// longer matches the current RUMlog snapshot, that side counts as changed even though nothing was
// edited. Because both current sides are equal, the result is alignBaselines.
TEST(ReconciliationDecisionRule, ComparesTheStoredHashesAsTheyStand) {
    const auto base = snapshot();
    ReconciliationLink link(1, std::nullopt, base, base);
    link.rumlogContentHash = std::string(64, '0'); // written by an older snapshot format
    EXPECT_EQ(reconciliationDecision(link, base, base), Decision::alignBaselines);
    link.wavelogContentHash = std::string(64, '0');
    // Both sides look changed but their change sets are empty: not an agreed edit.
    EXPECT_EQ(reconciliationDecision(link, base, edited(base, &Snapshot::qth, "Graz")), Decision::conflict);
}

// The state holds station 7, no links at first, a fixed last-run time in whole seconds, and the
// current snapshot version.
TEST(ReconciliationStateJSON, RoundTripsAndReadsOlderDocuments) {
    ReconciliationState state{7,
                              {},
                              std::chrono::sys_days{std::chrono::January / 5 / 2024} + std::chrono::hours{9} +
                                  std::chrono::minutes{30} + std::chrono::seconds{15},
                              ReconciliationState::currentSnapshotVersion};
    state.links.emplace(41,
                        ReconciliationLink(41, 12, snapshot(), edited(snapshot(), &Snapshot::qth, "Graz")));
    // A negative id and a missing row id check that each link key is the signed decimal text of
    // its id, and that an absent row id leaves its key out entirely.
    state.links.emplace(-3, ReconciliationLink(-3, std::nullopt, snapshot(), snapshot()));

    const json::Json encoded = state.toJSON();
    EXPECT_EQ(encoded.at("lastRunAt"), "2024-01-05T09:30:15Z");
    // This pins currentSnapshotVersion to 4 as it is written out.
    EXPECT_EQ(encoded.at("localSnapshotVersion"), 4);
    EXPECT_TRUE(encoded.at("links").contains("41"));
    EXPECT_TRUE(encoded.at("links").contains("-3"));
    EXPECT_FALSE(encoded.at("links").at("-3").contains("rumlogRowID"));
    EXPECT_EQ(encoded.at("links").at("41").at("rumlogRowID"), 12);
    // The state goes through compact text and back and must compare equal, so every member
    // survives, negative keys included.
    EXPECT_EQ(ReconciliationState::fromJSON(json::parse(json::writeCompact(encoded))), state);

    // Removes the optional top-level members, the row id and four snapshot fields. fromJSON must
    // still accept the result and treat each missing member as absent.
    json::Json older = encoded;
    older.erase("lastRunAt");
    older.erase("localSnapshotVersion");
    older["links"]["41"].erase("rumlogRowID");
    for (auto* snapshotKey : {"rumlogSnapshot", "wavelogSnapshot"})
        for (auto* key : {"receiveBand", "power", "cqZone", "ituZone"})
            older["links"]["41"][snapshotKey].erase(key);
    const auto read = ReconciliationState::fromJSON(older);
    EXPECT_EQ(read.lastRunAt, std::nullopt);
    EXPECT_EQ(read.localSnapshotVersion, std::nullopt);
    EXPECT_EQ(read.links.at(41).rumlogRowID, std::nullopt);
    EXPECT_FALSE(read.links.at(41).toJSON().contains("rumlogRowID"));
    // Stored hashes are kept, not recomputed.
    EXPECT_EQ(read.links.at(41).wavelogContentHash, state.links.at(41).wavelogContentHash);
}

// Each bad document is the valid one with a single change, and each must throw DecodingError. The
// rejected changes are: a link key that is not whole decimal, a key outside the 64-bit range, a
// signed key naming an id already present, a time without "T" or with fractional seconds, a
// missing required member, and a row id given as a string.
TEST(ReconciliationStateJSON, RejectsBadDocuments) {
    const json::Json good =
        ReconciliationState{7, {{5, ReconciliationLink(5, std::nullopt, snapshot(), snapshot())}}, {}, 4}
            .toJSON();
    auto mutated = [&](auto change) {
        json::Json copy = good;
        change(copy);
        return copy;
    };
    const json::Json bad[] = {
        mutated([](json::Json& j) { j["links"]["abc"] = j["links"]["5"]; }),
        mutated([](json::Json& j) { j["links"]["5x"] = j["links"]["5"]; }),
        mutated([](json::Json& j) { j["links"]["99999999999999999999"] = j["links"]["5"]; }),
        mutated([](json::Json& j) { j["links"]["+5"] = j["links"]["5"]; }), // the same id twice
        mutated([](json::Json& j) { j["lastRunAt"] = "2024-01-05 09:30:15"; }),
        mutated([](json::Json& j) { j["lastRunAt"] = "2024-01-05T09:30:15.5Z"; }),
        mutated([](json::Json& j) { j.erase("links"); }),
        mutated([](json::Json& j) { j.erase("stationID"); }),
        mutated([](json::Json& j) { j["links"]["5"].erase("wavelogContentHash"); }),
        mutated([](json::Json& j) { j["links"]["5"]["rumlogSnapshot"].erase("call"); }),
        mutated([](json::Json& j) { j["links"]["5"]["rumlogRowID"] = "12"; }),
    };
    for (const json::Json& document : bad)
        EXPECT_THROW(ReconciliationState::fromJSON(document), json::DecodingError) << document.dump();

    // The comma operator runs both assignments in one lambda. An explicit null for either optional
    // member reads the same as an absent one.
    const auto null = ReconciliationState::fromJSON(
        mutated([](json::Json& j) { j["lastRunAt"] = nullptr, j["localSnapshotVersion"] = nullptr; }));
    EXPECT_EQ(null.lastRunAt, std::nullopt);
    EXPECT_EQ(null.localSnapshotVersion, std::nullopt);
}

// Id 7 appears twice and the later record (C1C) wins. The output is sorted by ascending id, so the
// negative id comes first, and an empty input gives an empty result.
TEST(DeduplicatedWavelogQSOs, KeepsTheLaterRepeatAndSortsById) {
    auto qso = [](std::int64_t id, const char* call) {
        WavelogQSO value;
        value.id = id;
        value.call = call;
        return value;
    };
    const auto result =
        deduplicatedWavelogQSOs({qso(7, "A1A"), qso(3, "B1B"), qso(7, "C1C"), qso(-2, "D1D")});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], qso(-2, "D1D"));
    EXPECT_EQ(result[1], qso(3, "B1B"));
    EXPECT_EQ(result[2], qso(7, "C1C"));
    EXPECT_TRUE(deduplicatedWavelogQSOs({}).empty());
}

} // namespace
} // namespace tolvan
