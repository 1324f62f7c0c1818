// The RUMlog readback after a replacement: the file readback with its 20
// attempts 0.25 s apart on the model's clock, and the export readback.

#include <future>

#include "Model/ReconciliationScenario.hpp"
#include "Platform/Clock.hpp"
#include "Rumlog/RumlogPeerTolvan.hpp"

using namespace recontest;
using tolvan::ADIFRecord;
using tolvan::QSOEditableSnapshot;

namespace {

// RUMlogNG's export, answered from a text the test sets.
class ExportDouble final : public tolvan::RumlogEventChannel {
public:
    // The double reports RUMlog as installed with one running instance, and it ignores imports.
    bool isInstalled(const std::string&) const override { return true; }
    int runningInstanceCount(const std::string&) const override { return 1; }
    void importADIF(const std::string&, const std::string&, Seconds) const override {}
    // Each export records its identifier, its start time and its timeout in seconds, then returns
    // the text set by the test. The lock matters because the readback calls it from its own
    // thread.
    std::string exportADIF(const std::string& identifier, const std::string& since, Seconds timeout) const override {
        std::lock_guard guard(mutex_);
        calls.push_back(identifier + " " + since + " " + std::to_string(timeout.count()));
        return text;
    }
    std::string text;
    // Mutable so the const export can append, and read by the test only after the call has ended.
    mutable std::vector<std::string> calls;

private:
    mutable std::mutex mutex_;
};

// The body of a one-record document, without its header.
std::string body(const ADIFRecord& record) {
    const std::string document = record.adifDocument();
    return document.substr(document.find("<EOH>") + 5);
}

class Readback : public ::testing::Test {
protected:
    void SetUp() override {
        // The double must be in place before the model starts, so the model uses it for exports.
        harness.events = events;
        harness.storeSettings(harness.configuredSettings());
        merged = harness.insertRow({{"datetime", std::string("2024-03-05 14:30:00")},
                                    {"callsign", std::string("K1ABC")},
                                    {"band", std::string("20m")},
                                    {"mode", std::string("SSB")},
                                    {"name", std::string("Merged")}});
        other = harness.insertRow(logbookRow("K2XYZ", "2024-03-05 15:00:00"));
        // The expected snapshot is taken from the merged row before any test changes that row.
        expected = *QSOEditableSnapshot::fromADIF(*tolvan::RumlogSQLiteReader(harness.logbook).record(merged));
        harness.startModel();
        // The peer link's advertisement timer sleeps on the same clock.
        ASSERT_TRUE(harness.clock->waitForSleepingFor(tolvan::RumlogPeerTolvan::advertisementInterval, 1));
    }

    std::future<ADIFRecord> verify(std::optional<std::int64_t> rowID, std::int64_t count,
                                   std::stop_token stop = {}) {
        // Taken before the call starts: a first sleep that begins before
        // pass() looks must still count as new.
        sleptBeforeCall = harness.clock->totalSlept();
        // A real thread, so the test can advance the fake clock while the readback sleeps on it.
        return std::async(std::launch::async, [this, rowID, count, stop] {
            return tolvan::ReconciliationTestAccess::verify(*harness.model, expected, rowID, count, "org.test.RUMlog",
                                                            stop);
        });
    }

    // Lets the call's sleeps of `length` pass one at a time until it ends,
    // `before` running ahead of each; the number of sleeps.
    int pass(std::future<ADIFRecord>& call, std::chrono::milliseconds length,
             const std::function<void(int)>& before = {}) {
        int passed = 0;
        auto seen = sleptBeforeCall;
        // A real-time limit of 60 s, so a readback that never ends fails the test instead of
        // hanging it.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (call.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
            // Advances only when a new sleep has begun and exactly one sleeper waits for `length`.
            // Sleepers of other lengths, such as the peer's advertisement timer, are never
            // released here.
            if (harness.clock->totalSlept() > seen && harness.clock->sleepingFor(length) == 1) {
                seen = harness.clock->totalSlept();
                if (before)
                    before(passed + 1);
                harness.clock->advance(length);
                ++passed;
            }
        }
        return passed;
    }

    std::string failure(std::future<ADIFRecord>& call) {
        try {
            call.get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    std::chrono::nanoseconds sleptBeforeCall{0};
    ModelHarness harness;
    std::shared_ptr<ExportDouble> events = std::make_shared<ExportDouble>();
    std::int64_t merged = 0;
    std::int64_t other = 0;
    QSOEditableSnapshot expected;
    // The failure text expected whenever the readback never shows the contact as requested.
    const std::string notExposed =
        "RUMlog did not expose the requested replacement on readback; the reconciliation baseline was not advanced.";
};

// The row reads 'Old' on attempts one and two. Before the second pause ends it is set back, so
// attempt three matches after two sleeps. With a path and a row id, no export is requested.
TEST_F(Readback, TheReplacedRowHoldingTheContactOnTheThirdAttempt) {
    harness.logbookFile->execute("UPDATE logbook SET name = 'Old' WHERE id = " + std::to_string(merged));
    auto call = verify(merged, 2);
    const int sleeps = pass(call, 250ms, [&](int sleep) {
        if (sleep == 2)
            harness.logbookFile->execute("UPDATE logbook SET name = 'Merged' WHERE id = " + std::to_string(merged));
    });
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(TolvanAppModel::recordRumlogRowID(call.get()), merged);
    EXPECT_TRUE(events->calls.empty());
}

TEST_F(Readback, AnotherRowHoldingTheContactIsFoundByItsIdentity) {
    // The replaced row now holds another contact; the merged one is elsewhere.
    auto call = verify(other, 2);
    EXPECT_EQ(pass(call, 250ms), 0);
    EXPECT_EQ(TolvanAppModel::recordRumlogRowID(call.get()), merged);
}

TEST_F(Readback, TwentyAttemptsThenTheReadbackFails) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int64_t rowID;
        std::int64_t count;
    };
    const std::vector<Case> cases = {
        {"two rows hold the contact",
         [&] {
             harness.insertRow({{"datetime", std::string("2024-03-05 14:30:00")},
                                {"callsign", std::string("K1ABC")},
                                {"band", std::string("20m")},
                                {"mode", std::string("SSB")},
                                {"name", std::string("Merged")}});
         },
         other, 3},
        // The file holds one row more than expected (the old contact was not
        // deleted), though the replaced row holds the contact.
        {"the row count stays one higher", [] {}, merged, 2},
    };
    // The cases share one fixture, so the second case sees the extra row the first inserted. The
    // file holds three rows where two are expected.
    for (const Case& c : cases) {
        c.arrange();
        auto call = verify(c.rowID, c.count);
        // Twenty attempts have nineteen pauses between them, and the failure follows the last
        // attempt without another sleep.
        EXPECT_EQ(pass(call, 250ms), 19) << c.what;
        EXPECT_EQ(failure(call), notExposed) << c.what;
    }
}

TEST_F(Readback, AMissingLogbookFailsAtOnce) {
    std::filesystem::remove(harness.logbook);
    auto call = verify(merged, 2);
    // A missing file ends the readback on its first attempt, with no pause.
    EXPECT_EQ(pass(call, 250ms), 0);
    EXPECT_EQ(failure(call), "RUMlog logbook not found at " + harness.logbook.string() + ".");
}

TEST_F(Readback, ALogbookRemovedOrReplacedDuringTheReadbackIsNoticed) {
    // The first attempt finds the old contact; then the file goes away.
    harness.logbookFile->execute("UPDATE logbook SET name = 'Old' WHERE id = " + std::to_string(merged));
    auto removed = verify(merged, 2);
    EXPECT_EQ(pass(removed, 250ms,
                   [&](int sleep) {
                       // The file is moved away just before the first pause ends, so the second
                       // attempt finds no logbook.
                       if (sleep == 1)
                           std::filesystem::rename(harness.logbook, harness.logbook.string() + ".gone");
                   }),
              1);
    EXPECT_EQ(failure(removed), "RUMlog logbook not found at " + harness.logbook.string() + ".");

    // A copy that holds the contact is renamed over the path: it is read.
    const std::filesystem::path gone = harness.logbook.string() + ".gone";
    // The moved file is put back before the second readback starts.
    std::filesystem::rename(gone, harness.logbook);
    auto replaced = verify(merged, 2);
    EXPECT_EQ(pass(replaced, 250ms,
                   [&](int sleep) {
                       if (sleep != 1)
                           return;
                       // The same rows, in the same order, the contact merged.
                       const std::filesystem::path copy = harness.logbook.string() + ".new";
                       const tolvan::testsupport::RumlogLogbookFile file(copy);
                       // The copy's first row must get the merged row's id, so the lookup by row
                       // id finds the contact in the new file.
                       EXPECT_EQ(file.insert({{"datetime", std::string("2024-03-05 14:30:00")},
                                              {"callsign", std::string("K1ABC")},
                                              {"band", std::string("20m")},
                                              {"mode", std::string("SSB")},
                                              {"name", std::string("Merged")}}),
                                 merged);
                       file.insert(logbookRow("K2XYZ", "2024-03-05 15:00:00"));
                       // The copy is renamed over the path between the attempts, and the second
                       // attempt reads it.
                       std::filesystem::rename(copy, harness.logbook);
                   }),
              1);
    EXPECT_EQ(TolvanAppModel::recordRumlogRowID(replaced.get()), merged);
}

TEST_F(Readback, ACancellationDuringThePauseEndsIt) {
    harness.logbookFile->execute("UPDATE logbook SET name = 'Old' WHERE id = " + std::to_string(merged));
    std::stop_source stop;
    auto call = verify(merged, 2, stop.get_token());
    // The stop is requested while the first 250 ms pause is under way. The call ends with
    // CancellationError without the clock ever advancing.
    ASSERT_TRUE(harness.clock->waitForSleepingFor(250ms, 1));
    stop.request_stop();
    EXPECT_THROW(call.get(), tolvan::CancellationError);
}

TEST_F(Readback, WithoutAPathOrARowIdRumlogsExportIsRead) {
    const ADIFRecord record = *tolvan::RumlogSQLiteReader(harness.logbook).record(merged);
    struct Case {
        const char* what;
        bool path;
        std::optional<std::int64_t> rowID;
        int copies;
    };
    for (const Case& c : {Case{"no path", false, merged, 1}, Case{"no row id", true, std::nullopt, 1},
                          Case{"two copies", true, std::nullopt, 2}, Case{"none", true, std::nullopt, 0}}) {
        // The first case removes the path; the others keep it but pass no row id. Either way the
        // readback turns to RUMlog's export.
        harness.model->setRumlogLogbookPath(c.path ? std::optional(harness.logbook.string()) : std::nullopt);
        // The export always starts with the other contact, followed by 0, 1 or 2 copies of the
        // merged one. Only exactly one copy succeeds.
        events->text = "<ADIF_VER:5>3.1.7<EOH>\r\n" + body(*tolvan::RumlogSQLiteReader(harness.logbook).record(other));
        for (int i = 0; i < c.copies; ++i)
            events->text += body(record);
        events->calls.clear();
        auto call = verify(c.rowID, 2);
        // Each case passes exactly one 750 ms sleep before it ends.
        EXPECT_EQ(pass(call, 750ms), 1) << c.what;
        if (c.copies == 1)
            EXPECT_EQ(QSOEditableSnapshot::fromADIF(call.get()), expected) << c.what;
        else
            EXPECT_EQ(failure(call), notExposed) << c.what;
        // Exactly one export per case, from the epoch, so the whole log is read, with a 120 s
        // timeout.
        EXPECT_EQ(events->calls, std::vector<std::string>{"org.test.RUMlog 1970-01-01 00:00:00 120.000000"})
            << c.what;
    }
}

} // namespace
