// One agent per state folder: a second model over a folder that another
// holds loads nothing, runs nothing and leaves every file as it was.

#include <map>

#include "Model/ModelTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/InstanceLock.hpp"

using namespace modeltest;
using tolvan::TolvanAppModel;

namespace {

struct FileState {
    std::string bytes;
    std::filesystem::file_time_type modified;
    bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> folderState(const std::filesystem::path& folder) {
    std::map<std::string, FileState> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = {tolvan::files::readAll(entry.path()), entry.last_write_time()};
    return files;
}

TEST(ModelStateFolderLock, ASecondModelLoadsNothingRunsNothingAndTouchesNoFile) {
    ModelHarness harness;
    harness.storeSettings(harness.configuredSettings());
    harness.storeToken();
    harness.storeBootstrap(42);
    harness.startModel();
    // What a write of the first agent that is under way looks like: the file
    // store removes such leftovers when it opens.
    std::ofstream(harness.stateFolder / ".settings.json.tmp-0123456789ab") << "{";
    const auto before = folderState(harness.stateFolder);

    TolvanAppModel second(harness.services());
    ASSERT_TRUE(second.waitUntilLoaded(60s));
    auto snapshot = second.snapshot();
    EXPECT_EQ(snapshot.status, "Another Drelmo-xTolvan is using this state folder.");
    EXPECT_EQ(snapshot.detail, harness.stateFolder.string());
    EXPECT_TRUE(snapshot.stateFolderInUse);
    EXPECT_EQ(snapshot.settings, tolvan::TolvanSettings());
    EXPECT_EQ(snapshot.token, "");
    EXPECT_EQ(snapshot.bootstrap.importedCount, 0);
    const auto internals = second.internals();
    EXPECT_FALSE(internals.hasFileStore);
    EXPECT_FALSE(internals.hasLedger);
    EXPECT_FALSE(internals.hasPeerTolvan);

    // Every control: none starts an action or saves anything.
    second.setToken(harness.token);
    second.setWavelogBaseURL(harness.server.baseURL());
    second.setRumlogLogbookPath(harness.logbook.string());
    EXPECT_FALSE(second.canConnect());
    second.saveAndConnect();
    second.testRumlog();
    second.startBootstrap();
    second.syncNow();
    second.setAutomaticSync(true);
    second.setPollInterval(300);
    second.chooseStation(0);
    ASSERT_TRUE(second.waitUntilIdle(60s));
    snapshot = second.snapshot();
    EXPECT_EQ(snapshot.status, "Another Drelmo-xTolvan is using this state folder.");
    EXPECT_FALSE(snapshot.isBusy);
    EXPECT_FALSE(second.internals().automaticTaskRunning);
    EXPECT_EQ(folderState(harness.stateFolder), before);

    // The lock goes with the model that held it.
    harness.model.reset();
    TolvanAppModel third(harness.services());
    ASSERT_TRUE(third.waitUntilLoaded(60s));
    EXPECT_EQ(third.snapshot().status, "Ready to test connections.");
    EXPECT_EQ(third.snapshot().bootstrap.importedCount, 42);
}

TEST(InstanceLock, OneHolderAtATimeAcrossOpenFiles) {
    tolvan::testsupport::ScratchFolder scratch("tolvan-lock");
    const auto path = scratch.path() / "a.lock";
    auto first = tolvan::InstanceLock::tryAcquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(tolvan::InstanceLock::tryAcquire(path).has_value());
    // Moving keeps the lock held; dropping it frees the file.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(tolvan::InstanceLock::tryAcquire(path).has_value());
    { [[maybe_unused]] auto gone = std::move(moved); }
    EXPECT_TRUE(tolvan::InstanceLock::tryAcquire(path).has_value());
    EXPECT_THROW(tolvan::InstanceLock::tryAcquire(scratch.path() / "missing" / "a.lock"), tolvan::files::FileError);
}

} // namespace
