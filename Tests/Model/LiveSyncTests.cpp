// Live sync after the bootstrap, through Sync Now with the edit peer away,
// over the fake Wavelog server, the stand-in's logbook, the file store and
// the ledger.

#include <fstream>
#include <sstream>

#include "Model/BootstrapSyncFixture.hpp"

using namespace synctest;
using tolvan::TolvanAppModel;

namespace {

// The detail the model shows when an export page fails its checks; the page test below expects it
// for each bad page and then expects the stored state to be untouched.
const std::string invalidResponseText = "Wavelog returned an invalid response.";

// The identity hash of the RUMlog row with this call.
std::string rowHash(const SyncHarness& harness, const std::string& call) {
    // Reads the logbook again on each call, so the hash reflects the file as it is now; the first
    // row with the call wins, and a row without an identity hash yields an empty string.
    for (const auto& record : tolvan::RumlogSQLiteReader(harness.logbook).records()) {
        if (record.value("CALL") == call)
            return record.semanticIdentityHash().value_or("");
    }
    // Marks the test failed but lets it go on with an empty hash, so later expectations still run.
    ADD_FAILURE() << "no row of " << call;
    return {};
}

// An empty map also passes, which is why the callers check the sizes on their own.
bool eachOnce(const std::map<std::string, int>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second == 1; });
}

// A station after its bootstrap: three Wavelog contacts and one RUMlog
// contact of RUMlog's own, known on both sides; pages of two contacts.
class ModelLiveSync : public ::testing::Test {
protected:
    // The seeded Wavelog contacts sit at minutes 1 to 3 and RUMlog's own row at minute 100;
    // clearing the requests after the bootstrap leaves only the cycles' own requests for the
    // expectations.
    void SetUp() override {
        for (int i = 1; i <= 3; ++i)
            seeded.push_back(harness.addWavelog("DL" + std::to_string(i) + "AB", i));
        harness.addRumlog("OE1XYZ", 100);
        harness.startModel();
        harness.bootstrap();
        ASSERT_EQ(model().snapshot().status, "Bootstrap complete");
        harness.server.clearRequests();
    }
    TolvanAppModel& model() { return *harness.model; }
    std::string status() { return model().snapshot().status; }
    std::string detail() { return model().snapshot().detail; }

    // The 2 shows up as per_page "2" in the export requests expected below.
    SyncHarness harness{2};
    // The last seeded id is where the export cursor stands after the bootstrap, so the first live
    // export asks since it.
    std::vector<std::int64_t> seeded;
};

TEST_F(ModelLiveSync, NewContactsGoBothWaysInOneCycle) {
    std::vector<std::int64_t> inbound;
    for (int i = 1; i <= 3; ++i)
        inbound.push_back(harness.addWavelog("W" + std::to_string(i) + "AW", 10 + i));
    harness.addRumlog("K1ABC", 20);
    // The RUMlog cursor is expected to stop on this row after the cycle.
    const std::int64_t lastRow = harness.addRumlog("K2ABC", 21);
    harness.sync();

    EXPECT_EQ(status(), "Contacts synced; edit peer waiting");
    // The first count follows the contacts the export brought and the second the uploads: three W
    // calls in, two K rows out.
    EXPECT_EQ(detail(), syncDetail(3, 2));
    // Two pages, the second after the first one's last contact.
    EXPECT_EQ(harness.exportRequests(),
              (std::vector<std::map<std::string, std::string>>{
                  {{"page", "1"}, {"per_page", "2"}, {"since_id", std::to_string(seeded.back())}},
                  {{"page", "1"}, {"per_page", "2"}, {"since_id", std::to_string(inbound[1])}}}));
    // The rows the inbound import made are not sent back.
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC", "K2ABC"}));
    const auto rumlog = harness.rumlogContacts();
    const auto wavelog = harness.wavelogContacts();
    // 9 = three seeded, RUMlog's own OE1XYZ, three imported W calls and the two K rows.
    EXPECT_EQ(rumlog.size(), 9u);
    EXPECT_TRUE(eachOnce(rumlog));
    EXPECT_TRUE(eachOnce(wavelog));
    // The same contacts on both sides, but RUMlog's own from before the bootstrap.
    auto shared = rumlog;
    shared.erase(contactKey("OE1XYZ", minuteTime(100), "20m", "SSB"));
    EXPECT_EQ(wavelog, shared);
    // 8 = the nine RUMlog contacts less OE1XYZ, which was logged before the bootstrap and never
    // sent.
    EXPECT_EQ(wavelog.size(), 8u);

    auto stored = harness.storedSync();
    // The stored state matches the snapshot, so the file holds the cycle's result and not an older
    // state.
    EXPECT_EQ(stored, *model().snapshot().syncState);
    EXPECT_EQ(stored.lastWavelogID, inbound.back());
    EXPECT_EQ(stored.lastRumlogRowID, lastRow);
    // No inbound fingerprints wait after the cycle, so the import of the three W calls was seen
    // through.
    EXPECT_FALSE(stored.pendingInboundFingerprints);
    EXPECT_EQ(stored.lastRumlogScanAt, harness.clock->now());
    EXPECT_EQ(stored.knownFingerprints.size(), 9u);

    // Steady state: the rows after the cursor are the imported ones, known,
    // and the export brings back the two uploads, known too.
    const std::size_t imports = harness.watch->imports().size();
    // Moving the clock makes the scan-time check after the second cycle prove that a new scan ran.
    harness.clock->advance(std::chrono::seconds(60));
    harness.sync();
    // The export brings back K1ABC and K2ABC, which are known, so nothing is imported or uploaded.
    EXPECT_EQ(detail(), syncDetail(2, 0));
    EXPECT_EQ(harness.watch->imports().size(), imports);
    EXPECT_EQ(harness.uploadedCalls().size(), 2u);
    // The three imported rows took the ids after lastRow; this cycle moves the cursor over them
    // without sending them.
    EXPECT_EQ(harness.storedSync().lastRumlogRowID, lastRow + 3);
    EXPECT_EQ(harness.storedSync().lastRumlogScanAt, harness.clock->now());

    // The hash is read before the model is dropped, and the ledger is read from its files only
    // after the model is gone.
    const std::string hash = rowHash(harness, "K1ABC");
    harness.model.reset();
    auto ledger = harness.storedLedger();
    EXPECT_TRUE(ledger.pendingOperations().empty());
    const auto link = ledger.contactLink(hash);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->semanticIdentityHash, hash);
    // The uploaded row has a link by its identity hash, but the link carries no Wavelog id.
    EXPECT_FALSE(link->wavelogID);
}

// The export brings K5SAME, which matches the RUMlog row by its contact data, so it counts as one
// exported contact and is neither imported nor uploaded, yet its fingerprint becomes known.
TEST_F(ModelLiveSync, AContactLoggedOnBothSidesIsNeitherImportedNorUploaded) {
    harness.addWavelog("K5SAME", 40);
    harness.addRumlog("K5SAME", 40);
    const std::size_t importsBefore = harness.watch->imports().size();
    harness.sync();
    EXPECT_EQ(detail(), syncDetail(1, 0));
    EXPECT_EQ(harness.watch->imports().size(), importsBefore);
    EXPECT_TRUE(harness.uploadedCalls().empty());
    EXPECT_TRUE(harness.storedSync().knownFingerprints.contains(rowHash(harness, "K5SAME")));
}

// Two rows with the same call and minute make one contact, so one upload, while the cursor still
// moves past the second row.
TEST_F(ModelLiveSync, DuplicateRowsUploadOnce) {
    harness.addRumlog("K1ABC", 20);
    const std::int64_t second = harness.addRumlog("K1ABC", 20);
    harness.sync();
    EXPECT_EQ(detail(), syncDetail(0, 1));
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC"}));
    EXPECT_EQ(harness.storedSync().lastRumlogRowID, second);
}

// The model is stopped so the reconciliation file can be rewritten; link 999 holds the K1ABC row
// id, and the restarted model leaves that row out of the upload.
TEST_F(ModelLiveSync, ARowHeldByAReconciliationLinkIsNotUploaded) {
    const std::int64_t held = harness.addRumlog("K1ABC", 20);
    harness.addRumlog("K2ABC", 21);
    harness.model.reset();
    auto reconciliation = tolvan::TolvanFileStore::freshReconciliationState(harness.stationID);
    reconciliation.links.emplace(999, tolvan::ReconciliationLink(999, held, {}, {}));
    tolvan::TolvanFileStore(harness.stateFolder).saveReconciliationState(reconciliation);
    harness.startModel();
    harness.sync();
    EXPECT_EQ(detail(), syncDetail(0, 1));
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K2ABC"}));
}

// Worked case: if the cursor is 6, rows 5 and 6 go and the sequence is set to 4, so K3ABC takes id
// 5, below the cursor; the model must then read the whole logbook instead of the rows after 6.
TEST_F(ModelLiveSync, ALogbookWhoseLargestRowIDFellBelowTheCursorIsReadWhole) {
    harness.addRumlog("K1ABC", 20);
    const std::int64_t cursor = harness.addRumlog("K2ABC", 21);
    harness.sync();
    ASSERT_EQ(harness.storedSync().lastRumlogRowID, cursor);
    // The two newest rows go, and the next row takes an id below the cursor.
    harness.logbookFile->execute("DELETE FROM logbook WHERE id >= " + std::to_string(cursor - 1) +
                                 "; UPDATE sqlite_sequence SET seq = " + std::to_string(cursor - 2) +
                                 " WHERE name = 'logbook';");
    const std::int64_t below = harness.addRumlog("K3ABC", 22);
    ASSERT_LT(below, cursor);
    harness.sync();
    // Only K3ABC is new to Wavelog, and the cursor follows it down to the lower id.
    EXPECT_EQ(detail(), syncDetail(2, 1)); // the export brings back the first two uploads
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC", "K2ABC", "K3ABC"}));
    EXPECT_EQ(harness.storedSync().lastRumlogRowID, below);
}

TEST_F(ModelLiveSync, AContactWavelogNeitherImportsNorSkipsIsSetAsideAndTheRowsAfterItStillGo) {
    harness.addRumlog("K1ABC", 20);
    // The row is still posted; it is the answer, counting neither an import nor a skip, that sets
    // it aside.
    harness.addRumlog("K2ABC", 21, ""); // no band: Wavelog imports nothing and skips nothing
    const std::int64_t last = harness.addRumlog("K3ABC", 22);
    harness.sync();
    EXPECT_EQ(status(), "Contacts synced; edit peer waiting");
    const std::string named = " · Wavelog refused 1 contact; first: K2ABC " + minuteTime(21) +
                              ": Wavelog neither imported nor skipped this contact.";
    // Only the part before the first " · edit" is compared, so whatever follows it in the detail
    // is left unchecked.
    EXPECT_TRUE(detail().starts_with(syncDetail(0, 2, named).substr(0, syncDetail(0, 2, named).find(" · edit"))))
        << detail();
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC", "K2ABC", "K3ABC"}));
    const auto stored = harness.storedSync();
    EXPECT_EQ(stored.lastRumlogRowID, last);
    const std::string hash = rowHash(harness, "K2ABC");
    // A set-aside row stays unknown, yet the cursor has passed it, so it is not posted again.
    EXPECT_FALSE(stored.knownFingerprints.contains(hash));

    // Not sent again: the next cycle goes on with the rows after it, and the
    // reconciliation that follows a good cycle is no longer kept away.
    harness.addRumlog("K4ABC", 23);
    harness.sync();
    // The export brings back K1ABC and K3ABC, the refused K2ABC not among them, and K4ABC is the
    // one upload.
    EXPECT_EQ(detail(), syncDetail(2, 1));
    EXPECT_EQ(harness.uploadedCalls().size(), 4u);
    harness.model.reset();
    auto ledger = harness.storedLedger();
    EXPECT_TRUE(ledger.pendingOperations().empty());
    // The set-aside contact has no link in the ledger.
    EXPECT_FALSE(ledger.contactLink(hash));
}

// A 4xx that is not Wavelog's own refusal of the record says nothing about
// the record: the cycle ends and the row goes again next time.
TEST_F(ModelLiveSync, A4xxThatIsNotWavelogsRefusalOfTheRecordIsRetried) {
    // One reply that Wavelog's client must not take as a refusal of the record, with the detail
    // the model should show for it.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string contentType;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"an HTML page of a proxy", 400, "<html><body>400 Bad Request</body></html>", "text/html",
         "Wavelog rejected the request (HTTP 400, unknown): no message"},
        {"JSON that is no Wavelog error document", 413, R"({"message":"Payload too large"})", "application/json",
         "Wavelog rejected the request (HTTP 413, unknown): no message"},
        {"Wavelog's error document for something else", 400,
         R"({"error":{"code":"bad_request","message":"Try again later."}})", "application/json",
         "Wavelog rejected the request (HTTP 400, bad_request): Try again later."},
    };
    // Each case gets a fresh call and minute, K20ABC at 20 and so on, so the rows of earlier cases
    // are known and not posted again.
    int row = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call = "K" + std::to_string(row) + "ABC";
        harness.addRumlog(call, row++);
        // Cleared per case, so uploadedCalls holds just this case's two posts.
        harness.server.clearRequests();
        // Only the first post is answered with the error; the second sync gets the server's normal
        // reply.
        harness.server.injectReplyFor("POST", c.status, c.body, c.contentType);
        harness.sync();
        EXPECT_EQ(status(), "Action failed");
        EXPECT_EQ(detail(), c.detail);
        EXPECT_FALSE(harness.storedSync().knownFingerprints.contains(rowHash(harness, call)));
        harness.sync();
        EXPECT_EQ(status(), "Contacts synced; edit peer waiting");
        EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{call, call}));
        // row was already raised when the row was added, so row - 1 is this case's minute.
        EXPECT_EQ(harness.wavelogContacts().count(contactKey(call, minuteTime(row - 1), "20m", "SSB")), 1u);
    }
    harness.model.reset();
    EXPECT_TRUE(harness.storedLedger().pendingOperations().empty());
}

TEST_F(ModelLiveSync, OneRefusedContactIsSetAsideAndTheRowsAfterItStillGo) {
    harness.addRumlog("K1ABC", 20);
    // The '#' in the call is what Wavelog refuses, with the message checked below.
    harness.addRumlog("K2A#C", 21);
    const std::int64_t last = harness.addRumlog("K3ABC", 22);
    harness.sync();
    const std::string message = "The call K2A#C contains characters that are not allowed.";
    EXPECT_EQ(status(), "Contacts synced; edit peer waiting");
    EXPECT_EQ(
        detail(),
        syncDetail(0, 2, " · Wavelog refused 1 contact; first: K2A#C " + minuteTime(21) + ": " + message));
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC", "K2A#C", "K3ABC"}));
    EXPECT_EQ(harness.wavelogContacts().count(contactKey("K3ABC", minuteTime(22), "20m", "SSB")), 1u);
    const auto stored = harness.storedSync();
    EXPECT_EQ(stored.lastRumlogRowID, last);
    const std::string refused = rowHash(harness, "K2A#C");
    EXPECT_FALSE(stored.knownFingerprints.contains(refused));

    // The cursor moved past it: later cycles do not stop there again.
    const std::int64_t newer = harness.addRumlog("K4ABC", 23);
    harness.sync();
    // The export brings back K1ABC and K3ABC; K4ABC is the one upload.
    EXPECT_EQ(detail(), syncDetail(2, 1)); // the export brings back the two uploads
    EXPECT_EQ(harness.uploadedCalls().back(), "K4ABC");
    EXPECT_EQ(harness.uploadedCalls().size(), 4u);
    EXPECT_EQ(harness.storedSync().lastRumlogRowID, newer);

    harness.model.reset();
    auto ledger = harness.storedLedger();
    EXPECT_TRUE(ledger.pendingOperations().empty());
    EXPECT_FALSE(ledger.contactLink(refused));
    // A dead letter: the next upload of the contact is held under a new entry.
    tolvan::PendingOperation again;
    again.id = tolvan::Uuid::random();
    again.rumlogID = refused;
    again.payloadHash = refused;
    EXPECT_EQ(ledger.enqueue(again), again.id);
    // Wavelog's message is kept with it.
    std::string text;
    // The message may sit in the ledger file or in its journal, so both are read together.
    for (const auto& path : {ledger.fileURL(), ledger.journalURL()}) {
        std::ifstream in(path);
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find(message), std::string::npos);
}

// One action at a time: a Sync Now (or a second click) while a cycle runs
// starts no second cycle beside it.
TEST_F(ModelLiveSync, ASyncNowWhileACycleRunsDoesNothing) {
    harness.addRumlog("K1ABC", 20);
    // The stalled reply keeps the first cycle running while the later Sync Now calls arrive.
    harness.server.injectStallFor("POST", 500ms);
    model().syncNow();
    // Waits until the upload has reached the server, so the first cycle is surely under way.
    ASSERT_TRUE(waitFor([&] { return !harness.uploadedCalls().empty(); }));
    model().syncNow();
    model().syncNow();
    harness.finish();
    EXPECT_EQ(status(), "Contacts synced; edit peer waiting");
    EXPECT_EQ(detail(), syncDetail(0, 1));
    // One post in all proves that neither extra Sync Now started a cycle.
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC"}));
}

// Four bad pages: lastfetchedid null, lastfetchedid equal to the cursor, a later id with empty
// ADIF, and a later id with text holding no record, all while the meta counts one contact.
TEST_F(ModelLiveSync, APageWithoutALaterSinceIDOrShortOfItsCountEndsTheCycleBeforeItsImport) {
    harness.addRumlog("K1ABC", 20);
    const std::size_t importsBefore = harness.watch->imports().size();
    const auto before = harness.storedSync();
    const std::string adif = "<CALL:5>ZZ9ZZ<QSO_DATE:8>20240301<TIME_ON:6>120000<BAND:3>20m<MODE:3>SSB<EOR>";
    const std::string later = std::to_string(seeded.back() + 100);
    for (const auto& [lastFetched, text] : std::vector<std::pair<std::string, std::string>>{
             {"null", adif}, {std::to_string(seeded.back()), adif}, {later, ""}, {later, "no records here"}}) {
        SCOPED_TRACE(lastFetched + " " + text);
        harness.server.injectReply(200, R"({"data":{"exported":1,"lastfetchedid":)" + lastFetched +
                                            R"(,"adif":")" + text +
                                            R"("},"meta":{"page":1,"per_page":2,"count":1,"total":1,)"
                                            R"("total_pages":1,"has_more":true}})");
        harness.sync();
        EXPECT_EQ(status(), "Action failed");
        EXPECT_EQ(detail(), invalidResponseText);
        EXPECT_EQ(harness.watch->imports().size(), importsBefore);
        // Nothing of the bad page is kept: the cursors and fingerprints are as before the cycle.
        EXPECT_EQ(harness.storedSync(), before);
        // The cycle ends at the export, before any RUMlog row is posted.
        EXPECT_TRUE(harness.uploadedCalls().empty());
    }
    // With no reply injected the next cycle runs normally and posts K1ABC.
    harness.sync();
    EXPECT_EQ(detail(), syncDetail(0, 1));
}

TEST(ModelLiveSyncAlone, TheFirstCycleReadsTheRecoveryWindowForRowsLoggedDuringTheBootstrap) {
    SyncHarness harness;
    // Writes rows R1AB to R1050AB, one minute apart, straight into the logbook, so they take ids 1
    // to 1050 before the bootstrap.
    harness.logbookFile->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1050) "
        "INSERT INTO logbook (datetime, callsign, band, mode) "
        "SELECT strftime('%Y-%m-%d %H:%M:%S', '2023-01-01 00:00:00', '+' || i || ' minutes'), "
        "'R' || i || 'AB', '20m', 'SSB' FROM n;");
    harness.addWavelog("DL1AB", 1);
    // Logged in RUMlog while the bootstrap imports its page.
    harness.watch->setBeforeImport([&](int) { harness.addRumlog("K9LATE", 50); });
    auto& model = harness.startModel();
    harness.bootstrap();
    harness.watch->setBeforeImport(nullptr);
    ASSERT_EQ(model.snapshot().status, "Bootstrap complete");
    // The oldest row made unknown again: it lies before the window and stays unread.
    auto state = harness.storedSync();
    // The erase returning 1 proves R1AB was known; its staying unsent shows the first cycle reads
    // only a window of recent rows.
    ASSERT_EQ(state.knownFingerprints.erase(rowHash(harness, "R1AB")), 1u);
    harness.storeSync(state);

    harness.sync();
    EXPECT_EQ(model.snapshot().detail, syncDetail(0, 1));
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K9LATE"}));
    // 1052 is the DL1AB row imported by the bootstrap, the largest id in the logbook.
    EXPECT_EQ(harness.storedSync().lastRumlogRowID, 1052);
}

TEST(ModelLiveSyncAlone, AnUploadWavelogSkipsCountsAsConfirmed) {
    SyncHarness harness;
    // Wavelog will hold this contact under an id before the export cursor,
    // so that no export brings it to RUMlog.
    const std::int64_t earlyID = harness.addWavelog("W9SKP", 30);
    // Removed again so that the bootstrap sees only DL1AB, whose later id becomes the export
    // cursor.
    harness.server.removeContact(earlyID);
    harness.addWavelog("DL1AB", 1);
    auto& model = harness.startModel();
    harness.bootstrap();
    tolvan::testing::FakeWavelogServer::Contact early;
    early.id = earlyID;
    early.stationID = harness.stationID;
    early.columns = {{"call", "W9SKP"}, {"band", "20m"}, {"mode", "SSB"}, {"qso_date", minuteTime(30)}};
    // Put back under its early id, behind the cursor, so no export returns it.
    harness.server.addContact(early);
    harness.addRumlog("W9SKP", 30);

    harness.sync();
    EXPECT_EQ(model.snapshot().detail, syncDetail(0, 1));
    EXPECT_EQ(harness.wavelogContacts().count(contactKey("W9SKP", minuteTime(30), "20m", "SSB")), 1u);
    // Two contacts, DL1AB and W9SKP: Wavelog skipped the upload instead of adding a second W9SKP.
    EXPECT_EQ(harness.wavelogContacts().size(), 2u);
    const std::string hash = rowHash(harness, "W9SKP");
    EXPECT_TRUE(harness.storedSync().knownFingerprints.contains(hash));
    harness.sync();
    // The second cycle posts nothing, since the skipped upload was taken as delivered.
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"W9SKP"}));
    harness.model.reset();
    EXPECT_TRUE(harness.storedLedger().contactLink(hash));
}

// The ledger is shared by the stations: a contact delivered to one of them
// is still sent to another.
TEST(ModelLiveSyncAlone, AContactUploadedForAnotherStationIsStillSentToThisOne) {
    SyncHarness harness;
    const std::int64_t second = harness.addPortableStation();
    auto& model = harness.startModel();
    harness.bootstrap();
    // The connection is saved before the station changes, then a second bootstrap runs for the new
    // station.
    model.saveAndConnect();
    harness.finish();
    model.chooseStation(second);
    harness.finish();
    harness.bootstrap();
    ASSERT_EQ(model.snapshot().status, "Bootstrap complete");

    harness.addRumlog("K1ABC", 20);
    harness.sync();
    // K1ABC goes to the second station first.
    EXPECT_EQ(model.snapshot().detail, syncDetail(0, 1));
    model.chooseStation(harness.stationID);
    harness.finish();
    harness.sync();
    EXPECT_EQ(model.snapshot().detail, syncDetail(0, 1));
    // Back on the first station, K1ABC is posted once more, since the ledger entry from the other
    // station does not count here.
    EXPECT_EQ(harness.uploadedCalls(), (std::vector<std::string>{"K1ABC", "K1ABC"}));
    EXPECT_EQ(harness.wavelogContacts().size(), 1u);
    // Each station ends with its own single copy.
    EXPECT_EQ(harness.server.contacts(second).size(), 1u);
    harness.model.reset();
    EXPECT_TRUE(harness.storedLedger().pendingOperations().empty());
}

TEST(ModelLiveSyncAlone, LiveSyncWaitsForTheBootstrap) {
    SyncHarness harness;
    harness.addRumlog("K1ABC", 20);
    auto& model = harness.startModel();
    // Without a bootstrap the model refuses live sync before it sends any request.
    EXPECT_FALSE(model.canLiveSync());
    harness.sync();
    EXPECT_EQ(model.snapshot().status, "Action failed");
    EXPECT_EQ(model.snapshot().detail, "Complete the initial bootstrap before enabling two-way live sync.");
    EXPECT_TRUE(harness.server.requests().empty());
}

} // namespace
