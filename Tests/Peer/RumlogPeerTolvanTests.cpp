/*
 * Tests for the peer link class, which advertises itself over UDP, accepts one TCP client from the
 * expected address, answers pings and sends contact replacements. Most tests build a
 * `LinkFixture`, call `start()`, connect a loopback client and then watch two things: the bytes
 * that reach the client or the datagram receiver, and the `(connected, status)` pairs that the
 * link hands to its state handler. Handlers run on the link's own threads, so the tests wait on
 * the report log rather than reading it at once. The later tests cover shutdown from a thread that
 * holds a lock the handler needs, a port that is already taken, descriptor counts across start and
 * stop, and running out of descriptors while accepting. An injected clock records timer waits, and
 * it can let some of them pass without sleeping.
 */
#include "Rumlog/RumlogPeerTolvan.hpp"

#include <fcntl.h>
#include <future>
#include <set>
#include <sys/resource.h>
#include <thread>

#include <gtest/gtest.h>

#include "PeerTestHelpers.hpp"
#include "Platform/Base64.hpp"
#include "Platform/KeyedArchiver.hpp"
#include "Rumlog/RumlogQSOArchive.hpp"

using namespace tolvan;
using namespace peertest;

namespace {

// The status texts that the tests wait for and count. They must match the link's reports exactly,
// since `waitFor` and `count` compare whole strings.
const std::string waiting = "Waiting for RUMlog peer connection";
const std::string connected = "RUMlog connected to Wavelog Tolvan";

// The first report after a successful `start()`, naming the TCP port on loopback.
std::string advertising(std::uint16_t port) {
    return "Advertising Wavelog Tolvan from 127.0.0.1:" + std::to_string(port);
}

// Shares every identity field with `newContact` and differs only in NAME, so a replacement changes
// one contact rather than moving it to another call, band or time.
const ADIFRecord oldContact{{"CALL", "N0CALL"}, {"QSO_DATE", "20240305"}, {"TIME_ON", "143000"},
                            {"BAND", "20m"},    {"MODE", "FT8"},          {"NAME", "Old"}};
const ADIFRecord newContact{{"CALL", "N0CALL"}, {"QSO_DATE", "20240305"}, {"TIME_ON", "143000"},
                            {"BAND", "20m"},    {"MODE", "FT8"},          {"NAME", "New"}};

// A link on a fresh loopback port whose reports go to `reports`, which the
// handler owns too: a report may come after the link is gone.
struct LinkFixture {
    // A free loopback port together with a datagram socket, the receiver, on which the tests read
    // the advertisements.
    PortWithReceiver port = freePortWithReceiver();
    std::shared_ptr<ReportLog> reports = std::make_shared<ReportLog>();
    std::unique_ptr<RumlogPeerTolvan> link;

    explicit LinkFixture(std::shared_ptr<const Clock> clock = Clock::system(),
                         std::string stationName = "Wavelog Tolvan",
                         std::string logName = "Home via Wavelog") {
        // The handler captures its own copy of the shared pointer, so the log stays alive for as
        // long as the link holds the callback.
        link = std::make_unique<RumlogPeerTolvan>(
            port.port, std::move(stationName), std::move(logName),
            [reports = reports](bool isConnected, const std::string& status) {
                (*reports)(isConnected, status);
            },
            loopbackOnly(), std::move(clock));
    }
    // Connects a client and waits until the link has taken it.
    Socket connectClient() {
        // Counting before connecting makes a second or later connect wait for a new "connected"
        // report, not one left over from an earlier client.
        std::size_t before = reports->count(connected);
        Socket client = connectTo(port.port);
        EXPECT_TRUE(reports->waitFor(connected, before + 1));
        return client;
    }
};

} // namespace

TEST(RumlogPeerTolvan, ChoosesThePrimaryInterface) {
    using List = std::vector<InterfaceAddress>;
    struct Case {
        const char* name;
        List list;
        std::optional<RumlogPeerTolvan::IPv4Interface> expected;
    };
    // An entry that is up but carries no IPv4 address or netmask, used to show that non-IPv4
    // entries are skipped.
    InterfaceAddress ipv6;
    ipv6.name = "en0";
    ipv6.family = AF_INET6;
    ipv6.up = true;
    const Case cases[] = {
        {"en0 wins over an earlier en1",
         List{ipv4Entry("en1", "127.1.0.5", "255.255.0.0"), ipv4Entry("en0", "127.2.0.7", "255.255.255.0")},
         RumlogPeerTolvan::IPv4Interface{"en0", "127.2.0.7", "127.2.0.255"}},
        {"en5 wins over utun0",
         List{ipv4Entry("utun0", "127.3.0.1", "255.255.255.252"),
              ipv4Entry("en5", "127.4.1.2", "255.255.0.0")},
         RumlogPeerTolvan::IPv4Interface{"en5", "127.4.1.2", "127.4.255.255"}},
        {"the first when none is en",
         List{ipv4Entry("utun0", "127.3.0.1", "255.255.255.252"),
              ipv4Entry("wlan0", "127.5.0.1", "255.0.0.0")},
         RumlogPeerTolvan::IPv4Interface{"utun0", "127.3.0.1", "127.3.0.3"}},
        {"down, loopback, IPv6 and mask-less entries are skipped",
         List{ipv4Entry("en0", "127.6.0.1", "255.255.255.0", false),
              ipv4Entry("lo", "127.0.0.1", "255.0.0.0", true, true), ipv6,
              ipv4Entry("en2", "127.7.0.1", nullptr)},
         std::nullopt},
        {"an empty list", List{}, std::nullopt},
    };
    // The case name is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(RumlogPeerTolvan::primaryIPv4Interface(c.list), c.expected) << c.name;

    // A null state handler is accepted here. With the first case's list, the peer address is the
    // chosen interface's address, and the first of the two advertisement hosts is its broadcast.
    RumlogPeerTolvan chosen(12060, "Wavelog Tolvan", "Home via Wavelog", nullptr,
                            std::make_shared<FixedInterfaces>(cases[0].list));
    EXPECT_EQ(chosen.peerAddress(), "127.2.0.7");
    ASSERT_EQ(chosen.advertisementHosts().size(), 2u);
    EXPECT_EQ(chosen.advertisementHosts()[0], "127.2.0.255");

    RumlogPeerTolvan fallback(12060, "Wavelog Tolvan", "Home via Wavelog", nullptr, loopbackOnly());
    EXPECT_EQ(fallback.peerAddress(), "127.0.0.1");
    EXPECT_EQ(fallback.advertisementHosts(), (std::vector<std::string>{"127.0.0.1", "127.255.255.255"}));
}

TEST(RumlogPeerTolvan, AdvertisesEverySevenSecondsToBothLoopbackHosts) {
    // The first two timer waits pass at once: three rounds of advertisements.
    auto clock = std::make_shared<RecordingClock>(2);
    // Both names carry XML special characters, so the expected payload also checks their escaping,
    // including the apostrophe and the double quote.
    LinkFixture fixture(clock, "A&B<C>", "K1's \"log\"");
    fixture.link->start();
    // `start()` reports synchronously on the calling thread, so the advertising report is already
    // present before any datagram is read.
    EXPECT_EQ(fixture.reports->all(),
              (std::vector<std::pair<bool, std::string>>{{false, advertising(fixture.port.port)}}));

    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AppInfo>\n    <Application>RUMlogNG</Application>\n    "
        "<AppVersion>RUMlogNG 6.5.1</AppVersion>\n    <StationName>A&amp;B&lt;C&gt;</StationName>\n    "
        "<dbname>K1&apos;s &quot;log&quot;</dbname>\n    <ShownDxcc></ShownDxcc>\n    "
        "<HdgToDxcc>-1</HdgToDxcc>\n  "
        "  <ShownStation></ShownStation>\n    <HdgToStation>-1</HdgToStation>\n    "
        "<CurrentBand></CurrentBand>\n</AppInfo>";
    // Six datagrams make three rounds, each sent to the two loopback hosts.
    for (int i = 0; i < 6; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        pollfd entry{fixture.port.receiver.get(), POLLIN, 0};
        // The five-second bound turns a link that never advertises into a failure instead of a
        // hang.
        ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "advertisement " << i;
        char buffer[2048];
        ssize_t n = ::recvfrom(fixture.port.receiver.get(), buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), expected);
        // Every advertisement must come from the loopback address, whichever host it was sent to.
        EXPECT_EQ(RumlogPeerTolvan::ipv4String(from.sin_addr), "127.0.0.1");
    }
    // Two timer waits came before the third round.
    EXPECT_GE(clock->sleepsOf(RumlogPeerTolvan::advertisementInterval), 2u);

    // A second start changes nothing and reports nothing.
    fixture.link->start();
    fixture.link->stop();
    EXPECT_EQ(fixture.reports->all().size(), 1u);
}

TEST(RumlogPeerTolvan, AnswersPingAndReportsTheConnection) {
    LinkFixture fixture;
    fixture.link->start();
    EXPECT_FALSE(fixture.link->isConnected());
    Socket client = fixture.connectClient();
    EXPECT_TRUE(fixture.link->isConnected());

    // A ping surrounded by other bytes is answered with exactly `Ping`. The two inputs after it
    // must get no reply within 200 ms.
    sendAll(client.get(), "xxPingyy");
    EXPECT_EQ(receiveWithin(client.get(), 5s), "Ping");
    for (std::string silent : {std::string("Pong"), std::string("\xFFPing")}) {
        sendAll(client.get(), silent);
        EXPECT_EQ(receiveWithin(client.get(), 200ms), "") << silent;
    }

    // Closing the client makes the link report "waiting" and count as disconnected again. The
    // final list shows that no extra reports came in between.
    client.reset();
    EXPECT_TRUE(fixture.reports->waitFor(waiting));
    EXPECT_FALSE(fixture.link->isConnected());
    EXPECT_EQ(fixture.reports->all(),
              (std::vector<std::pair<bool, std::string>>{
                  {false, advertising(fixture.port.port)}, {true, connected}, {false, waiting}}));
}

TEST(RumlogPeerTolvan, RefusesConnectionsFromOtherAddressesSilently) {
    LinkFixture fixture;
    fixture.link->start();
    Socket stranger = connectTo(fixture.port.port, "127.0.0.2");
    // The link closes it at once: the stranger sees the end of the stream.
    pollfd entry{stranger.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    char byte = 0;
    // `recv` returning 0 means an orderly close, not an error. The refusal produces no report at
    // all.
    EXPECT_EQ(::recv(stranger.get(), &byte, 1, 0), 0);
    EXPECT_FALSE(fixture.link->isConnected());
    EXPECT_EQ(fixture.reports->count(connected), 0u);
    // The rightful peer is still served.
    Socket client = fixture.connectClient();
    EXPECT_TRUE(fixture.link->isConnected());
}

TEST(RumlogPeerTolvan, SendReplacementWritesDeletionThenLogInOnePiece) {
    LinkFixture fixture;
    fixture.link->start();
    // Without a connected client, `sendReplacement` throws `notConnected` instead of queuing the
    // contact.
    try {
        fixture.link->sendReplacement(oldContact, newContact);
        FAIL() << "sent without a connection";
    } catch (const RumlogPeerTolvanError& error) {
        EXPECT_EQ(error.errorCase(), RumlogPeerTolvanError::Case::notConnected);
        EXPECT_STREQ(error.what(),
                     "RUMlog is not connected to the Wavelog Tolvan peer. Enable \u2018Listen to "
                     "other RUMlog instances\u2019 and tick Import for Wavelog Tolvan in RUMlog "
                     "Network status.");
    }

    Socket client = fixture.connectClient();
    ADIFRecord withoutCall = oldContact;
    withoutCall.fields.erase("CALL");
    // A missing CALL in either the old or the new record rejects the whole pair. The empty read
    // that follows shows that neither half was written.
    for (const auto& [oldRecord, newRecord] :
         {std::pair{withoutCall, newContact}, std::pair{oldContact, withoutCall}}) {
        try {
            fixture.link->sendReplacement(oldRecord, newRecord);
            FAIL() << "sent a contact without a call";
        } catch (const RumlogPeerTolvanError& error) {
            EXPECT_EQ(error.errorCase(), RumlogPeerTolvanError::Case::invalidQSO);
            EXPECT_STREQ(error.what(),
                         "The QSO did not contain enough date, time, callsign, band, and mode data "
                         "for RUMlog peer sync.");
        }
    }
    EXPECT_EQ(receiveWithin(client.get(), 200ms), "") << "an invalid contact wrote something";

    fixture.link->sendReplacement(oldContact, newContact);
    // The expected stream is a deletion message built from the old contact, followed by a logged
    // message built from the new one, both carrying the fixture's station name.
    const std::string expected =
        RumlogPeerWire::message("QsoDeleted", *RumlogQSOArchive::make(oldContact, true), "Wavelog Tolvan") +
        RumlogPeerWire::message("QsoLogged", *RumlogQSOArchive::make(newContact, false), "Wavelog Tolvan");
    std::string received;
    // TCP may split the stream into several reads, so the pieces are joined until the expected
    // length is reached or a five-second read returns nothing.
    while (received.size() < expected.size()) {
        std::string piece = receiveWithin(client.get(), 5s);
        if (piece.empty())
            break;
        received += piece;
    }
    EXPECT_EQ(received, expected);
}

TEST(RumlogPeerTolvan, StopWhileConnectedOrWaitingThenStartAgain) {
    LinkFixture fixture;
    fixture.link->start();
    Socket client = fixture.connectClient();

    fixture.link->stop();
    EXPECT_FALSE(fixture.link->isConnected());
    char byte = 0;
    // `stop()` closes the client's connection, which the client sees as end of stream.
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the connection stays open after stop()";
    // The ending loop still reports, though stop() does not wait for it.
    EXPECT_TRUE(fixture.reports->waitFor(waiting));
    // Calling stop on a link that is already stopped must pass without error.
    fixture.link->stop();

    // A new start reports after the earlier run's reports, on this thread.
    fixture.link->start();
    // Right after the second `start()`, there are two advertising reports and still one "waiting".
    // The new run's report is in place before this line.
    EXPECT_EQ(fixture.reports->count(advertising(fixture.port.port)), 2u);
    EXPECT_EQ(fixture.reports->count(waiting), 1u);
    Socket again = fixture.connectClient();
    sendAll(again.get(), "Ping");
    EXPECT_EQ(receiveWithin(again.get(), 5s), "Ping");
    again.reset();
    // The second client's disconnect brings the "waiting" count to two.
    EXPECT_TRUE(fixture.reports->waitFor(waiting, 2));

    // Stopped while waiting: the port is free again at once.
    fixture.link->stop();
    // Stopping while no client is connected adds no further "waiting" report.
    EXPECT_EQ(fixture.reports->count(waiting), 2u);
    // (Closed connections may linger in TIME_WAIT; only a listener blocks this.)
    Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAddress(fixture.port.port);
    EXPECT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(RumlogPeerTolvan, StopAndReleaseNeverWaitOnTheStateHandler) {
    // Both `stop()` and destroying the link must return while the state handler is blocked on a
    // lock that the stopping thread holds.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "destructor" : "stop()");
        // The handler takes a lock that the thread stopping the link holds, as
        // an owner's model lock would be; bounded, so that a link that does
        // wait fails the test instead of hanging it (try_lock in a loop, since
        // ThreadSanitizer does not see a timed lock).
        struct Shared {
            std::mutex gate;
            ReportLog reports;
        };
        auto shared = std::make_shared<Shared>();
        PortWithReceiver port = freePortWithReceiver();
        auto link = std::make_unique<RumlogPeerTolvan>(
            port.port, "Wavelog Tolvan", "Home via Wavelog",
            [shared](bool isConnected, const std::string& status) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                bool held = false;
                while (!(held = shared->gate.try_lock()) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                shared->reports(isConnected, status);
                if (held)
                    shared->gate.unlock();
            },
            loopbackOnly());
        link->start();
        Socket client = connectTo(port.port);
        ASSERT_TRUE(shared->reports.waitFor(connected));

        std::promise<void> stopped;
        std::future<void> done = stopped.get_future();
        // The stopper holds the gate while stopping. If stopping waited for the handler, the
        // handler would spin for its ten-second deadline and the five-second wait below would time
        // out.
        std::thread stopper([&] {
            std::lock_guard holding(shared->gate);
            if (release)
                link.reset();
            else
                link->stop();
            stopped.set_value();
        });
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "stopping waited on the blocked handler";
        stopper.join();
        // The stop's report reaches the handler once the lock is free.
        EXPECT_TRUE(shared->reports.waitFor(waiting));
    }
}

// A socket that is bound and listening occupies the fixture's port, so the link's own bind fails
// with `EADDRINUSE`.
TEST(RumlogPeerTolvan, PortInUseFailsStartWithTheBindText) {
    LinkFixture fixture;
    Socket occupant(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopbackAddress(fixture.port.port);
    ASSERT_EQ(::bind(occupant.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(occupant.get(), 1), 0);
    const std::size_t descriptors = openDescriptorCount();
    try {
        fixture.link->start();
        FAIL() << "started on a port in use";
    } catch (const RumlogPeerTolvanError& error) {
        EXPECT_EQ(error.errorCase(), RumlogPeerTolvanError::Case::socketFailure);
        const std::string text =
            "bind 127.0.0.1:" + std::to_string(fixture.port.port) + ": Address already in use";
        // `text()` holds the bare system error prefixed with the operation and endpoint, and
        // `what()` adds a fixed lead-in before it.
        EXPECT_EQ(error.text(), text);
        EXPECT_EQ(std::string(error.what()), "RUMlog peer socket failed: " + text);
    }
    // A failed start must close whatever sockets it opened. It must also report nothing, because
    // the advertising report comes only after a successful start.
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(fixture.reports->all().empty());
    EXPECT_FALSE(fixture.link->isConnected());
}

TEST(RumlogPeerTolvan, NoDescriptorLeaksAcrossStartStopCycles) {
    LinkFixture fixture;
    const std::size_t before = openDescriptorCount();
    // Even cycles connect a client and send a replacement, and odd cycles start and stop without a
    // client. Both paths must return every descriptor.
    for (int cycle = 0; cycle < 4; ++cycle) {
        fixture.link->start();
        if (cycle % 2 == 0) {
            Socket client = fixture.connectClient();
            fixture.link->sendReplacement(oldContact, newContact);
        }
        fixture.link->stop();
    }
    {
        // A link dropped while connected stops itself.
        LinkFixture other;
        other.link->start();
        Socket client = other.connectClient();
        // Destroying a link that still has a connected client stops it, and the ending loop still
        // reports "waiting".
        other.link.reset();
        EXPECT_TRUE(other.reports->waitFor(waiting));
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(RumlogPeerTolvan, PausesAfterAFailedAcceptInsteadOfSpinning) {
    auto clock = std::make_shared<RecordingClock>();
    LinkFixture fixture(clock);
    fixture.link->start();
    // Threads and the clock are in use before descriptors run out (sanitizer
    // runtimes need descriptors of their own for first-time checks).
    for (int i = 0; i < 100 && clock->sleepsOf(RumlogPeerTolvan::advertisementInterval) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    Socket stranger(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in strangerAddress = loopbackAddress(0, "127.0.0.2");
    ASSERT_EQ(::bind(stranger.get(), reinterpret_cast<sockaddr*>(&strangerAddress), sizeof strangerAddress),
              0);

    // Use up every descriptor. A blocked accept holds the one it reserved
    // (the lowest number not open); the limit goes below it, so once the
    // stranger's connection is closed every further accept fails.
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // The limit is lowered to 64 above the highest open descriptor. This keeps the filling loop
    // below short even when the original limit is large.
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, static_cast<rlim_t>(*open.rbegin()) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<Socket> filler;
    // `F_DUPFD_CLOEXEC` from 0 takes the lowest free number, so the loop fills every free slot
    // below the limit until the call fails.
    for (int fd; (fd = ::fcntl(stranger.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) {
        open.insert(fd);
        filler.emplace_back(fd);
    }
    // After filling, the only number below the limit missing from `open` is the one reserved by
    // the blocked accept. Setting the limit to that number means no new descriptor can be made
    // once it is released.
    for (int fd = 0; fd < static_cast<int>(lowered.rlim_cur); ++fd) {
        if (!open.contains(fd)) {
            rlimit belowReserved = lowered;
            belowReserved.rlim_cur = static_cast<rlim_t>(fd);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &belowReserved), 0);
            break;
        }
    }
    sockaddr_in server = loopbackAddress(fixture.port.port);
    // The accept takes the stranger's connection into the reserved slot, and the link closes it.
    // Every accept after that fails for lack of descriptors.
    ASSERT_EQ(::connect(stranger.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

    const std::string failed = "RUMlog peer accept failed";
    // At least three failures, so at least two of them had a failure before them and should have
    // been preceded by a pause.
    EXPECT_TRUE(fixture.reports->waitFor(failed, 3));
    const std::size_t failures = fixture.reports->count(failed);
    const std::size_t pauses = clock->sleepsOf(RumlogPeerTolvan::acceptRetryPause);
    EXPECT_GE(pauses, 2u);
    // Each failure after the first needs a pause before it, so the failures can exceed the
    // recorded pauses by at most one.
    EXPECT_LE(failures, pauses + 1) << "accept was retried without a pause";

    // Once descriptors are free again the link accepts as before.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    Socket client = fixture.connectClient();
    EXPECT_TRUE(fixture.link->isConnected());
    fixture.link->stop();
}

// The suite runs in a network namespace with loopback alone.
TEST(NetworkInterfaces, SystemListOfTheTestNamespaceOffersNoPrimaryInterface) {
    const std::vector<InterfaceAddress> list = NetworkInterfaces::system()->addresses();
    auto lo = std::find_if(list.begin(), list.end(), [](const InterfaceAddress& entry) {
        return entry.name == "lo" && entry.family == AF_INET;
    });
    ASSERT_NE(lo, list.end());
    EXPECT_TRUE(lo->up);
    EXPECT_TRUE(lo->loopback);
    ASSERT_TRUE(lo->ipv4Address && lo->ipv4Netmask);
    EXPECT_EQ(RumlogPeerTolvan::ipv4String(*lo->ipv4Address), "127.0.0.1");
    EXPECT_EQ(RumlogPeerTolvan::ipv4String(*lo->ipv4Netmask), "255.0.0.0");
    EXPECT_FALSE(RumlogPeerTolvan::primaryIPv4Interface(list));
    EXPECT_EQ(RumlogPeerTolvan(12060, "Wavelog Tolvan", "Home via Wavelog", nullptr).peerAddress(),
              "127.0.0.1");
}
