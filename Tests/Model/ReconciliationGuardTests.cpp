// What the reconciliation must never do, end to end over the fake Wavelog
// server and the RUMlogNG stand-in joined by the peer link: take a new
// contact for an old one, overwrite an edit made while it runs, lose a
// confirmed write to a later failure, jam on a field RUMlog keeps twice,
// treat a rate limit as the contact's fault, or baseline a difference.

#include "Model/ReconciliationScenario.hpp"

using namespace recontest;

namespace {

// The same contact a week later: a weekly net, logged in both logbooks as
// live sync leaves it.
ContactValues nextWeek(const std::string& call) {
    // Only the call, time, name and power are set; the time is exactly one week after the old
    // contact's "2024-03-05 14:00:00" seen in the guard test, so the two contacts differ in
    // nothing but the date.
    ContactValues values;
    values.call = call;
    values.datetime = "2024-03-12 14:00:00";
    values.name = "Ann";
    values.power = "100";
    return values;
}

// Both passes build a fresh scenario: the old contact's logbook row is either doubled by an
// identical row or deleted, and then a contact with the same call one week later is added. Either
// way the run must leave the old pair alone and link the new contact to its own row and its own
// server id.
TEST(ReconciliationGuard, ASimilarNewContactIsNeverTakenForTheOldOne) {
    for (const bool duplicated : {false, true}) {
        SCOPED_TRACE(duplicated ? "the old record duplicated" : "the old record deleted");
        Scenario scenario;
        const int old = scenario.add("K1AAA", 0);
        scenario.add("K1BBB", 10);
        scenario.start();
        scenario.baseline();
        // The link as baselined, kept to show at the end that neither the duplicate nor the
        // deletion moved it.
        const ReconciliationLink before = scenario.storedLink(old);

        // The inserted row repeats every field of the old contact, date included, so the logbook
        // holds two rows that each match the old server contact.
        if (duplicated)
            scenario.harness.insertRow({{"datetime", std::string("2024-03-05 14:00:00")},
                                        {"callsign", std::string("K1AAA")},
                                        {"band", std::string("20m")},
                                        {"mode", std::string("SSB")},
                                        {"qrg", std::string("14250")},
                                        {"name", std::string("Ann")},
                                        {"power", std::string("100")}});
        else
            scenario.deleteRumlog(old);
        // Added after the duplicate or deletion, so the old contact's row can no longer be matched
        // one to one when the new contact appears.
        const int next = scenario.add(nextWeek("K1AAA"));
        EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 1, 1));
        // No PATCH means the new contact's values were never written over the old server contact,
        // which the unchanged qso_date on the next line confirms.
        EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
        EXPECT_EQ(scenario.wavelogColumn(old, "qso_date"), "2024-03-05 14:00:00");
        EXPECT_EQ(scenario.storedLink(old), before);
        // The new contact's link points to its own row and id, not to the old contact's.
        EXPECT_EQ(scenario.storedLink(next).rumlogRowID, scenario.rows[next]);
        EXPECT_EQ(scenario.storedLink(next).wavelogID, scenario.ids[next]);
    }
}

// The same scenario runs twice, first with a 408 reply and then with a 429 reply to the first
// PATCH, to show that either status ends the run, costs no contact its edit, and that the next run
// carries both edits.
TEST(ReconciliationGuard, ARateLimitOrATimeOutEndsTheRunAndTheNextRunCarriesTheEdits) {
    for (const int status : {408, 429}) {
        SCOPED_TRACE(status);
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        const int b = scenario.add("K1BBB", 10);
        scenario.start();
        scenario.baseline();
        const ReconciliationState before = scenario.storedState();

        std::atomic<int> patches = 0;
        scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
            // Only the first PATCH gets the injected reply; the count is atomic because the test
            // thread reads it after the sync, and later PATCHes would pass through untouched.
            if (request.method == "PATCH" && ++patches == 1)
                scenario.harness.server.injectReply(
                    status, R"({"error": {"code": "slow_down", "message": "Try again later."}})");
        });
        scenario.editRumlog(a, "name", "Alice");
        scenario.editRumlog(b, "name", "Bert");
        // b's PATCH would be the second one; patches staying at 1 and b's name still "Ann" show
        // that the run sent nothing after the error.
        const auto failed = scenario.syncNow();
        EXPECT_EQ(failed.status, "Action failed");
        EXPECT_EQ(patches.load(), 1); // nothing more was sent
        EXPECT_EQ(scenario.wavelogColumn(b, "name"), "Ann");
        // The stored links match the pre-run copy, so the failed run recorded no link for either
        // contact.
        EXPECT_EQ(scenario.storedState().links, before.links);

        // The follow-up run carries both logbook edits to the server (two in the second slot) and
        // leaves both contacts baselined under their old calls.
        EXPECT_EQ(scenario.reconcile(), counts(0, 2, 0, 0, 0));
        scenario.expectBaselined(a, "K1AAA");
        scenario.expectBaselined(b, "K1BBB");
    }
}

TEST(ReconciliationGuard, EveryFieldEditedInWavelogReachesRumlog) {
    // Maps one server column to the ADIF field the logbook shows it in, with the text expected
    // there; a nullopt value clears the column.
    struct Edit {
        const char* column; // Wavelog's
        std::optional<std::string> value;
        const char* field; // the ADIF field RUMlog's record shows it in
        std::string expected;
    };
    // Some rows expect a changed form, for example qso_date "2024-03-06 09:15:00" becomes TIME_ON
    // "091500", and freq 14074000 becomes FREQ "14.074000", the ADIF MHz form; the null tx_pwr
    // expects an empty TX_PWR.
    const std::vector<Edit> edits = {
        {"call", "K2ZZZ", "CALL", "K2ZZZ"},
        {"qso_date", "2024-03-06 09:15:00", "TIME_ON", "091500"},
        {"band", "40m", "BAND", "40m"},
        {"mode", "CW", "MODE", "CW"},
        {"freq", "14074000", "FREQ", "14.074000"},
        {"band_rx", "70cm", "BAND_RX", "70cm"},
        {"rst_sent", "57", "RST_SENT", "57"},
        {"rst_rcvd", "58", "RST_RCVD", "58"},
        {"gridsquare", "FN42", "GRIDSQUARE", "FN42"},
        {"name", "Annie", "NAME", "Annie"},
        {"comment", "tnx fer QSO", "COMMENT", "tnx fer QSO"},
        {"qth", "Boston", "QTH", "Boston"},
        {"state", "MA", "STATE", "MA"},
        {"cnty", "Suffolk", "CNTY", "Suffolk"},
        {"iota", "NA-046", "IOTA", "NA-046"},
        {"qsl_via", "W1AW", "QSL_VIA", "W1AW"},
        {"tx_pwr", "75", "TX_PWR", "75"},
        {"tx_pwr", std::nullopt, "TX_PWR", ""},
        {"cqz", "5", "CQZ", "5"},
        {"ituz", "8", "ITUZ", "8"},
        {"sat_name", "AO-91", "SAT_NAME", "AO-91"},
        {"sat_mode", "U/V", "SAT_MODE", "U/V"},
    };
    Scenario scenario;
    std::vector<std::string> calls;
    // One contact per edit, each with its own call and hour: i = 0 gives "K1AA" at "00:00:00", i =
    // 9 gives "K1AJ" at "09:00:00", and i = 12 gives "K1AM" at "12:00:00"; with 22 edits the hours
    // run 0 to 21 on one day.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        calls.push_back("K1A" + std::string(1, static_cast<char>('A' + i)));
        ContactValues values;
        values.call = calls.back();
        values.datetime = "2024-03-05 " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00:00";
        values.name = "Ann";
        values.power = "50";
        scenario.add(values);
    }
    scenario.start();
    scenario.baseline();

    // Relies on add numbering the contacts 0, 1, 2, … in the order they were added, so contact i
    // gets edit i.
    for (std::size_t i = 0; i < edits.size(); ++i)
        scenario.editWavelog(static_cast<int>(i), edits[i].column, edits[i].value);
    EXPECT_EQ(scenario.reconcile(), counts(static_cast<std::int64_t>(edits.size()), 0, 0, 0, 0));
    for (std::size_t i = 0; i < edits.size(); ++i) {
        // Contact 0 is the one whose call was edited to "K2ZZZ", so its record is looked up under
        // the new call.
        const std::string call = i == 0 ? "K2ZZZ" : calls[i];
        SCOPED_TRACE(edits[i].column);
        EXPECT_EQ(scenario.rumlogField(call, edits[i].field), edits[i].expected);
        scenario.expectBaselined(static_cast<int>(i), call);
    }
    // Nothing is left to carry, and nothing was sent twice.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    EXPECT_EQ(scenario.rumlogRecords().size(), edits.size());
}

// Each block edits the other side in the middle of a run, just before the run would write there;
// the run must count a conflict, keep both edits where they were made, and leave the link as
// baselined.
TEST(ReconciliationGuard, AnEditMadeWhileTheRunIsUnderWayIsNotOverwritten) {
    {
        SCOPED_TRACE("in Wavelog, while the run carries a RUMlog edit there");
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        scenario.start();
        scenario.baseline();
        const ReconciliationLink before = scenario.storedLink(a);
        // The hook acts on the first request for this contact, so the server edit lands between
        // the run's read of the contact and any write to it.
        const std::string contactPath = "/api/v2/qso/" + std::to_string(scenario.ids[a]);
        std::atomic<bool> edited = false;
        scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
            // exchange(true) returns false just once, so the edit is made on the first matching
            // request only.
            if (request.url.find(contactPath) != std::string::npos && !edited.exchange(true))
                scenario.editWavelog(a, "name", "Annie");
        });
        scenario.editRumlog(a, "name", "Alice");
        EXPECT_EQ(scenario.reconcile().conflicts, 1);
        // Zero PATCHes means the logbook's "Alice" never replaced the server's "Annie".
        EXPECT_EQ(scenario.wavelogRequests("PATCH"), 0u);
        EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Annie");
        EXPECT_EQ(scenario.rumlogField("K1AAA", "NAME"), "Alice");
        EXPECT_EQ(scenario.storedLink(a), before);
    }
    {
        SCOPED_TRACE("in RUMlog, while the run carries a Wavelog edit there");
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        scenario.start();
        scenario.baseline();
        const ReconciliationLink before = scenario.storedLink(a);
        // RUMlog was read before the Wavelog pages; the live sync's export
        // ahead of the run asks for pages too, in ADIF.
        std::atomic<bool> edited = false;
        scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
            // Paged requests without a format parameter are the run's listing; the live sync's
            // ADIF export also pages but names a format, so it is left alone.
            const bool listing =
                request.url.find("page=") != std::string::npos && request.url.find("format=") == std::string::npos;
            if (listing && !edited.exchange(true))
                scenario.editRumlog(a, "name", "Annie");
        });
        scenario.editWavelog(a, "comment", "tnx");
        EXPECT_EQ(scenario.reconcile().conflicts, 1);
        EXPECT_EQ(scenario.rumlogField("K1AAA", "NAME"), "Annie");
        // The server's comment edit was not written into the logbook, and the unchanged row id
        // shows the row was not replaced.
        EXPECT_EQ(scenario.rumlogField("K1AAA", "COMMENT"), "");
        EXPECT_EQ(scenario.storedLink(a), before);
        EXPECT_EQ(scenario.storedLink(a).rumlogRowID, scenario.rows[a]); // not replaced
    }
}

// a's call edit is a change of identity; the second PATCH fails with 500, and the test shows that
// the identity change already sent is kept and known to the next run, which neither sends it again
// nor uploads a as a new contact.
TEST(ReconciliationGuard, AConfirmedIdentityChangeSurvivesALaterFailureOfTheRun) {
    Scenario scenario;
    const int a = scenario.add("K1ABX", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.start();
    scenario.baseline();

    std::atomic<int> patches = 0;
    scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
        // Only the second PATCH fails; the check that the server call is "K1ABC" shows that a's
        // change was the PATCH that went through.
        if (request.method == "PATCH" && ++patches == 2)
            scenario.harness.server.injectReply(
                500, R"({"error": {"code": "internal_error", "message": "Database unavailable."}})");
    });
    scenario.editRumlog(a, "callsign", "K1ABC");
    scenario.editRumlog(b, "name", "Bert");
    EXPECT_EQ(scenario.syncNow().status, "Action failed");
    EXPECT_EQ(scenario.wavelogColumn(a, "call"), "K1ABC");

    // The next run knows the contact under its new identity.
    EXPECT_EQ(scenario.reconcile(), counts(0, 1, 0, 0, 0));
    scenario.expectBaselined(a, "K1ABC");
    scenario.expectBaselined(b, "K1BBB");
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
    EXPECT_EQ(scenario.wavelogRequests("POST"), 0u);
}

// What a run on this thread does to its journal and document, in order:
// "pending", "link", "flush" (of the journal), "save" (of the document).
class JournalEvents {
public:
    // Filled in order by the hooks below, for as long as this object lives; the tests compare it
    // to an expected sequence.
    std::vector<std::string> events;
    // The first flush after a link fails with this text.
    std::string failingFlush;

private:
    // Only appends and flushes to files whose names match the journal pattern are recorded; the
    // document's own writes are seen through the rename hook.
    static bool journal(const std::filesystem::path& file) {
        return file.filename().string().starts_with("reconciliation-station-") && file.extension() == ".journal";
    }
    // An append whose bytes contain "\"pending\":" counts as pending; every other append to the
    // journal counts as a link.
    tolvan::files::ScopedBeforeAppendHook append_{[this](const std::filesystem::path& file, std::string_view bytes) {
        if (journal(file))
            events.emplace_back(bytes.find("\"pending\":") != std::string_view::npos ? "pending" : "link");
    }};
    tolvan::files::ScopedBeforeFlushHook flush_{[this](const std::filesystem::path& file) {
        if (!journal(file))
            return;
        // The flush is recorded before any throw, so a failing flush still shows up in events;
        // std::exchange empties failingFlush, so only one flush fails and a later one can succeed.
        const bool afterLink = !events.empty() && events.back() == "link";
        events.emplace_back("flush");
        if (afterLink && !failingFlush.empty())
            throw tolvan::files::FileError(std::exchange(failingFlush, ""));
    }};
    // A rename of a temporary file whose name starts with ".reconciliation-station-" is taken as
    // the document being saved.
    tolvan::files::ScopedBeforeRenameHook rename_{[this](const std::filesystem::path& temporary) {
        if (temporary.filename().string().starts_with(".reconciliation-station-"))
            events.emplace_back("save");
    }};
};

// Three runs on the test thread, each checked against the journal order: a clean end, a server
// error before the second write, and a failed journal flush.
TEST(ReconciliationGuard, AConfirmedWriteIsFlushedBeforeTheRunEndsOrSavesAndAFailedFlushEndsIt) {
    using tolvan::ReconciliationTestAccess;
    {
        SCOPED_TRACE("the run ends well: the link is flushed before the document takes it in");
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        scenario.start();
        scenario.baseline();
        scenario.editRumlog(a, "name", "Alice");
        JournalEvents journal;
        EXPECT_EQ(ReconciliationTestAccess::run(*scenario.harness.model), counts(0, 1, 0, 0, 0));
        // Each pending record is flushed before its write and each link before the save; the last
        // flush comes after the save.
        EXPECT_EQ(journal.events, (std::vector<std::string>{"pending", "flush", "link", "flush", "save", "flush"}));
    }
    {
        SCOPED_TRACE("the run fails before the next write: the link is flushed before it reports");
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        const int b = scenario.add("K1BBB", 10);
        scenario.start();
        scenario.baseline();
        // b's contact GET fails once with 500, after a's write and link, so the run throws before
        // it writes b's pending record.
        const std::string secondContact = "/qso/" + std::to_string(scenario.ids[b]);
        std::atomic<bool> failed = false;
        scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
            if (request.method == "GET" && request.url.ends_with(secondContact) && !failed.exchange(true))
                scenario.harness.server.injectReply(
                    500, R"({"error": {"code": "internal_error", "message": "Database unavailable."}})");
        });
        scenario.editRumlog(a, "name", "Alice");
        scenario.editRumlog(b, "name", "Bert");
        {
            JournalEvents journal;
            // The inner block ends the JournalEvents object and its hooks before the follow-up
            // run, so that run's writes are not recorded.
            EXPECT_THROW(ReconciliationTestAccess::run(*scenario.harness.model), tolvan::WavelogClientError);
            // The second pending record would have flushed it, had it come.
            EXPECT_EQ(journal.events, (std::vector<std::string>{"pending", "flush", "link", "flush"}));
        }
        // Only b's edit is left to carry; a's confirmed write made it through the failure.
        EXPECT_EQ(scenario.reconcile(), counts(0, 1, 0, 0, 0));
        scenario.expectBaselined(a, "K1AAA");
        scenario.expectBaselined(b, "K1BBB");
    }
    {
        SCOPED_TRACE("the flush fails: that is the run's error, and the next run keeps the write");
        Scenario scenario;
        const int a = scenario.add("K1AAA", 0);
        scenario.start();
        scenario.baseline();
        scenario.editRumlog(a, "name", "Alice");
        // Starts as something other than the expected text, so the check below fails if the run
        // throws nothing.
        std::string failure = "no failure";
        {
            JournalEvents journal;
            journal.failingFlush = "Could not flush \"reconciliation-station.journal\": Input/output error";
            try {
                ReconciliationTestAccess::run(*scenario.harness.model);
            } catch (const tolvan::files::FileError& error) {
                failure = error.what();
            }
            // Tried again on the way out; no document was saved.
            EXPECT_EQ(journal.events, (std::vector<std::string>{"pending", "flush", "link", "flush", "flush"}));
        }
        EXPECT_EQ(failure, "Could not flush \"reconciliation-station.journal\": Input/output error");
        // The next run finds nothing to do, and the single PATCH in total shows that the write was
        // neither lost nor sent again.
        EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
        EXPECT_EQ(scenario.wavelogRequests("PATCH"), 1u);
        scenario.expectBaselined(a, "K1AAA");
    }
}

TEST(ReconciliationGuard, AReplacementWhoseReadbackFailedIsFoundByTheNextRunAndNeverUploaded) {
    Scenario scenario;
    const int a = scenario.add("K1ABX", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.start();
    scenario.baseline();

    // RUMlogNG logs a contact after the run has counted the logbook, before
    // any replacement goes out, so that no readback can count on the row
    // count however fast the stand-in carries a replacement.
    std::atomic<bool> logged = false;
    // On the first listing request a new row is added, so the logbook's row count changes before
    // any replacement can be read back.
    scenario.transport->setHook([&](const tolvan::HttpRequest& request) {
        const bool listing =
            request.url.find("page=") != std::string::npos && request.url.find("format=") == std::string::npos;
        if (!listing || logged.exchange(true))
            return;
        // RUMlogNG may hold the file while it writes.
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                scenario.harness.insertRow(logbookRow("K9NEW", "2024-03-07 10:00:00"));
                return;
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        ADD_FAILURE() << "the logbook stayed locked";
    });
    scenario.editWavelog(a, "call", "K1ABC");
    scenario.editWavelog(b, "name", "Bert");
    // The run completes, but neither replacement can be confirmed, so both are counted in the
    // third slot and left as pending changes, although K1ABC is already in the logbook.
    const auto first = scenario.syncNow();
    EXPECT_EQ(first.status, "Sync complete") << first.detail;
    // Neither readback could count on the row count; both contacts wait.
    EXPECT_EQ(countersOf(first.detail), counts(0, 0, 2, 0, 0));
    EXPECT_EQ(scenario.rumlogRecords("K1ABC").size(), 1u);
    EXPECT_EQ(scenario.storedState().pendingChanges.size(), 2u);

    // Live sync uploads only the contact logged meanwhile; the run takes the
    // replacements as theirs.
    const FullReconciliationResult second = scenario.reconcile();
    EXPECT_EQ(second.conflicts + second.deletionsHeld, 0) << second.heldContact;
    EXPECT_EQ(scenario.harness.server.contacts(scenario.harness.stationID).size(), 3u);
    scenario.expectBaselined(a, "K1ABC");
    scenario.expectBaselined(b, "K1BBB");
    EXPECT_NE(scenario.storedLink(a).rumlogRowID, scenario.rows[a]);
    EXPECT_TRUE(scenario.storedState().pendingChanges.empty());
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
}

TEST(ReconciliationGuard, AReplacementRumlogNeverConfirmsIsHeldAndTheRunGoesOn) {
    // This RUMlogNG logs the new contact but keeps the old one.
    Scenario scenario;
    const int a = scenario.add("K1ABX", 0);
    const int b = scenario.add("K1BBB", 10);
    const int c = scenario.add("K1CCC", 20);
    scenario.start({"--peer-ignore-deletions"});
    scenario.baseline();
    const ReconciliationLink beforeA = scenario.storedLink(a);

    scenario.editWavelog(a, "call", "K1ABC");
    scenario.editWavelog(b, "name", "Bert");
    scenario.editRumlog(c, "name", "Carl");
    const auto snapshot = scenario.syncNow();
    EXPECT_EQ(snapshot.status, "Sync complete") << snapshot.detail;
    // a's replacement and b's are held, c's logbook edit is still carried, and the detail names
    // the held contact, showing that the run goes on past it.
    EXPECT_EQ(countersOf(snapshot.detail), counts(0, 1, 2, 0, 0));
    EXPECT_NE(snapshot.detail.find("K1ABX 2024-03-05 14:00:00: RUMlog did not expose the requested replacement"),
              std::string::npos)
        << snapshot.detail;
    EXPECT_EQ(scenario.wavelogColumn(c, "name"), "Carl");
    // a's link is as baselined, and both the old and the new call each have one row.
    EXPECT_EQ(scenario.storedLink(a), beforeA);
    EXPECT_EQ(scenario.rumlogRecords("K1ABX").size(), 1u);
    EXPECT_EQ(scenario.rumlogRecords("K1ABC").size(), 1u);
}

TEST(ReconciliationGuard, APairThatDiffersBeforeItIsLinkedIsAConflictUntilTheSidesAgree) {
    Scenario scenario;
    const int a = scenario.add("K1AAA", 0);
    const int b = scenario.add("K1BBB", 10);
    scenario.start();
    // Edited in Wavelog after it was copied, before the first run.
    scenario.editWavelog(a, "name", "Annie");
    const auto first = scenario.syncNow();
    // The first run counts a as differing and links only b; a stays unlinked and each side keeps
    // its own name.
    EXPECT_EQ(countersOf(first.detail), counts(0, 0, 1, 0, 1));
    EXPECT_NE(first.detail.find("K1AAA 2024-03-05 14:00:00: RUMlog and Wavelog hold it differently"),
              std::string::npos)
        << first.detail;
    EXPECT_FALSE(scenario.storedState().links.contains(scenario.ids[a]));
    EXPECT_EQ(scenario.rumlogField("K1AAA", "NAME"), "Ann");
    EXPECT_EQ(scenario.wavelogColumn(a, "name"), "Annie");
    // Counted on every run until the two agree, then linked.
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 1, 0, 0));
    // Once the logbook matches the server, the next run links a and counts nothing as differing.
    scenario.editRumlog(a, "name", "Annie");
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 1));
    scenario.expectBaselined(a, "K1AAA");
    scenario.expectBaselined(b, "K1BBB");
}

TEST(ReconciliationGuard, APlainBootstrapLeavesNoPairThatDiffers) {
    // Wavelog contacts with every supported field, copied into the stand-in
    // by the bootstrap, then reconciled for the first time.
    ModelHarness harness;
    auto events = std::make_shared<RecordingEventChannel>();
    harness.events = events;
    // Six server contacts whose values vary with i: i = 3 gives call "K3BOOT" at "2024-03-05
    // 13:23:13", band "40m" and freq "7150000" (odd i), mode "FT8" (i divisible by 3) and tx_pwr
    // "100".
    for (int i = 0; i < 6; ++i) {
        tolvan::testing::FakeWavelogServer::Contact contact;
        contact.stationID = harness.stationID;
        const std::string d = std::to_string(i);
        const std::string datetime = "2024-03-05 1" + d + ":2" + d + ":1" + d;
        contact.columns = {{"call", "K" + std::to_string(i) + "BOOT"},
                           {"band", i % 2 ? "40m" : "20m"},
                           {"mode", i % 3 ? "SSB" : "FT8"},
                           {"qso_date", datetime},
                           {"freq", i % 2 ? "7150000" : "14074000"},
                           {"band_rx", "20m"},
                           {"rst_sent", "59"},
                           {"rst_rcvd", "57"},
                           {"gridsquare", "FN42ab"},
                           {"name", "J\xC3\xBCrgen " + std::to_string(i)},
                           {"comment", "tnx fer QSO"},
                           {"qth", "Boston"},
                           {"state", "MA"},
                           {"cnty", "MA,Suffolk"},
                           {"iota", "NA-046"},
                           {"qsl_via", "W1AW"},
                           {"tx_pwr", i % 2 ? "100" : "12.5"},
                           {"cqz", "5"},
                           {"ituz", "8"}};
        // Only the first contact carries the satellite fields, so contacts with and without them
        // are both checked.
        if (i == 0) {
            contact.columns["sat_name"] = "AO-91";
            contact.columns["sat_mode"] = "U/V";
        }
        harness.server.addContact(contact);
    }
    harness.startStandIn();
    harness.storeSettings(harness.configuredSettings());
    harness.storeToken();
    harness.model = std::make_unique<TolvanAppModel>(harness.services());
    ASSERT_TRUE(harness.model->waitUntilLoaded(60s));
    ASSERT_TRUE(harness.model->waitUntilIdle(60s));
    ASSERT_TRUE(waitFor([&] { return harness.snapshot().rumlogPeerConnected; }));
    SleepPump pump(harness.clock);
    harness.model->startBootstrap();
    harness.finish();
    // The bootstrap must have copied all six contacts into the logbook before the first run.
    ASSERT_EQ(tolvan::RumlogSQLiteReader(harness.logbook).records().size(), 6u) << harness.snapshot().detail;

    harness.model->syncNow();
    harness.finish();
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(snapshot.status, "Sync complete");
    // All six pairs count once in the last slot and nowhere else, so the bootstrap's copies match
    // their server contacts field for field.
    EXPECT_EQ(countersOf(snapshot.detail), counts(0, 0, 0, 0, 6)) << snapshot.detail;
}

} // namespace
