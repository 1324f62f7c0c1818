/*
 * Tests the file store, which keeps the settings and each station's bootstrap, sync and
 * reconciliation state as JSON documents in one folder. Each fixture test builds a store on a
 * nested temporary folder with a fixed clock, so fresh states carry a known time. The tests cover
 * defaults when documents are absent and taking over the older single-station documents only for
 * their own station. They also cover error texts that name the document and key, file names built
 * from the station, and the written form of each document. The remaining checks are saves through
 * a temporary file and rename, removal of leftover temporaries, refusal of special or oversized
 * files, and the default folder taken from the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/ReconciliationDocumentReader.hpp"
#include "State/TolvanFileStore.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using testing::fileNames;
using testing::TemporaryFolder;
using testing::writeFile;

// now() always returns the given time, the monotonic time is the epoch and sleep returns at once,
// so nothing the store does can depend on real time passing.
class FixedClock : public Clock {
public:
    explicit FixedClock(TimePoint time) : time_(time) {}
    TimePoint now() const override { return time_; }
    std::chrono::steady_clock::time_point monotonicNow() const override { return {}; }
    void sleep(std::chrono::nanoseconds, std::stop_token) const override {}

private:
    TimePoint time_;
};

// Parsed once and dereferenced without a check; every fresh bootstrap state in these tests is
// stamped with this time.
const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

class TolvanFileStoreTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Two levels below the temporary folder, so building the store must create the missing
    // parents; the first test checks the folder exists.
    std::filesystem::path directory = folder.path() / "nested" / "Rumlog-Wavelog-Tolvan";
    TolvanFileStore store{directory, std::make_shared<FixedClock>(someTime)};
};

// Loading from an empty folder returns defaults and fresh states without writing anything: the
// folder is still empty afterwards.
TEST_F(TolvanFileStoreTest, EmptyFolderGivesDefaultsAndFreshStatesAndStaysEmpty) {
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(store.loadSettings(), TolvanSettings{});
    EXPECT_EQ(store.loadBootstrapState(8), BootstrapState::fresh(8, someTime));
    EXPECT_EQ(store.loadContinuousSyncState(8), ContinuousSyncState::fresh(8));
    EXPECT_EQ(store.ledgerURL(), directory / "ledger.json");
    EXPECT_TRUE(fileNames(directory).empty());
}

// bootstrap.json and sync.json are the older shared documents, both holding station 5. Station 6
// gets fresh states, and no station-6 files appear. Station 5 gets the older bootstrap document
// copied byte for byte into its own file with mode 0600, while the older file is left in place.
TEST_F(TolvanFileStoreTest, OlderDocumentIsCopiedOnlyForItsOwnStation) {
    const std::string older = R"({ "stationID": 5, "nextPage": 4, "importedCount": 1500, "totalCount": 9000,
        "completed": false, "updatedAt": "2023-11-02T10:00:00Z" })";
    writeFile(store.bootstrapURL(), older);
    writeFile(store.syncURL(), R"({"stationID": 5, "knownFingerprints": ["abc"]})");

    EXPECT_EQ(store.loadBootstrapState(6), BootstrapState::fresh(6, someTime));
    EXPECT_EQ(store.loadContinuousSyncState(6), ContinuousSyncState::fresh(6));
    EXPECT_EQ(fileNames(directory), (std::set<std::string>{"bootstrap.json", "sync.json"}));

    const BootstrapState loaded = store.loadBootstrapState(5);
    EXPECT_EQ(loaded.nextPage, 4);
    EXPECT_EQ(files::readAll(directory / "bootstrap-station-5.json"), older);
    EXPECT_EQ(files::readAll(store.bootstrapURL()), older);
    EXPECT_EQ(testing::permissions(directory / "bootstrap-station-5.json"), 0600u);

    // From now on the station's own document is the one read.
    BootstrapState advanced = loaded;
    advanced.nextPage = 5;
    store.saveBootstrapState(advanced);
    EXPECT_EQ(store.loadBootstrapState(5), advanced);
    // No sync document of station 5's own exists, so its sync state still comes from the older
    // sync.json.
    EXPECT_EQ(store.loadContinuousSyncState(5).knownFingerprints, SortedStringSet{"abc"});
}

// The older bootstrap.json is valid, but station 5's own document has a string nextPage; the own
// document is read, so the load fails. The settings document holds only wavelogBaseURL, and
// sync.json is not JSON at all.
TEST_F(TolvanFileStoreTest, BrokenDocumentsFailNamingDocumentAndKey) {
    writeFile(store.bootstrapURL(), R"({"stationID": 5, "nextPage": 4, "importedCount": 0, "totalCount": 0,
        "completed": false, "updatedAt": "2023-11-02T10:00:00Z"})");
    // A broken station document is an error even though an older one exists.
    writeFile(directory / "bootstrap-station-5.json", R"({"stationID": 5, "nextPage": "4"})");
    writeFile(store.settingsURL(), R"({"wavelogBaseURL": ""})");
    // An older document that does not decode fails whichever station asks.
    writeFile(store.syncURL(), "{not json");

    // Returns an empty string when nothing is thrown, so the find checks below then fail instead
    // of passing silently.
    auto errorOf = [](const std::function<void()>& body) -> std::string {
        try {
            body();
        } catch (const json::DecodingError& error) {
            return error.what();
        }
        return "";
    };
    // The error must name the station's own file and the bad key, not the older document that was
    // not read.
    const std::string bootstrapError = errorOf([&] { store.loadBootstrapState(5); });
    EXPECT_NE(bootstrapError.find("bootstrap-station-5.json"), std::string::npos) << bootstrapError;
    EXPECT_NE(bootstrapError.find("nextPage"), std::string::npos) << bootstrapError;
    const std::string settingsError = errorOf([&] { store.loadSettings(); });
    EXPECT_NE(settingsError.find("settings.json"), std::string::npos) << settingsError;
    // Among the required keys missing from the settings document, the error is expected to name
    // stationID.
    EXPECT_NE(settingsError.find("stationID"), std::string::npos) << settingsError;
    // Station 77 has no document of its own, so the older sync.json is parsed; it fails before its
    // station can be known, and the error names sync.json.
    EXPECT_NE(errorOf([&] { store.loadContinuousSyncState(77); }).find("sync.json"), std::string::npos);
}

// Files are named by the station number in decimal, so 0 is allowed and -3 gives a double hyphen,
// as in bootstrap-station--3.json.
TEST_F(TolvanFileStoreTest, SavesNameDocumentsByTheValuesStation) {
    for (std::int64_t station : {0, -3, 12}) {
        BootstrapState state = BootstrapState::fresh(station, someTime);
        store.saveBootstrapState(state);
        store.saveContinuousSyncState(ContinuousSyncState::fresh(station));
    }
    EXPECT_EQ(fileNames(directory),
              (std::set<std::string>{"bootstrap-station-0.json", "bootstrap-station--3.json",
                                     "bootstrap-station-12.json", "sync-station-0.json",
                                     "sync-station--3.json", "sync-station-12.json"}));

    // The station inside the document is not compared with the one asked for.
    std::filesystem::copy_file(directory / "sync-station-12.json", directory / "sync-station-13.json");
    // The file name alone chooses the document: a copy of station 12's state loaded as station 13
    // keeps stationID 12.
    EXPECT_EQ(store.loadContinuousSyncState(13).stationID, 12);
}

// Settings are written exactly as json::writePretty of toJSON: keys sorted, so automaticSync comes
// before wavelogBaseURL, with two-space indents and " : " separators, mode 0600. They load back
// equal.
TEST_F(TolvanFileStoreTest, DocumentsArePrettySortedOwnerOnlyAndWholeSeconds) {
    TolvanSettings settings;
    settings.wavelogBaseURL = "https://log.example.org/";
    settings.rumlogLogbookPath = "/home/op/main.rlog";
    store.saveSettings(settings);
    const std::string text = files::readAll(store.settingsURL());
    EXPECT_EQ(text, json::writePretty(settings.toJSON()));
    EXPECT_LT(text.find("\"automaticSync\""), text.find("\"wavelogBaseURL\""));
    EXPECT_NE(text.find("\n  \"stationID\" : 0"), std::string::npos) << text;
    EXPECT_EQ(testing::permissions(store.settingsURL()), 0600u);
    EXPECT_EQ(store.loadSettings(), settings);

    ContinuousSyncState sync = ContinuousSyncState::fresh(2);
    // 999 ms past someTime loads back as someTime, so saved dates drop their fraction rather than
    // rounding up.
    sync.lastSuccessAt = someTime + std::chrono::milliseconds(999);
    store.saveContinuousSyncState(sync);
    EXPECT_EQ(store.loadContinuousSyncState(2).lastSuccessAt, someTime);
}

// With no document, the fresh reconciliation state is returned; its localSnapshotVersion is 4.
TEST_F(TolvanFileStoreTest, ReconciliationDocumentIsCompactAndTakesOverTheOlderOne) {
    EXPECT_EQ(store.loadReconciliationState(3), TolvanFileStore::freshReconciliationState(3));
    EXPECT_EQ(store.loadReconciliationState(3).localSnapshotVersion, 4);

    QSOEditableSnapshot local;
    local.call = "N0CALL";
    local.qsoDate = "20240105";
    local.timeOn = "093015";
    local.band = "20m";
    local.mode = "FT8";
    // The note contains a newline, which must be escaped, since the saved document is checked to
    // be a single line.
    local.note = "line one\nline two";
    ReconciliationState state = TolvanFileStore::freshReconciliationState(3);
    state.lastRunAt = someTime;
    state.links.emplace(1234, ReconciliationLink(1234, 88, local, local));
    store.saveReconciliationState(state);

    const std::string text = files::readAll(directory / "reconciliation-station-3.json");
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(testing::permissions(directory / "reconciliation-station-3.json"), 0600u);
    EXPECT_EQ(store.loadReconciliationState(3), state);

    // The summary read from the file must equal the summary computed from the whole state.
    EXPECT_EQ(store.loadReconciliationSummary(3), ReconciliationSummary::of(state));

    // An older single-station document of station 3 serves station 3 only,
    // and the summary takes it over as the whole load does.
    std::filesystem::rename(directory / "reconciliation-station-3.json", store.reconciliationURL());
    // Station 4 gets fresh values from both the summary and the full load, as the older document
    // belongs to station 3.
    EXPECT_EQ(store.loadReconciliationSummary(4), ReconciliationSummary::of(TolvanFileStore::freshReconciliationState(4)));
    EXPECT_EQ(store.loadReconciliationState(4), TolvanFileStore::freshReconciliationState(4));
    // Loading only the summary for station 3 already copies the older document into
    // reconciliation-station-3.json, unchanged.
    EXPECT_EQ(store.loadReconciliationSummary(3), ReconciliationSummary::of(state));
    EXPECT_EQ(files::readAll(directory / "reconciliation-station-3.json"), text);
    EXPECT_EQ(store.loadReconciliationState(3), state);

    // A broken document fails both loads alike, naming the document.
    writeFile(directory / "reconciliation-station-5.json", R"({"stationID": 5, "links": {"abc": {}}})");
    // These stay empty if a load does not throw; two empty strings would compare equal, but the
    // document-name check then fails.
    std::string wholeError;
    std::string summaryError;
    try {
        store.loadReconciliationState(5);
    } catch (const json::DecodingError& error) {
        wholeError = error.what();
    }
    try {
        store.loadReconciliationSummary(5);
    } catch (const json::DecodingError& error) {
        summaryError = error.what();
    }
    EXPECT_NE(wholeError.find("reconciliation-station-5.json"), std::string::npos) << wholeError;
    EXPECT_EQ(summaryError, wholeError);
}

// The hook runs after the temporary file is written and before the rename, and throws to simulate
// a crash. The old settings.json must be untouched, and the temporary must be gone, since only
// settings.json is left in the folder.
TEST_F(TolvanFileStoreTest, InterruptedSaveLeavesTheOldDocumentWhole) {
    TolvanSettings first;
    first.stationName = "First";
    store.saveSettings(first);
    const std::string before = files::readAll(store.settingsURL());

    TolvanSettings second = first;
    second.stationName = "Second";
    {
        // The hook lasts only for this block, so the later save runs normally and replaces the
        // document.
        files::ScopedBeforeRenameHook crash([](const std::filesystem::path& temporary) {
            // The new document is complete on disk before it replaces the old one.
            EXPECT_NE(files::readAll(temporary).find("Second"), std::string::npos);
            throw std::runtime_error("crash before rename");
        });
        EXPECT_THROW(store.saveSettings(second), std::runtime_error);
    }
    EXPECT_EQ(files::readAll(store.settingsURL()), before);
    EXPECT_EQ(fileNames(directory), std::set<std::string>{"settings.json"});
    store.saveSettings(second);
    EXPECT_EQ(store.loadSettings(), second);
}

TEST(TolvanFileStoreFolder, CreationRemovesTheLeftoverTemporariesOfItsDocumentsOnly) {
    TemporaryFolder folder;
    const std::set<std::string> leftovers = {
        ".settings.json.tmp-0123456789ab",
        ".bootstrap-station-5.json.tmp-00000000abcd",
        ".sync-station-0.json.tmp-ffffffffffff",
        ".reconciliation-station--3.json.tmp-a1b2c3d4e5f6",
    };
    const std::set<std::string> others = {
        "settings.json",
        ".ledger.json.tmp-0123456789ab",    // the ledger's own
        ".bootstrap.json.tmp-0123456789ab", // the older document is never written
        ".sync-station-x.json.tmp-0123456789ab",
        ".sync-station-.json.tmp-0123456789ab",
        ".notes.txt.tmp-0123456789ab",
    };
    for (const auto& name : leftovers)
        writeFile(folder.path() / name, R"({"stationName": "a whole copy"})");
    for (const auto& name : others)
        writeFile(folder.path() / name, "{}");
    // Built without a clock; creation alone does the cleanup.
    const TolvanFileStore store{folder.path()};
    EXPECT_EQ(fileNames(folder.path()), others);
}

// A FIFO at the settings path, a symlink to /dev/zero and an oversized file must each fail with a
// files::FileError before reading, rather than blocking or reading without end.
TEST_F(TolvanFileStoreTest, DocumentsThatAreNotRegularFilesOrTooLargeFailAtOnce) {
    const testing::FifoTrap trap(store.settingsURL());
    std::filesystem::create_symlink("/dev/zero", directory / "bootstrap-station-2.json");
    testing::writeOversizedFile(directory / "sync-station-3.json");
    // Only files::FileError is caught, so a decoding error would escape and fail the test.
    auto failureOf = [](auto load) -> std::string {
        try {
            load();
        } catch (const files::FileError& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_NE(failureOf([&] { store.loadSettings(); }).find("it is not a regular file"), std::string::npos);
    EXPECT_NE(failureOf([&] { store.loadBootstrapState(2); }).find("it is not a regular file"),
              std::string::npos);
    EXPECT_NE(failureOf([&] { store.loadContinuousSyncState(3); }).find("it is larger than 1 GiB"),
              std::string::npos);
}

// The later member replaces the earlier one whole: the sets are not merged, giving {"c"}, and a
// later null clears lastWavelogID back to absent.
TEST_F(TolvanFileStoreTest, RepeatedKeyTakesTheLaterMemberWhole) {
    writeFile(directory / "sync-station-5.json", R"({"stationID": 5, "knownFingerprints": ["a", "b"],
        "lastWavelogID": 3, "knownFingerprints": ["c"], "lastWavelogID": null})");
    const ContinuousSyncState state = store.loadContinuousSyncState(5);
    EXPECT_EQ(state.knownFingerprints, SortedStringSet{"c"});
    EXPECT_EQ(state.lastWavelogID, std::nullopt);
}

// An absolute XDG_DATA_HOME is used directly; a relative one is ignored, and the folder falls back
// to HOME/.local/share. The app folder name is appended in both cases.
TEST(TolvanFileStoreFolder, DefaultsToTheUsersDataFolder) {
    TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    EXPECT_EQ(TolvanFileStore().directoryURL(), folder.path() / "Rumlog-Wavelog-Tolvan");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::setenv("HOME", folder.path().c_str(), 1);
    EXPECT_EQ(TolvanFileStore::defaultDirectory(), folder.path() / ".local/share/Rumlog-Wavelog-Tolvan");

    // A folder that cannot be made fails the creation.
    writeFile(folder.path() / "plain-file", "x");
    // A folder below a plain file cannot be created, so the constructor throws files::FileError.
    EXPECT_THROW(TolvanFileStore(folder.path() / "plain-file" / "store"), files::FileError);
}

} // namespace
} // namespace tolvan
