// Edits carried between the two logbooks end to end: Sync Now over the fake
// Wavelog server and the RUMlogNG stand-in joined by the peer link, each
// scenario checking both logbooks, the stored baselines and the counters.

#include "Model/ReconciliationScenario.hpp"

using namespace recontest;

namespace {

// The three contacts start at 14:00, 14:10 and 14:20, each with the name Ann and power 100 on both
// sides; only a and b are edited, so c shows that an untouched link survives the run.
TEST(ReconciliationScenario, AnEditOnEachSideInOneRun) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    const int c = scenario.add("K1CCC", 20);
    scenario.start();
    scenario.baseline();

    // counts takes the RUMlog-applied count first and the Wavelog-applied count second, so
    // counts(1, 1, ...) means b's web comment reached RUMlog and a's RUMlog name reached Wavelog,
    // with no conflict, held deletion or new link.
    scenario.editRumlog(a, "name", "Alice");
    scenario.editWavelog(b, "comment", "QSL via bureau");
    EXPECT_EQ(scenario.reconcile(), counts(1, 1, 0, 0, 0));

    EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Alice");
    EXPECT_EQ(scenario.rumlogField("K1BBB", "COMMENT"), "QSL via bureau");
    // Replacing b carried only the comment; the name b already had in RUMlog is unchanged.
    EXPECT_EQ(scenario.rumlogField("K1BBB", "NAME"), "Ann");
    // There are still three rows, so replacing b did not leave the old row beside the new one.
    EXPECT_EQ(scenario.rumlogRecords().size(), 3u);
    // The replaced record came back under a new row id, which the link now holds.
    EXPECT_NE(scenario.storedLink(b).rumlogRowID, scenario.rows[b]);
    // Between runs the model holds the summary of the saved baselines, with
    // the replacement's new row, and not the baselines themselves.
    const auto internals = scenario.harness.model->internals();
    // holdsBaselines false means the full link state is not kept in memory; only the summary
    // checked below is.
    EXPECT_FALSE(internals.holdsBaselines);
    ASSERT_TRUE(internals.reconciliationSummary.has_value());
    const auto stored = tolvan::ReconciliationSummary::of(scenario.storedState());
    EXPECT_EQ(internals.reconciliationSummary->linkCount, stored.linkCount);
    EXPECT_EQ(internals.reconciliationSummary->linkedRowIDs, stored.linkedRowIDs);
    // The summary must know b's new row id, or the next run would not see that row as linked.
    EXPECT_TRUE(internals.reconciliationSummary->holdsRow(*scenario.storedLink(b).rumlogRowID));
    for (const auto& [contact, call] : {std::pair{a, "K1AAA"}, {b, "K1BBB"}, {c, "K1CCC"}})
        scenario.expectBaselined(contact, call);
    // The untouched link written back as it was read, the others anew: the
    // document is what the writer makes of the whole state.
    EXPECT_EQ(scenario.storedDocument(), scenario.storedState().documentText());
    // Only the RUMlog edit went to Wavelog, and only its changed field.
    const auto requests = scenario.harness.server.requests();
    // The first PATCH is taken as a's; the count check below shows it is the only one.
    const auto patch = std::find_if(requests.begin(), requests.end(),
                                    [](const auto& request) { return request.method == "PATCH"; });
    ASSERT_NE(patch, requests.end());
    EXPECT_EQ(patch->path, "/api/v2/qso/" + std::to_string(scenario.ids[a]));
    // The body names only the changed field, so Wavelog columns the edit did not touch are not
    // rewritten.
    EXPECT_EQ(patch->body, R"({"name":"Alice"})");
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 1u);

    // Nothing is left to carry.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    // The request log was cleared only at the baseline, so a count still at one shows the second
    // run sent no PATCH.
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 1u);
}

// Identical edits on both sides need no write to either side; only the stored baselines take the
// new name.
TEST(ReconciliationScenario, TheSameEditOnBothSidesOnlyMovesTheBaselines) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    scenario.start();
    scenario.baseline();

    scenario.editRumlog(a, "name", "Bob");
    scenario.editWavelog(a, "name", "Bob");
    // linksBaselined stays at zero while this existing link's baselines move to Bob, because that
    // counter only goes up for links made anew.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
    // The row id equals the first stored one because nothing was replaced in RUMlog.
    EXPECT_EQ(scenario.storedLink(a).rumlogRowID, scenario.rows[a]); // no replacement
    EXPECT_EQ(scenario.storedLink(a).rumlogSnapshot.name, "Bob");
    scenario.expectBaselined(a, "K1AAA");
}

// Both sides moved away from Ann to different values, Bob and Rob, so neither value wins.
TEST(ReconciliationScenario, TwoDifferentEditsAreAConflictAndNothingIsWritten) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    scenario.start();
    scenario.baseline();
    const ReconciliationLink before = scenario.storedLink(a);

    scenario.editRumlog(a, "name", "Bob");
    scenario.editWavelog(a, "name", "Rob");
    // Running twice shows that the conflict is reported again on each run, not settled or dropped
    // by the first.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(scenario.reconcile(), counts(0, 0, 1, 0, 0)) << "run " << run;
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
    EXPECT_EQ(scenario.rumlogField("K1AAA", "NAME"), "Bob");
    EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Rob");
    // The link, snapshots and hashes included, is exactly as the baseline left it.
    EXPECT_EQ(scenario.storedLink(a), before);
}

// Contact a is deleted in RUMlog and b in Wavelog; over two runs both appear in the deletions-held
// counter.
TEST(ReconciliationScenario, ADeletionOnEitherSideIsHeldAndNothingIsDeleted) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.add("K1CCC", 20);
    scenario.start();
    scenario.baseline();
    const ReconciliationState before = scenario.storedState();

    scenario.deleteRumlog(a);
    scenario.harness.server.removeContact(scenario.ids[b]);
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 2, 0)) << "run " << run;
    // a's Wavelog copy is kept although its RUMlog row is gone.
    EXPECT_TRUE(scenario.harness.server.contact(scenario.ids[a]));
    // b's RUMlog row is kept although Wavelog lost it.
    EXPECT_EQ(scenario.rumlogRecords("K1BBB").size(), 1u);
    // Only the row that the test itself deleted is missing.
    EXPECT_EQ(scenario.rumlogRecords().size(), 2u);
    EXPECT_EQ(scenario.storedState().links, before.links);
    // Their identities stay known, so live sync does not bring them back.
    const auto known = scenario.harness.snapshot().syncState->knownFingerprints;
    EXPECT_TRUE(known.contains(before.links.at(scenario.ids[a]).semanticIdentityHash));
    EXPECT_TRUE(known.contains(before.links.at(scenario.ids[b]).semanticIdentityHash));
    EXPECT_EQ(scenario.events->count("Adif"), 0u);
    EXPECT_EQ(scenario.wavelogRequests("POST"), 0u);
}

// K1ABX is corrected to K1ABC in RUMlog only; the new call gives the contact a new identity, yet
// it must still be matched to its old link.
TEST(ReconciliationScenario, ACallCorrectedInRumlogIsFoundAndCarried) {
    Scenario scenario;
    const int a = scenario.add("K1ABX", 0);
    scenario.add("K1BBB", 10);
    scenario.start();
    scenario.baseline();
    const std::string oldIdentity = scenario.storedLink(a).semanticIdentityHash;

    scenario.editRumlog(a, "callsign", "K1ABC");
    // One edit is applied to Wavelog and no link is baselined, so the changed contact kept its
    // link instead of being taken as new.
    EXPECT_EQ(scenario.reconcile(), counts(0, 1, 0, 0, 0));
    EXPECT_EQ(scenario.wavelogColumn(a, "call"), "K1ABC");
    const ReconciliationLink link = scenario.storedLink(a);
    EXPECT_NE(link.semanticIdentityHash, oldIdentity);
    // An edit made in place in RUMlog keeps the row id; only writes into RUMlog replace the row.
    EXPECT_EQ(link.rumlogRowID, scenario.rows[a]);
    scenario.expectBaselined(a, "K1ABC");
    // Still two links: the link with the old identity was updated, not joined by a new one.
    EXPECT_EQ(scenario.storedState().links.size(), 2u);
    // The new identity is added to the known fingerprints, so live sync will not import the
    // corrected contact as new.
    EXPECT_TRUE(scenario.harness.snapshot().syncState->knownFingerprints.contains(link.semanticIdentityHash));
}

// Here the same call change meets a name edit on the Wavelog side.
TEST(ReconciliationScenario, ACallCorrectedWhileWavelogWasEditedTooIsHeld) {
    Scenario scenario;
    const int a = scenario.add("K1ABX", 0);
    scenario.start();
    scenario.baseline();
    const ReconciliationLink before = scenario.storedLink(a);

    scenario.editRumlog(a, "callsign", "K1ABC");
    scenario.editWavelog(a, "name", "Rob");
    // With its identity changed on one side and its content on the other, the contact is counted
    // in the held column, and neither side is written.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 1, 0));
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
    // Wavelog keeps the old call, and RUMlog keeps Ann under the new one.
    EXPECT_EQ(scenario.wavelogColumn(a, "call"), "K1ABX");
    EXPECT_EQ(scenario.rumlogField("K1ABC", "NAME"), "Ann");
    EXPECT_EQ(scenario.storedLink(a), before);
}

TEST(ReconciliationScenario, AnEditThatWouldMakeTheContactAnotherLinkedOneIsNotCarried) {
    // In Wavelog: contact a takes b's call and time. In RUMlog: c takes d's.
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    const int c = scenario.add("K1CCC", 20);
    const int d = scenario.add("K1DDD", 30);
    scenario.start();
    scenario.baseline();
    const ReconciliationState before = scenario.storedState();

    // a's new call and time are b's, which already has a link; c's new call and time are d's.
    scenario.editWavelog(a, "call", "K1BBB");
    scenario.editWavelog(a, "qso_date", "2024-03-05 14:10:00");
    scenario.editRumlog(c, "callsign", "K1DDD");
    scenario.editRumlog(c, "datetime", "2024-03-05 14:30:00");
    // a: a conflict; c and d: neither finds exactly one record.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 1, 2, 0));
    // No PATCH went out for a, so b's own contact stays alone in Wavelog.
    EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
    EXPECT_EQ(scenario.rumlogRecords("K1AAA").size(), 1u);
    // c now looks like d in RUMlog, so two rows answer to K1DDD; neither link picks one of them,
    // and both rows stay as they are.
    EXPECT_EQ(scenario.rumlogRecords("K1DDD").size(), 2u);
    EXPECT_EQ(scenario.storedState().links, before.links);
    EXPECT_EQ(scenario.wavelogColumn(b, "call"), "K1BBB");
    EXPECT_EQ(scenario.wavelogColumn(d, "call"), "K1DDD");
}

// The old Wavelog id disappears, and an identical contact appears under a new id.
TEST(ReconciliationScenario, AContactLoggedAgainInWavelogUnderANewIdGetsASecondLink) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    scenario.start();
    scenario.baseline();

    const auto old = *scenario.harness.server.contact(scenario.ids[a]);
    scenario.harness.server.removeContact(old.id);
    auto again = old;
    // An id of zero lets the fake server assign the next id to the copy.
    again.id = 0;
    const std::int64_t newID = scenario.harness.server.addContact(again);
    // The old id's link counts as a held deletion, and the new id gets a freshly baselined link.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 1, 1));
    const ReconciliationState state = scenario.storedState();
    ASSERT_EQ(state.links.size(), 2u);
    EXPECT_EQ(state.links.at(newID).rumlogRowID, scenario.rows[a]);
    // Both links share the identity and the RUMlog row, and the old link is not removed.
    EXPECT_EQ(state.links.at(newID).semanticIdentityHash, state.links.at(old.id).semanticIdentityHash);
    EXPECT_EQ(scenario.events->count("Adif"), 0u); // live sync knew the contact
}

// A power cleared in RUMlog must also be sent to Wavelog, which then drops its 100.
TEST(ReconciliationScenario, AnEmptiedPowerReachesWavelog) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    scenario.start();
    scenario.baseline();
    ASSERT_EQ(scenario.wavelogColumn(a, "tx_pwr"), "100");

    scenario.editRumlog(a, "power", "");
    EXPECT_EQ(scenario.reconcile(), counts(0, 1, 0, 0, 0));
    // wavelogColumn returns "<null>" only when the column is missing or null, so the value was
    // cleared and not set to an empty string.
    EXPECT_EQ(scenario.wavelogColumn(a, "tx_pwr"), "<null>");
    // The baseline holds an empty string for the cleared power.
    EXPECT_EQ(scenario.storedLink(a).wavelogSnapshot.power, "");
    scenario.expectBaselined(a, "K1AAA");
}

// a's readback comes back rounded, so only a is held, while b's edit is still carried in the same
// run.
TEST(ReconciliationScenario, AReadbackThatDiffersInOneFieldHoldsThatContactAndTheRunGoesOn) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.start();
    scenario.baseline();
    const ReconciliationLink before = scenario.storedLink(a);

    // Wavelog keeps three decimals of a power.
    scenario.editRumlog(a, "power", "12.3456");
    scenario.editRumlog(b, "name", "Bert");
    // The counters 0, 1, 1 mean b was applied to Wavelog and a was counted as a conflict; the
    // detail line ends with the held sentence naming a's call, time and Wavelog id.
    EXPECT_EQ(scenario.reconcile(),
              counts(0, 1, 1, 0, 0,
                     "K1AAA 2024-03-05 14:00:00: Wavelog QSO " + std::to_string(scenario.ids[a]) +
                         " did not match the requested edit after readback; the reconciliation baseline was "
                         "not advanced."));
    // The rounded value stays in Wavelog; only a's baseline does not advance.
    EXPECT_EQ(scenario.wavelogColumn(a, "tx_pwr"), "12.346"); // the write stays
    EXPECT_EQ(scenario.storedLink(a), before);
    EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Bert");
    scenario.expectBaselined(b, "K1BBB");

    // Both sides now differ from the baseline, and from each other.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 1, 0, 0));
    // Once RUMlog holds what Wavelog stored, the two agree.
    scenario.editRumlog(a, "power", "12.346");
    // With 12.346 on both sides, the link's baselines move without any write or counter.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    scenario.expectBaselined(a, "K1AAA");
    EXPECT_EQ(scenario.storedLink(a).rumlogSnapshot.power, "12.346");
}

// Wavelog refuses b's power "100W" while accepting a and c in the same run.
TEST(ReconciliationScenario, AContactWavelogRefusesAmongEditsItAccepts) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    const int c = scenario.add("K1CCC", 20);
    scenario.start();
    scenario.baseline();
    const ReconciliationLink before = scenario.storedLink(b);

    scenario.editRumlog(a, "name", "Alice");
    scenario.editRumlog(b, "power", "100W");
    scenario.editRumlog(c, "name", "Carl");
    // The held sentence is b's call and time, followed by Wavelog's message about the refused
    // field.
    const std::string held = "K1BBB 2024-03-05 14:10:00: tx_pwr must be a number or null.";
    // Two edits are applied, and the refused one is counted as a conflict that carries the
    // sentence.
    EXPECT_EQ(scenario.reconcile(), counts(0, 2, 1, 0, 0, held));
    EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Alice");
    // The refused write left Wavelog's power at 100.
    EXPECT_EQ(scenario.wavelogColumn(b, "tx_pwr"), "100");
    EXPECT_EQ(scenario.wavelogColumn(c, "name"), "Carl");
    // b's baseline stays as it was, so its edit is offered again on the next run.
    EXPECT_EQ(scenario.storedLink(b), before);
    scenario.expectBaselined(a, "K1AAA");
    scenario.expectBaselined(c, "K1CCC");

    // Refused again on every run, and later edits are still carried.
    scenario.editRumlog(c, "name", "Carla");
    EXPECT_EQ(scenario.reconcile(), counts(0, 1, 1, 0, 0, held));
    EXPECT_EQ(scenario.wavelogColumn(c, "name"), "Carla");
    EXPECT_EQ(scenario.storedLink(b), before);
}

// The second PATCH fails, which ends the run partway through a, b and c.
TEST(ReconciliationScenario, ARunStoppedByAFailingServerThenACleanRunCarriesTheRest) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    const int c = scenario.add("K1CCC", 20);
    scenario.start();
    scenario.baseline();
    const ReconciliationState before = scenario.storedState();

    // The counter is atomic because the hook is called on the model's thread while the test reads
    // the count.
    std::atomic<int> patches = 0;
    scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
        // The hook runs before the request is forwarded, so the 500 injected on the second PATCH
        // is what b's write meets; c is never sent.
        if (request.method == "PATCH" && ++patches == 2)
            scenario.harness.server.injectReply(
                500, R"({"error": {"code": "internal_error", "message": "Database unavailable."}})");
    });
    scenario.editRumlog(a, "name", "Alice");
    scenario.editRumlog(b, "name", "Bert");
    scenario.editRumlog(c, "name", "Carl");
    // syncNow is used instead of reconcile, since this run is expected to fail.
    const auto failed = scenario.syncNow();
    EXPECT_EQ(failed.status, "Action failed");
    EXPECT_EQ(failed.detail, "Wavelog rejected the request (HTTP 500, internal_error): Database unavailable.");
    // The first write stays; no baseline of the run survives.
    EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Alice");
    EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Ann");
    EXPECT_EQ(scenario.wavelogColumn(c, "name"), "Ann");
    // The saved state and the state the model holds in memory both equal the state from before the
    // run.
    EXPECT_EQ(scenario.storedState(), before);
    EXPECT_EQ(scenario.harness.model->internals().reconciliationState, before);

    // a now carries the same edit on both sides.
    EXPECT_EQ(scenario.reconcile(), counts(0, 2, 0, 0, 0));
    // There were two PATCHes in the failed run (a and b) and two in this one (b and c), so a is
    // not sent again.
    EXPECT_EQ(patches.load(), 4);
    EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Bert");
    EXPECT_EQ(scenario.wavelogColumn(c, "name"), "Carl");
    for (const auto& [contact, call] : {std::pair{a, "K1AAA"}, {b, "K1BBB"}, {c, "K1CCC"}})
        scenario.expectBaselined(contact, call);
}

} // namespace
