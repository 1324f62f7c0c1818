/*
 * Tests the UDP datagram listener against real loopback sockets: buffer-size clamping, timeout
 * conversion, setup errors, delivery up to a packet limit, truncation, idle timeouts, callback
 * exceptions, stop requests and signal interruptions. Blocking runs go through BackgroundRun,
 * which runs the listener on a jthread and collects datagrams under a mutex. sendUntil keeps
 * sending from a LoopbackSocket until a condition holds. Descriptor counts read from /proc/self/fd
 * before and after a run show whether the listener closed what it opened.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Rumlog/UDPDatagramListener.hpp"
#include "Support/TestPorts.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd, a Linux interface; the iterator's own directory descriptor
// is open during every count, so it cancels out when two counts are compared.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Fixes the wall time so receivedAt can be compared exactly. The monotonic time stays real, and
// sleep returns at once.
class FixedClock final : public Clock {
public:
    static constexpr std::chrono::system_clock::time_point time{std::chrono::seconds{1704447015}};
    std::chrono::system_clock::time_point now() const override { return time; }
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
    void sleep(std::chrono::nanoseconds, std::stop_token) const override {}
};

// A UDP socket on 127.0.0.1 with a kernel-chosen port. Without SO_REUSEADDR
// it also keeps a listener from binding that port.
class LoopbackSocket {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. On
    // failure, errno is saved before close, which may overwrite it, and the socket is closed so
    // the throwing constructor leaks no descriptor.
    LoopbackSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int code = errno;
            ::close(fd_);
            throw std::system_error(code, std::generic_category(), "bind");
        }
        port_ = ntohs(address.sin_port);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    // The sendto result is not checked; a datagram that is lost is covered by sendUntil sending
    // again, and MSG_NOSIGNAL asks that no SIGPIPE be raised.
    void sendTo(std::uint16_t port, std::string_view payload) const {
        const sockaddr_in target = loopback(port);
        ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Takes a port from the shared test-port helper; only the first member of the returned pair is
// used.
std::uint16_t freePort() {
    return tolvan::testsupport::reservedTestPort().first;
}

// Runs a listener on its own thread and collects what it delivers. Leaving
// scope requests a stop and joins, so a listener that fails to end never
// hangs the test.
class BackgroundRun {
public:
    // The jthread passes its own stop token to run, so requestStop or destroying the jthread ends
    // a waiting run. Datagrams reach the callback on the listener thread and are appended under
    // mutex_. An exception from run, setup failures included, is kept in error_ for join.
    // finished_ is set last either way.
    BackgroundRun(const UDPDatagramListener& listener, std::optional<std::int64_t> maxPackets,
                  std::optional<double> idleTimeout)
        : thread_([this, &listener, maxPackets, idleTimeout](std::stop_token stop) {
              try {
                  listener.run(
                      maxPackets, idleTimeout,
                      [this](UDPDatagram datagram) {
                          const std::lock_guard lock(mutex_);
                          datagrams_.push_back(std::move(datagram));
                      },
                      stop);
              } catch (...) {
                  const std::lock_guard lock(mutex_);
                  error_ = std::current_exception();
              }
              finished_ = true;
          }) {}

    // finished_ is atomic, so the test thread can poll it without the mutex.
    bool finished() const { return finished_; }
    std::size_t received() const {
        const std::lock_guard lock(mutex_);
        return datagrams_.size();
    }
    std::vector<UDPDatagram> datagrams() const {
        const std::lock_guard lock(mutex_);
        return datagrams_;
    }
    // Rethrows what run threw.
    void join() {
        thread_.join();
        // error_ is read without the mutex because thread_.join has already waited for the thread,
        // so its write is complete.
        if (error_) {
            std::rethrow_exception(error_);
        }
    }
    void requestStop() { thread_.request_stop(); }
    pthread_t nativeHandle() { return thread_.native_handle(); }

    // Waits up to ten seconds for the condition.
    static bool waitFor(const std::function<bool()>& condition) {
        // Polls every 5 ms and checks the condition before the deadline, so a condition that is
        // already true returns true at once.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<UDPDatagram> datagrams_;
    std::exception_ptr error_;
    std::atomic<bool> finished_{false};
    std::jthread thread_; // last: starts once the rest is ready
};

// The listener binds on its own thread, so a sender repeats until it is heard.
void sendUntil(const LoopbackSocket& sender, std::uint16_t port, const std::vector<std::string>& payloads,
               const std::function<bool()>& done) {
    // Each failed check sends the next payload in turn; next modulo the count cycles them, so with
    // three payloads the fourth send repeats the first. done is tested before sending, so nothing
    // more goes out once it holds, and the ten-second limit of waitFor bounds the loop.
    std::size_t next = 0;
    BackgroundRun::waitFor([&] {
        if (done()) {
            return true;
        }
        sender.sendTo(port, payloads[next++ % payloads.size()]);
        return false;
    });
}

// Values below 1024, negatives included, rise to 1024, values above 65535 fall to 65535, and
// values in between pass unchanged. The listener is only constructed here, never run.
TEST(UDPDatagramListener, ClampsTheBufferSize) {
    const std::vector<std::pair<std::int64_t, int>> cases = {{100, 1024},  {-5, 1024},     {1024, 1024},
                                                             {4096, 4096}, {65535, 65535}, {100000, 65535}};
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(UDPDatagramListener("127.0.0.1", 12060, given).receiveBufferSize(), expected) << given;
    }
}

// The whole seconds go to tv_sec and the fraction times one million to tv_usec: 0.75 gives 0 and
// 750000, 3.25 gives 3 and 250000.
TEST(UDPDatagramListener, ReceiveTimeoutCutsSecondsAndMicroseconds) {
    const std::vector<std::tuple<double, time_t, suseconds_t>> cases = {
        {2.5, 2, 500000}, {0.0, 0, 0}, {1.0, 1, 0}, {0.75, 0, 750000}, {3.25, 3, 250000}};
    for (const auto& [seconds, wholeSeconds, microseconds] : cases) {
        const timeval value = UDPDatagramListener::receiveTimeout(seconds);
        EXPECT_EQ(value.tv_sec, wholeSeconds) << seconds;
        EXPECT_EQ(value.tv_usec, microseconds) << seconds;
    }
}

TEST(UDPDatagramListener, SetupFailuresAreReportedAndLeaveNothingOpen) {
    const LoopbackSocket occupied;
    const auto ignore = [](UDPDatagram) { ADD_FAILURE() << "no datagram expected"; };
    struct Case {
        std::string address;
        std::uint16_t port;
        UDPListenerError expected;
        std::string text;
    };
    // localhost, a five-part address, an IPv6 address and an empty string are all rejected as IPv4
    // bind addresses. The port held by occupied makes bind fail with EADDRINUSE, and the message
    // carries the errno number and its generic-category text.
    const std::vector<Case> cases = {
        {"127.0.0.1", 0, UDPListenerError::invalidPort(0), "Invalid UDP port: 0"},
        {"localhost", freePort(), UDPListenerError::invalidAddress("localhost"),
         "Invalid IPv4 bind address: localhost"},
        {"127.0.0.1.5", freePort(), UDPListenerError::invalidAddress("127.0.0.1.5"),
         "Invalid IPv4 bind address: 127.0.0.1.5"},
        {"::1", freePort(), UDPListenerError::invalidAddress("::1"), "Invalid IPv4 bind address: ::1"},
        {"", freePort(), UDPListenerError::invalidAddress(""), "Invalid IPv4 bind address: "},
        {"127.0.0.1", occupied.port(),
         UDPListenerError::systemCall("bind", EADDRINUSE, std::generic_category().message(EADDRINUSE)),
         "bind failed (errno " + std::to_string(EADDRINUSE) +
             "): " + std::generic_category().message(EADDRINUSE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before = openDescriptorCount();
        try {
            UDPDatagramListener(c.address, c.port, 2048).run(std::nullopt, 0.0, ignore);
            ADD_FAILURE() << "run did not fail";
        } catch (const UDPListenerError& error) {
            EXPECT_EQ(error, c.expected);
            EXPECT_EQ(std::string(error.what()), c.text);
        }
        // An equal count means any socket opened before the failing step was closed again.
        EXPECT_EQ(openDescriptorCount(), before);
    }

    // Negative, NaN and infinite idle timeouts throw std::invalid_argument rather than
    // UDPListenerError, and these too leave no descriptor open.
    const std::size_t before = openDescriptorCount();
    for (const double bad :
         {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(UDPDatagramListener("127.0.0.1", freePort(), 2048).run(std::nullopt, bad, ignore),
                     std::invalid_argument);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(UDPDatagramListener, MaxPacketsBelowOneBindsAndReturns) {
    const auto ignore = [](UDPDatagram) { ADD_FAILURE() << "no datagram expected"; };
    // No idle timeout: returning at all shows that nothing was awaited.
    UDPDatagramListener("127.0.0.1", freePort(), 2048).run(0, std::nullopt, ignore);
    UDPDatagramListener("127.0.0.1", freePort(), 2048).run(-3, std::nullopt, ignore);

    // The occupied port still makes a zero-limit run throw, which shows that binding happens
    // before the limit is considered.
    const LoopbackSocket occupied;
    EXPECT_THROW(UDPDatagramListener("127.0.0.1", occupied.port(), 2048).run(0, std::nullopt, ignore),
                 UDPListenerError);
}

TEST(UDPDatagramListener, DeliversDatagramsAndEndsAtMaxPackets) {
    const std::uint16_t port = freePort();
    const UDPDatagramListener listener("127.0.0.1", port, 2048, std::make_shared<FixedClock>());
    const LoopbackSocket sender;
    // The count is taken after sender exists, so only descriptors of the listener's run are
    // compared.
    const std::size_t before = openDescriptorCount();
    // std::string with length 3 keeps the zero byte; the empty payload is a valid zero-length
    // datagram.
    const std::vector<std::string> payloads = {"<AppInfo/>", std::string("a\0b", 3), ""};
    {
        BackgroundRun run(listener, 3, std::nullopt);
        // Keeps sending after the third: a listener that went on would collect more.
        sendUntil(sender, port, payloads, [&] { return run.finished(); });
        ASSERT_TRUE(run.finished());
        run.join();
        const auto datagrams = run.datagrams();
        // Exactly three datagrams, although sendUntil may have sent more, is what shows the run
        // stopped at its limit.
        ASSERT_EQ(datagrams.size(), 3U);
        for (const auto& datagram : datagrams) {
            const std::string data(datagram.data.begin(), datagram.data.end());
            EXPECT_NE(std::find(payloads.begin(), payloads.end(), data), payloads.end()) << data;
            EXPECT_EQ(datagram.sourceAddress, "127.0.0.1");
            EXPECT_EQ(datagram.sourcePort, sender.port());
            EXPECT_EQ(datagram.receivedAt, FixedClock::time);
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(UDPDatagramListener, CutsDatagramsLongerThanTheBuffer) {
    const std::uint16_t port = freePort();
    const UDPDatagramListener listener("0.0.0.0", port, 100); // becomes 1024
    const LoopbackSocket sender;
    std::string payload;
    for (int i = 0; i < 3000; ++i) {
        payload += static_cast<char>('a' + i % 26);
    }
    BackgroundRun run(listener, 1, std::nullopt);
    sendUntil(sender, port, {payload}, [&] { return run.finished(); });
    run.join();
    const auto datagrams = run.datagrams();
    ASSERT_EQ(datagrams.size(), 1U);
    EXPECT_EQ(std::string(datagrams[0].data.begin(), datagrams[0].data.end()), payload.substr(0, 1024));
}

// Both 0.0 and 0.2 return without error when nothing arrives. In the second part the run has no
// packet limit, so only 0.3 s of silence ends it. More than one datagram may be counted, because
// sendUntil can send again before received() reports the first.
TEST(UDPDatagramListener, IdleTimeoutIsANormalEnd) {
    // Nothing arrives at all.
    for (const double idle : {0.0, 0.2}) {
        const UDPDatagramListener listener("127.0.0.1", freePort(), 2048);
        listener.run(std::nullopt, idle, [](UDPDatagram) { ADD_FAILURE() << "no datagram expected"; });
    }

    // The silence after the last datagram ends the run.
    const std::uint16_t port = freePort();
    const UDPDatagramListener listener("127.0.0.1", port, 2048);
    const LoopbackSocket sender;
    BackgroundRun run(listener, std::nullopt, 0.3);
    sendUntil(sender, port, {"one"}, [&] { return run.received() > 0; });
    EXPECT_TRUE(BackgroundRun::waitFor([&] { return run.finished(); }));
    EXPECT_NO_THROW(run.join());
    EXPECT_GE(run.received(), 1U);
}

// The handler throws on the first datagram. run must pass that exact exception on, unwrapped, and
// close its socket on the way out; the descriptor count and a fresh bind to the same port show the
// socket was closed.
TEST(UDPDatagramListener, CallbackErrorPassesThroughAndFreesThePort) {
    const std::uint16_t port = freePort();
    const UDPDatagramListener listener("127.0.0.1", port, 2048);
    const LoopbackSocket sender;
    const std::size_t before = openDescriptorCount();
    std::atomic<bool> ended{false};
    std::exception_ptr error;
    // ended is set only after the exception is stored, and thread.join orders both writes before
    // the reads below.
    std::jthread thread([&] {
        try {
            listener.run(std::nullopt, std::nullopt,
                         [](UDPDatagram) { throw std::runtime_error("handler refused"); });
        } catch (...) {
            error = std::current_exception();
        }
        ended = true;
    });
    sendUntil(sender, port, {"x"}, [&] { return ended.load(); });
    thread.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& thrown) {
        EXPECT_STREQ(thrown.what(), "handler refused");
    }
    EXPECT_EQ(openDescriptorCount(), before);

    // Closed means free: a socket without SO_REUSEADDR can take the port.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = LoopbackSocket::loopback(port);
    EXPECT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(probe);
}

// With no limit and no timeout, only the stop request can end this run, and it must end without an
// exception; the sleep lets the thread reach its wait before the stop arrives.
TEST(UDPDatagramListener, StopRequestEndsAWaitingRun) {
    const std::size_t before = openDescriptorCount();
    const UDPDatagramListener listener("127.0.0.1", freePort(), 2048);
    {
        BackgroundRun run(listener, std::nullopt, std::nullopt);
        std::this_thread::sleep_for(50ms); // let it reach the wait
        run.requestStop();
        EXPECT_TRUE(BackgroundRun::waitFor([&] { return run.finished(); }));
        EXPECT_NO_THROW(run.join());
    }
    // A stop requested before the run begins ends it at once too.
    std::stop_source stopped;
    stopped.request_stop();
    // Runs on the test thread with no limit, no timeout and a token already stopped, so it can
    // only return if run checks the token before waiting.
    listener.run(
        std::nullopt, std::nullopt, [](UDPDatagram) {}, stopped.get_token());
    EXPECT_EQ(openDescriptorCount(), before);
}

void ignoreSignal(int) {}

// SIGUSR1 with an empty handler and no SA_RESTART makes a blocking wait on the listener thread
// return with EINTR. Twenty signals 5 ms apart must neither end the run nor raise an error, and
// the one datagram sent afterwards must still be delivered. The previous action is restored at the
// end.
TEST(UDPDatagramListener, InterruptedWaitsAreRetried) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const std::uint16_t port = freePort();
    const UDPDatagramListener listener("127.0.0.1", port, 2048);
    const LoopbackSocket sender;
    {
        // The 30 s idle timeout lasts far beyond the signalling, so a wait that treated EINTR as a
        // timeout or an error would end with no datagram or with an exception.
        BackgroundRun run(listener, 1, 30.0);
        for (int i = 0; i < 20 && !run.finished(); ++i) {
            ::pthread_kill(run.nativeHandle(), SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        sendUntil(sender, port, {"after the signals"}, [&] { return run.finished(); });
        EXPECT_NO_THROW(run.join());
        EXPECT_EQ(run.received(), 1U);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
} // namespace tolvan
