// A reconciliation run stopped by SIGKILL before or after each kind of write
// it makes, then the agent started again in this process on the same
// folder, logbook and server: after one clean run every contact is once on
// each side, each edit is on both sides, and no contact is held as deleted.

#include <sys/wait.h>

#include <fstream>

#include "Model/CrashAgentRun.hpp"
#include "Model/ReconciliationScenario.hpp"

using namespace recontest;

namespace {

using crashtest::crashAgent;

struct RunCrash {
    const char* name;
    const char* kill; // KIND:MATCH:N of the crash agent
};

void PrintTo(const RunCrash& crash, std::ostream* out) { *out << crash.name; }

class ReconciliationCrash : public ::testing::TestWithParam<RunCrash> {
protected:
    void SetUp() override {
        if (crashAgent().empty())
            GTEST_SKIP() << "built without the crash agent";
        // A keychain the agent's process can open by name.
        scenario.harness.keychain = tolvan::keychain::Keychain::secretService(keychainName);
        // a: a call corrected in RUMlog (a PATCH); b: a name edited in
        // Wavelog (a replacement); c: a call corrected in Wavelog (a
        // replacement under a new identity); d: untouched.
        a = scenario.add("K1ABX", 0);
        b = scenario.add("K1BBB", 10);
        c = scenario.add("K1CCX", 20);
        d = scenario.add("K1DDD", 30);
        scenario.start();
        scenario.baseline();
        scenario.editRumlog(a, "callsign", "K1ABC");
        scenario.editWavelog(b, "name", "Bert");
        scenario.editWavelog(c, "call", "K1CCC");
    }

    // The agent in a process of its own, killed where the case says.
    int runAgent() {
        const std::filesystem::path scratch = scenario.harness.stateFolder.parent_path();
        const int status = crashtest::runCrashAgent({"--state", scenario.harness.stateFolder.string(), "--keychain",
                                                     keychainName, "--action", "sync", "--kill", GetParam().kill,
                                                     "--wait-peer"},
                                                    scratch / "agent.out");
        std::ifstream out(scratch / "agent.out");
        agentSaid.assign(std::istreambuf_iterator<char>(out), {});
        return status;
    }

    std::string keychainName = "org.drelmoxtolvan.Test." + tolvan::testsupport::uniqueBusIdentifier("Keychain");
    Scenario scenario;
    int a = 0, b = 0, c = 0, d = 0;
    std::string agentSaid;
};

TEST_P(ReconciliationCrash, ARestartAndACleanRunLeaveEveryEditOnBothSidesAndNothingHeld) {
    scenario.harness.model.reset();
    const int status = runAgent();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the agent was not killed at " << GetParam().kill << "; it said: " << agentSaid;

    scenario.harness.model = std::make_unique<TolvanAppModel>([&] {
        auto services = scenario.harness.services();
        services.http = scenario.transport;
        return services;
    }());
    ASSERT_TRUE(scenario.harness.model->waitUntilLoaded(60s));
    ASSERT_TRUE(scenario.harness.model->waitUntilIdle(60s));
    ASSERT_TRUE(waitFor([&] { return scenario.harness.snapshot().rumlogPeerConnected; }));
    const FullReconciliationResult clean = scenario.reconcile();
    EXPECT_EQ(clean.conflicts, 0) << clean.heldContact << clean.heldEdit;
    EXPECT_EQ(clean.deletionsHeld, 0);
    EXPECT_EQ(clean.linksBaselined, 0);

    // Each contact once on each side, each edit on both.
    const auto records = scenario.rumlogRecords();
    EXPECT_EQ(records.size(), 4u);
    EXPECT_EQ(scenario.harness.server.contacts(scenario.harness.stationID).size(), 4u);
    EXPECT_EQ(scenario.wavelogColumn(a, "call"), "K1ABC");
    EXPECT_EQ(scenario.rumlogField("K1BBB", "NAME"), "Bert");
    EXPECT_EQ(scenario.rumlogRecords("K1CCC").size(), 1u);
    EXPECT_TRUE(scenario.rumlogRecords("K1CCX").empty());
    for (const auto& [contact, call] : {std::pair{a, "K1ABC"}, {b, "K1BBB"}, {c, "K1CCC"}, {d, "K1DDD"}})
        scenario.expectBaselined(contact, call);
    EXPECT_TRUE(scenario.storedState().pendingChanges.empty());
    EXPECT_EQ(scenario.reconcile(), counts(0, 0, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    AtEachWrite, ReconciliationCrash,
    ::testing::Values(RunCrash{"BeforeThePatchIsSent", "http-before:PATCH:1"},
                      RunCrash{"AfterThePatchBeforeItsAnswerIsRead", "http-after:PATCH:1"},
                      RunCrash{"AfterThePatchIsReadBackBeforeItIsJournaled", "append:,\"link\":1"},
                      RunCrash{"BeforeAReplacementIsSent", "append:\"pending\":2"},
                      RunCrash{"AfterAReplacementIsSentBeforeItIsReadBack", "sleep:250:1"},
                      RunCrash{"AfterAReplacementIsReadBackBeforeItIsJournaled", "append:,\"link\":2"},
                      RunCrash{"AfterANewIdentityReplacementIsReadBack", "append:,\"link\":3"},
                      RunCrash{"BeforeTheDocumentIsRenamed", "write:reconciliation:1"},
                      RunCrash{"AfterTheDocumentIsRenamed", "after-write:reconciliation:1"}),
    [](const ::testing::TestParamInfo<RunCrash>& point) { return std::string(point.param.name); });

} // namespace
