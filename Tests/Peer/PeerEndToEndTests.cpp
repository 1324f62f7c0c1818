// The peer link against the RUMlogNG stand-in, on loopback.

#include "Rumlog/RumlogPeerTolvan.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "PeerTestHelpers.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "Support/RumlogLogbookFile.hpp"
#include "Support/RumlogStandInProcess.hpp"

using namespace tolvan;
using namespace peertest;

namespace {

// The status the link reports while it has no peer; the tests wait for it after a dropped link or
// a stop, and the second stop is checked by waiting for it a second time.
const std::string waiting = "Waiting for RUMlog peer connection";
// Reported each time a peer connects, so a stop and a new start make it appear twice in the report
// log.
const std::string connected = "RUMlog connected to Wavelog Tolvan";

// A link on a fresh loopback port and a stand-in peering with it, whose
// logbook starts with two contacts (rows 1 and 2).
class PeerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::standInExecutable().empty())
            GTEST_SKIP() << "the RUMlogNG stand-in is not built";
        // The stand-in listens for advertisements on the port: free it.
        PortWithReceiver probe = freePortWithReceiver();
        port = probe.port;
        testsupport::RumlogLogbookFile file(logbook);
        // Row 1: the replacement test expects its qrg 14074 to read back as FREQ 14.074000 and its
        // dxccadif as DXCC 291, fields the edit leaves alone.
        file.insert({{"datetime", std::string("2024-03-05 14:30:00")},
                     {"callsign", std::string("N0CALL")},
                     {"band", std::string("20m")},
                     {"mode", std::string("FT8")},
                     {"qrg", std::string("14074")},
                     {"name", std::string("Old")},
                     {"dxccadif", std::int64_t{291}}});
        // Row 2: a different contact that every replacement must leave as it is.
        file.insert({{"datetime", std::string("2024-03-06 08:00:00")},
                     {"callsign", std::string("K1ABC")},
                     {"band", std::string("40m")},
                     {"mode", std::string("CW")},
                     {"name", std::string("Other")}});
    }

    // Extra flags go after the port and status-file arguments; the option tests pass one failure
    // mode here.
    void startStandIn(std::vector<std::string> extra = {}) {
        testsupport::RumlogStandInOptions options;
        options.logbook = logbook;
        options.installDesktopEntry = false;
        options.arguments = {"--peer-port", std::to_string(port), "--peer-status", statusFile.string()};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        standIn = std::make_unique<testsupport::RumlogStandInProcess>(options);
    }

    // Started after the stand-in, so that its first advertisement is heard.
    void startLink() {
        link = std::make_unique<RumlogPeerTolvan>(
            port, "Wavelog Tolvan", "Home via Wavelog",
            [reports = reports](bool isConnected, const std::string& status) {
                (*reports)(isConnected, status);
            },
            loopbackOnly());
        link->start();
    }

    std::vector<std::string> statusLines() {
        std::ifstream in(statusFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits until the stand-in has reported `line` `times` times.
    bool waitForStatus(const std::string& line, std::size_t times = 1) {
        // Counts exact line matches, so `times` 2 needs two identical lines, one per session.
        for (int i = 0; i < 3000; ++i) { // up to 30 s: sanitizer builds on a loaded machine are slow
            auto lines = statusLines();
            if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= times)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Waits until `done` holds for the logbook.
    bool waitForLogbook(const std::function<bool(const RumlogSQLiteReader&)>& done) {
        // One reader serves every poll; `done` is tried again after each 10 ms sleep.
        RumlogSQLiteReader reader(logbook);
        for (int i = 0; i < 3000; ++i) { // up to 30 s: sanitizer builds on a loaded machine are slow
            try {
                if (done(reader))
                    return true;
            } catch (const RumlogSQLiteReaderError&) {
                // The stand-in is writing; a count does not wait for it.
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Valid only while row 1 exists; tests take it before sending the replacement, which removes
    // row 1.
    ADIFRecord rowOne() { return *RumlogSQLiteReader(logbook).record(1); }

    // Only NAME and COMMENT change, so call, time, band and mode still match and the identity hash
    // of the edited record equals the old one.
    ADIFRecord edited(ADIFRecord record) {
        record.fields.set("NAME", "New");
        record.fields.set("COMMENT", "edited in Wavelog");
        return record;
    }

    // The rows with row one's call, time, band and mode.
    std::vector<ADIFRecord> sameContact() {
        // Compares against `rowOne_`, so it must be set before this is called.
        std::vector<ADIFRecord> matches;
        for (const auto& record : RumlogSQLiteReader(logbook).records())
            if (record.semanticIdentityHash() == rowOne_.semanticIdentityHash())
                matches.push_back(record);
        return matches;
    }

    // Holds the logbook and status file; both go with the folder when the fixture ends.
    testsupport::ScratchFolder scratch{"tolvan-peer"};
    std::filesystem::path logbook = scratch.path() / "logbook.rlog";
    std::filesystem::path statusFile = scratch.path() / "peer-status.txt";
    std::uint16_t port = 0;
    // Shared with the handler: a report may come after the link is gone.
    std::shared_ptr<ReportLog> reports = std::make_shared<ReportLog>();
    std::unique_ptr<testsupport::RumlogStandInProcess> standIn;
    std::unique_ptr<RumlogPeerTolvan> link;
    ADIFRecord rowOne_;
};

} // namespace

// A replacement deletes row 1 and logs the edited contact as row 3, so the count stays at 2.
TEST_F(PeerEndToEnd, ReplacementShowsUnderANewRowIdWithTheSameRowCount) {
    startStandIn();
    startLink();
    ASSERT_TRUE(reports->waitFor(connected));
    ASSERT_TRUE(waitForStatus("ping answered"));
    EXPECT_TRUE(link->isConnected());
    // The first report is the advertisement, made while not yet connected and naming the fresh
    // port.
    EXPECT_EQ(reports->all().front(),
              std::make_pair(false, "Advertising Wavelog Tolvan from 127.0.0.1:" + std::to_string(port)));

    // Kept in the fixture because row 1 is gone once the replacement lands and `sameContact` needs
    // it afterwards.
    rowOne_ = rowOne();
    link->sendReplacement(rowOne_, edited(rowOne_));
    ASSERT_TRUE(waitForStatus("logged 3")) << "the stand-in logged nothing";
    RumlogSQLiteReader reader(logbook);
    EXPECT_EQ(reader.count(), 2);
    EXPECT_FALSE(reader.record(1));
    std::vector<ADIFRecord> matches = sameContact();
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0]["APP_RUMLOG_ROWID"], "3");
    EXPECT_EQ(matches[0]["NAME"], "New");
    EXPECT_EQ(matches[0]["COMMENT"], "edited in Wavelog");
    EXPECT_EQ(matches[0]["FREQ"], "14.074000");
    EXPECT_EQ(matches[0]["DXCC"], "291");
    EXPECT_EQ(reader.record(2).value()["NAME"], "Other");
}

struct FailedReplacement {
    const char* option;
    const char* lastStatus;
    std::int64_t rows;
    std::vector<std::string> names; // of the rows with the contact's identity
};

// gtest prints only the flag when it shows a parameter.
void PrintTo(const FailedReplacement& c, std::ostream* out) {
    *out << c.option;
}

class PeerEndToEndOptions : public PeerEndToEnd, public ::testing::WithParamInterface<FailedReplacement> {};

TEST_P(PeerEndToEndOptions, StandInCanFailAReplacement) {
    const FailedReplacement& c = GetParam();
    startStandIn({c.option});
    startLink();
    ASSERT_TRUE(reports->waitFor(connected));
    rowOne_ = rowOne();
    link->sendReplacement(rowOne_, edited(rowOne_));
    ASSERT_TRUE(waitForStatus(c.lastStatus));
    EXPECT_EQ(RumlogSQLiteReader(logbook).count(), c.rows);
    std::vector<std::string> names;
    for (const auto& record : sameContact())
        names.emplace_back(record["NAME"].value_or(""));
    EXPECT_EQ(names, c.names);
}

// Ignoring deletions keeps the old row and reports "already logged", so 2 rows with "Old"; logging
// twice deletes row 1 and adds rows 3 and 4, so 3 rows with two "New".
INSTANTIATE_TEST_SUITE_P(
    Options, PeerEndToEndOptions,
    ::testing::Values(FailedReplacement{"--peer-ignore-deletions", "already logged", 2, {"Old"}},
                      FailedReplacement{"--peer-log-twice", "logged 4", 3, {"New", "New"}}),
    [](const auto& param) { return param.index == 0 ? "IgnoreDeletions" : "LogTwice"; });

TEST_F(PeerEndToEnd, StandInDroppingTheLinkLeavesTheLinkWaiting) {
    startStandIn({"--peer-drop-after", "0"});
    startLink();
    ASSERT_TRUE(reports->waitFor(waiting));
    EXPECT_EQ(reports->count(connected), 1u);
    EXPECT_TRUE(waitForStatus("dropped"));
    EXPECT_FALSE(link->isConnected());
    rowOne_ = rowOne();
    try {
        link->sendReplacement(rowOne_, edited(rowOne_));
        FAIL() << "sent on a dropped link";
    } catch (const RumlogPeerTolvanError& error) {
        EXPECT_EQ(error.errorCase(), RumlogPeerTolvanError::Case::notConnected);
    }
}

TEST_F(PeerEndToEnd, PeerFromAnotherAddressIsTurnedAway) {
    startStandIn({"--peer-connect-from", "127.0.0.2"});
    startLink();
    ASSERT_TRUE(waitForStatus("closed by the agent"));
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(reports->all().size(), 1u) << "a refused connection was reported";
}

// Stops a connected link and starts it again, checking that the second session both connects and
// carries a replacement.
TEST_F(PeerEndToEnd, StopWhileConnectedThenStartAgain) {
    startStandIn();
    startLink();
    ASSERT_TRUE(reports->waitFor(connected));
    // Served before it is stopped, so that the second session's answer is the second one.
    ASSERT_TRUE(waitForStatus("ping answered"));
    link->stop();
    EXPECT_TRUE(reports->waitFor(waiting));
    EXPECT_TRUE(waitForStatus("closed by the agent"));

    // A new start advertises at once and the stand-in comes back.
    link->start();
    ASSERT_TRUE(reports->waitFor(connected, 2));
    ASSERT_TRUE(waitForStatus("ping answered", 2));
    rowOne_ = rowOne();
    link->sendReplacement(rowOne_, edited(rowOne_));
    // No status line is awaited here, so the logbook itself is polled until the single edited row
    // appears and the count is still 2.
    EXPECT_TRUE(waitForLogbook([&](const RumlogSQLiteReader& reader) {
        auto matches = sameContact();
        return reader.count() == 2 && matches.size() == 1 && matches[0]["NAME"] == "New";
    }));
    link->stop();
    EXPECT_TRUE(reports->waitFor(waiting, 2));
}
