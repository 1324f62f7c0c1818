// The event client against the RUMlogNG stand-in on the test session's
// private bus: lookup, instance count, import and export, and every failure of
// the send path.

#include "EventReplyDouble.hpp"
#include "Rumlog/RumlogAppleEventClient.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "Support/RumlogStandInProcess.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tolvan {
namespace {

using testsupport::RumlogStandInOptions;
using testsupport::RumlogStandInProcess;
using testsupport::ScratchFolder;

// Two records in the format the client sends. The test below expects the four-digit TIME_ON 0815
// to be stored as 081500, and MODE MFSK with SUBMODE FT4 to be stored as FT4.
const std::string twoContacts = "Wavelog export\r\n<ADIF_VER:5>3.1.7<EOH>\r\n"
                                "<CALL:6>DL1ABC<QSO_DATE:8>20240305<TIME_ON:6>143000<BAND:3>20m<MODE:3>FT8"
                                "<FREQ:9>14.074500<RST_SENT:3>-10<NAME:6>Jürgen<EOR>\r\n"
                                "<CALL:5>K1ABC<QSO_DATE:8>20240306<TIME_ON:4>0815<BAND:3>40m<MODE:4>MFSK"
                                "<SUBMODE:3>FT4<FREQ:5>7.047<COMMENT:7>50% QSB<EOR>\r\n";

// Marks an absent field distinctly, so a missing field cannot pass as an empty value.
std::string fieldOf(const ADIFRecord& record, std::string_view name) {
    return std::string(record.fields.find(name).value_or("<absent>"));
}

// An export leaves empty fields out.
std::string valueOf(const ADIFRecord& record, std::string_view name) {
    // An absent field reads as empty here, so absent and empty compare equal.
    return std::string(record.fields.find(name).value_or(""));
}

RumlogStandInOptions withArguments(std::vector<std::string> arguments) {
    RumlogStandInOptions options;
    options.arguments = std::move(arguments);
    return options;
}

// Catches only RumlogAppleEventError and checks both its case and its text. A send that does not
// throw fails through ADD_FAILURE.
void expectEventError(const std::function<void()>& send, RumlogAppleEventError::Case expectedCase,
                      const std::string& expectedText) {
    try {
        send();
        ADD_FAILURE() << "no error; expected \"" << expectedText << "\"";
    } catch (const RumlogAppleEventError& error) {
        EXPECT_EQ(error.errorCase(), expectedCase);
        EXPECT_EQ(std::string(error.what()), expectedText);
    }
}

// Import goes through events, but the rows are read from the logbook file directly, so the check
// does not depend on the client's export.
TEST(RumlogAppleEventClient, ImportsIntoAndExportsFromTheRunningLogbook) {
    RumlogStandInProcess rumlog;
    const RumlogAppleEventClient client(rumlog.identifier());
    EXPECT_TRUE(client.isInstalled());
    EXPECT_TRUE(client.isRunning());
    EXPECT_EQ(client.runningInstanceCount(), 1);

    client.importADIF(twoContacts, std::chrono::seconds(300));
    const auto rows = RumlogSQLiteReader(rumlog.logbook()).records();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(fieldOf(rows[0], "NAME"), "Jürgen");
    EXPECT_EQ(fieldOf(rows[0], "FREQ"), "14.074500");
    EXPECT_EQ(fieldOf(rows[1], "TIME_ON"), "081500");
    EXPECT_EQ(fieldOf(rows[1], "MODE"), "FT4");
    EXPECT_EQ(fieldOf(rows[1], "COMMENT"), "50% QSB");

    // The same contacts again are duplicates and add nothing.
    client.importADIF(twoContacts, std::chrono::seconds(300));
    EXPECT_EQ(RumlogSQLiteReader(rumlog.logbook()).count(), 2);

    // An export from the start of the epoch returns both records in the stored order, so each can
    // be compared field by field with its row.
    const auto exported =
        ADIFParser().records(client.exportADIF("1970-01-01 00:00:00", std::chrono::seconds(120)));
    ASSERT_EQ(exported.size(), 2u);
    for (const char* field : {"CALL", "QSO_DATE", "TIME_ON", "BAND", "MODE", "FREQ", "NAME", "COMMENT"}) {
        EXPECT_EQ(valueOf(exported[0], field), valueOf(rows[0], field)) << field;
        EXPECT_EQ(valueOf(exported[1], field), valueOf(rows[1], field)) << field;
    }
    // K1ABC is dated 2024-03-06 08:15:00, exactly the bound, and is returned; DL1ABC, from the day
    // before, is not. So a record at the bound counts as later.
    const auto later =
        ADIFParser().records(client.exportADIF("2024-03-06 08:15:00", std::chrono::seconds(120)));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(fieldOf(later[0], "CALL"), "K1ABC");
}

TEST(RumlogAppleEventClient, SendsTextThatIsNotValidUTF8Repaired) {
    RumlogStandInProcess rumlog;
    const RumlogAppleEventClient client(rumlog.identifier());
    // NAME:3 counts the three bytes J, 0xFF and r.
    client.importADIF("<CALL:6>DL1ABC<QSO_DATE:8>20240305<TIME_ON:4>1430<BAND:3>20m<MODE:2>CW<NAME:3>J\xFF"
                      "r<EOR>",
                      std::chrono::seconds(30));
    const auto rows = RumlogSQLiteReader(rumlog.logbook()).records();
    ASSERT_EQ(rows.size(), 1u);
    // The invalid byte arrives as the same three-byte sequence the event channel test expects.
    EXPECT_EQ(fieldOf(rows[0], "NAME"), "J\xEF\xBF\xBDr");
}

// Each block checks one state and expects both import and export to fail in it with the same case
// and text.
TEST(RumlogAppleEventClient, RefusesToSendUnlessExactlyOneInstallationIsRunning) {
    // The sends capture client by reference and run inside the block where that client lives.
    const auto importAndExport = [](const RumlogAppleEventClient& client) {
        return std::vector<std::function<void()>>{
            [&client] { client.importADIF(twoContacts, std::chrono::seconds(5)); },
            [&client] { client.exportADIF("1970-01-01 00:00:00", std::chrono::seconds(5)); }};
    };
    {
        // Running, but no desktop entry: not installed, whatever runs.
        RumlogStandInOptions options;
        options.installDesktopEntry = false;
        RumlogStandInProcess rumlog(options);
        const RumlogAppleEventClient client(rumlog.identifier());
        EXPECT_FALSE(client.isInstalled());
        // A running instance is still counted, but the missing entry decides the error, so
        // installation is checked before the instance count.
        EXPECT_EQ(client.runningInstanceCount(), 1);
        for (const auto& send : importAndExport(client)) {
            expectEventError(send, RumlogAppleEventError::Case::notInstalled,
                             "RUMlogNG is not installed in /Applications.");
        }
    }
    {
        // Installed and no longer running.
        RumlogStandInProcess rumlog;
        const std::string identifier = rumlog.identifier();
        // Taken before stop(), so the installed entry can still be found once the process is gone.
        const std::filesystem::path dataFolder = rumlog.dataFolder();
        rumlog.stop();
        const char* previous = std::getenv("XDG_DATA_HOME");
        const std::string restore = previous != nullptr ? previous : "";
        ::setenv("XDG_DATA_HOME", dataFolder.c_str(), 1);
        const RumlogAppleEventClient client(identifier);
        EXPECT_TRUE(client.isInstalled());
        EXPECT_FALSE(client.isRunning());
        EXPECT_EQ(client.runningInstanceCount(), 0);
        for (const auto& send : importAndExport(client)) {
            expectEventError(send, RumlogAppleEventError::Case::notRunning,
                             "RUMlogNG is not running. Open the target logbook first.");
        }
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    }
    {
        // Two instances: nothing is sent to either.
        RumlogStandInProcess first;
        RumlogStandInOptions secondOptions;
        // The second process shares the first's identifier and has no desktop entry of its own.
        secondOptions.identifier = first.identifier();
        secondOptions.installDesktopEntry = false;
        RumlogStandInProcess second(secondOptions);
        // The second process waits in the bus's queue for the name.
        EXPECT_TRUE(second.queued());
        const RumlogAppleEventClient client(first.identifier());
        // The queued process is counted as well, which makes two.
        EXPECT_EQ(client.runningInstanceCount(), 2);
        for (const auto& send : importAndExport(client)) {
            expectEventError(
                send, RumlogAppleEventError::Case::multipleInstances,
                "2 RUMlogNG instances are running. Close extras so the target logbook is unambiguous.");
        }
        // Neither logbook gained a row, so nothing was sent to either instance.
        EXPECT_EQ(RumlogSQLiteReader(first.logbook()).count(), 0);
        EXPECT_EQ(RumlogSQLiteReader(second.logbook()).count(), 0);
    }
}

TEST(RumlogAppleEventClient, ErrorNumbersInTheReplyFailTheEvent) {
    struct Case {
        std::vector<std::string> arguments;
        const char* expected; // nullptr: success
    };
    const std::vector<Case> cases = {
        {{"--errn", "-1708"}, "RUMlogNG Apple event failed (-1708): Unknown Apple event error"},
        {{"--errn", "5", "--errs", "No logbook is open."},
         "RUMlogNG Apple event failed (5): No logbook is open."},
        {{"--errn", "0", "--errs", "Nothing to worry about."}, nullptr},
    };
    for (const auto& c : cases) {
        // The error number labels each case.
        SCOPED_TRACE(c.arguments[1]);
        RumlogStandInProcess rumlog(withArguments(c.arguments));
        const RumlogAppleEventClient client(rumlog.identifier());
        if (c.expected == nullptr) {
            client.importADIF(twoContacts, std::chrono::seconds(30));
            EXPECT_EQ(RumlogSQLiteReader(rumlog.logbook()).count(), 2);
            EXPECT_FALSE(client.exportADIF("1970-01-01 00:00:00", std::chrono::seconds(30)).empty());
            continue;
        }
        expectEventError([&] { client.importADIF(twoContacts, std::chrono::seconds(30)); },
                         RumlogAppleEventError::Case::eventFailed, c.expected);
        expectEventError([&] { client.exportADIF("1970-01-01 00:00:00", std::chrono::seconds(30)); },
                         RumlogAppleEventError::Case::eventFailed, c.expected);
    }
}

TEST(RumlogAppleEventClient, ErrorNumbersOfEveryTypeButTheIntegerZeroFailTheEvent) {
    // Builds the reply text with an error number and, if given, an error text. For example,
    // reply("uint32 5") yields "{uint32 N: <uint32 5>}", where N is the client's errorNumber key.
    const auto reply = [](const std::string& errn, const std::string& errs = "") {
        std::string text =
            "{uint32 " + std::to_string(RumlogAppleEventClient::errorNumber) + ": <" + errn + ">";
        if (!errs.empty())
            text += ", " + std::to_string(RumlogAppleEventClient::errorText) + ": <'" + errs + "'>";
        return text + "}";
    };
    struct Case {
        std::string reply;
        const char* expected; // nullptr: success
    };
    // Integer numbers of any width are reported as they are. A number that does not fit, a string,
    // a double or a bool becomes the fixed -1700, even the string '0'. Only an integer zero, or no
    // number at all, counts as success.
    const std::vector<Case> cases = {
        {reply("uint32 5"), "RUMlogNG Apple event failed (5): Unknown Apple event error"},
        {reply("int64 -1708", "No logbook is open."),
         "RUMlogNG Apple event failed (-1708): No logbook is open."},
        {reply("int16 -3"), "RUMlogNG Apple event failed (-3): Unknown Apple event error"},
        {reply("uint64 18446744073709551615"),
         "RUMlogNG Apple event failed (-1700): Unknown Apple event error"},
        {reply("'0'"), "RUMlogNG Apple event failed (-1700): Unknown Apple event error"},
        {reply("'failed'", "The import failed."), "RUMlogNG Apple event failed (-1700): The import failed."},
        {reply("0.0"), "RUMlogNG Apple event failed (-1700): Unknown Apple event error"},
        {reply("false"), "RUMlogNG Apple event failed (-1700): Unknown Apple event error"},
        {reply("uint32 0", "Nothing to worry about."), nullptr},
        {reply("uint64 0"), nullptr},
        {reply("byte 0x00"), nullptr},
        {"{uint32 " + std::to_string(RumlogAppleEventClient::errorText) + ": <'no number at all'>}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        testsupport::EventReplyDouble rumlog(c.reply);
        const RumlogAppleEventClient client(rumlog.identifier());
        const auto import = [&] { client.importADIF(twoContacts, std::chrono::seconds(30)); };
        if (c.expected == nullptr)
            EXPECT_NO_THROW(import());
        else
            expectEventError(import, RumlogAppleEventError::Case::eventFailed, c.expected);
        // One send per import: a failed reply is not retried.
        EXPECT_EQ(rumlog.calls(), 1);
    }
}

TEST(RumlogAppleEventClient, ExportTakesTheReplysTextOrFails) {
    struct Case {
        const char* mode;
        bool empty;
        bool invalid;
    };
    for (const auto& c :
         std::vector<Case>{{"text", false, false}, {"empty", true, false}, {"nothing", false, true}}) {
        SCOPED_TRACE(c.mode);
        RumlogStandInProcess rumlog(withArguments({"--export-reply", c.mode}));
        const RumlogAppleEventClient client(rumlog.identifier());
        client.importADIF(twoContacts, std::chrono::seconds(30));
        const auto exportAll = [&] {
            return client.exportADIF("1970-01-01 00:00:00", std::chrono::seconds(30));
        };
        if (c.invalid) {
            expectEventError(exportAll, RumlogAppleEventError::Case::invalidReply,
                             "RUMlogNG returned an invalid Apple event reply.");
        } else if (c.empty) {
            EXPECT_EQ(exportAll(), "");
        } else {
            EXPECT_EQ(ADIFParser().records(exportAll()).size(), 2u);
        }
    }
}

TEST(RumlogAppleEventClient, ReplyLaterThanTheTimeOutFailsTheEvent) {
    // The reply comes 5000 ms after the call, far beyond the 300 ms timeout.
    RumlogStandInProcess rumlog(withArguments({"--reply-delay-ms", "5000"}));
    const RumlogAppleEventClient client(rumlog.identifier());
    const auto start = std::chrono::steady_clock::now();
    try {
        client.importADIF(twoContacts, std::chrono::milliseconds(300));
        ADD_FAILURE() << "the import did not time out";
    } catch (const RumlogAppleEventError& error) {
        EXPECT_EQ(error.errorCase(), RumlogAppleEventError::Case::eventFailed);
        // The number is GIO's timeout code, not a number from the reply.
        EXPECT_EQ(error.number(), G_IO_ERROR_TIMED_OUT);
        EXPECT_EQ(std::string(error.what()), "RUMlogNG Apple event failed (" +
                                                 std::to_string(G_IO_ERROR_TIMED_OUT) +
                                                 "): Timeout was reached");
    }
    // Finishing well under the 5 s delay shows that the client gave up at its timeout rather than
    // waiting for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Each factory's text is checked as the user reads it, including the numbers and the path it
// inserts.
TEST(RumlogAppleEventErrorText, CasesReadAsShown) {
    EXPECT_STREQ(RumlogAppleEventError::multipleInstances(3).what(),
                 "3 RUMlogNG instances are running. Close extras so the target logbook is unambiguous.");
    EXPECT_STREQ(RumlogAppleEventError::eventFailed(-1712, "timed out").what(),
                 "RUMlogNG Apple event failed (-1712): timed out");
    EXPECT_STREQ(RumlogAppleEventError::logbookMismatch("/logs/a.rlog").what(),
                 "The selected logbook does not match the logbook open in RUMlogNG: /logs/a.rlog");
    EXPECT_STREQ(RumlogAppleEventError::notInstalled().what(), "RUMlogNG is not installed in /Applications.");
    EXPECT_STREQ(RumlogAppleEventError::notRunning().what(),
                 "RUMlogNG is not running. Open the target logbook first.");
    EXPECT_STREQ(RumlogAppleEventError::invalidReply().what(),
                 "RUMlogNG returned an invalid Apple event reply.");
}

} // namespace
} // namespace tolvan
