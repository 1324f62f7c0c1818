/*
 * Receives IPv4 UDP datagrams on the calling thread and hands each to a callback. run checks the
 * port and idle timeout, then opens a socket, sets its options and binds it. It then loops on poll
 * over the socket and, when a stop can be requested, an eventfd that a stop_callback writes to.
 * Each datagram is read without blocking and passed on with its sender and a timestamp from the
 * injected clock. The loop ends on a packet count, an idle deadline or a stop, and every failed
 * call becomes a UDPListenerError carrying errno and its message.
 */
#include "Rumlog/UDPDatagramListener.hpp"

#include "Platform/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvan {

namespace {

using Descriptor = FileDescriptor;

// The code is passed in rather than read here; the message comes from std::generic_category.
[[noreturn]] void failSystemCall(std::string operation, int code) {
    throw UDPListenerError::systemCall(std::move(operation), code, std::generic_category().message(code));
}

// Wakes the receive loop from another thread when a stop is requested.
struct Waker {
    // Borrowed from `wake` in run, which owns and closes it.
    int fd;
    // An eventfd takes exactly 8 bytes, which add to its counter; a counter that is already
    // nonzero still reads as ready, so a failed or repeated write changes nothing poll sees.
    void operator()() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
};

// Beyond this an idle timeout means "practically never"; it keeps the
// conversions below from overflowing.
constexpr double longestIdleTimeout = 1e9;

} // namespace

UDPListenerError::UDPListenerError(Value value, const std::string& text)
    : std::runtime_error(text), value_(std::move(value)) {}

// The text is built before `address` is moved into the variant.
UDPListenerError UDPListenerError::invalidAddress(std::string address) {
    const std::string text = "Invalid IPv4 bind address: " + address;
    return UDPListenerError(InvalidAddress{std::move(address)}, text);
}

UDPListenerError UDPListenerError::invalidPort(std::uint16_t port) {
    return UDPListenerError(InvalidPort{port}, "Invalid UDP port: " + std::to_string(port));
}

// For example systemCall("poll", 4, m) gives "poll failed (errno 4): " followed by m.
UDPListenerError UDPListenerError::systemCall(std::string operation, std::int32_t code, std::string message) {
    const std::string text = operation + " failed (errno " + std::to_string(code) + "): " + message;
    return UDPListenerError(SystemCall{std::move(operation), code, std::move(message)}, text);
}

// For example, 100 becomes 1024 and 100000 becomes 65535; a null clock falls back to the system
// clock.
UDPDatagramListener::UDPDatagramListener(std::string bindAddress, std::uint16_t port,
                                         std::int64_t receiveBufferSize, std::shared_ptr<const Clock> clock)
    : bindAddress_(std::move(bindAddress)), port_(port),
      receiveBufferSize_(static_cast<int>(std::clamp<std::int64_t>(receiveBufferSize, 1024, 65535))),
      clock_(clock ? std::move(clock) : Clock::system()) {}

// For example, 2.75 gives tv_sec 2 and tv_usec 750000, and 5e9 is capped to 1e9 seconds; negative
// values are rejected by run, not here.
timeval UDPDatagramListener::receiveTimeout(double idleTimeout) noexcept {
    const double seconds = std::min(idleTimeout, longestIdleTimeout);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1000000.0);
    return value;
}

void UDPDatagramListener::run(std::optional<std::int64_t> maxPackets, std::optional<double> idleTimeout,
                              const DatagramHandler& onDatagram, std::stop_token stop) const {
    if (port_ == 0) {
        throw UDPListenerError::invalidPort(0);
    }
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (idleTimeout && !(std::isfinite(*idleTimeout) && *idleTimeout >= 0)) {
        throw std::invalid_argument("The idle timeout must be a finite, non-negative number of seconds.");
    }

    // SOCK_CLOEXEC keeps the socket out of any process started by exec.
    const Descriptor receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!receiver.valid()) {
        failSystemCall("socket", errno);
    }
    const int one = 1;
    if (::setsockopt(receiver.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        failSystemCall("setsockopt(SO_REUSEADDR)", errno);
    }
    if (idleTimeout) {
        const timeval timeout = receiveTimeout(*idleTimeout);
        if (::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            failSystemCall("setsockopt(SO_RCVTIMEO)", errno);
        }
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (bindAddress_ == "0.0.0.0") {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, bindAddress_.c_str(), &address.sin_addr) != 1) {
        throw UDPListenerError::invalidAddress(bindAddress_);
    }
    if (::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failSystemCall("bind", errno);
    }

    // Bind errors still surface for a count below 1, but nothing is received.
    if (maxPackets && *maxPackets < 1) {
        return;
    }

    // Declared before the callback so that it outlives it.
    Descriptor wake;
    std::optional<std::stop_callback<Waker>> onStop;
    // Without a possible stop, `wake` stays invalid and poll watches only the socket.
    if (stop.stop_possible()) {
        wake = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.valid()) {
            failSystemCall("eventfd", errno);
        }
        // A stop_callback runs at once if the stop was already requested, so the first poll sees
        // it.
        onStop.emplace(stop, Waker{wake.get()});
    }

    using std::chrono::steady_clock;
    std::optional<steady_clock::duration> idle;
    if (idleTimeout) {
        idle = std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double>(std::min(*idleTimeout, longestIdleTimeout)));
    }

    std::int64_t received = 0;
    // With no idle timeout the deadline is never reached and poll waits with -1, so it never
    // returns 0.
    steady_clock::time_point deadline = idle ? steady_clock::now() + *idle : steady_clock::time_point::max();
    for (;;) {
        int waitMilliseconds = -1;
        if (idle) {
            const auto remaining = deadline - steady_clock::now();
            if (remaining <= steady_clock::duration::zero()) {
                waitMilliseconds = 0;
            } else {
                // Rounded up so poll does not wake just short of the deadline and spin; 0.4 ms
                // remaining waits 1 ms.
                const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
                waitMilliseconds = static_cast<int>(std::min<std::int64_t>(milliseconds, INT_MAX));
            }
        }
        // When `wake` is invalid the count passed to poll is 1, so the second entry is ignored.
        pollfd watched[2] = {{receiver.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(watched, wake.valid() ? 2 : 1, waitMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            failSystemCall("poll", errno);
        }
        // Checked before the socket, so a stop ends the run even with datagrams waiting.
        if (wake.valid() && watched[1].revents != 0) {
            return; // stop requested
        }
        // A timeout that comes back before the deadline, for example after rounding, just waits
        // again.
        if (ready == 0) {
            if (steady_clock::now() >= deadline) {
                return; // idle: nothing arrived in time
            }
            continue;
        }

        // A fresh buffer each time, because it is moved into the datagram.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(receiveBufferSize_), 0);
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // Non-blocking: poll does the waiting, so that a stop request is seen.
        const ssize_t length = ::recvfrom(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (length < 0) {
            const int code = errno;
            // Readiness can be spurious, so no datagram may be there to read.
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
                continue;
            }
            failSystemCall("recvfrom", code);
        }
        // recvfrom returns at most the buffer's size; the rest of a longer datagram is lost.
        buffer.resize(static_cast<std::size_t>(length));

        UDPDatagram datagram;
        datagram.data = std::move(buffer);
        char text[16] = {};
        datagram.sourceAddress = ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text) != nullptr
                                     ? std::string(text)
                                     : "unknown";
        datagram.sourcePort = ntohs(sender.sin_port);
        // The injected clock stamps the datagram, while deadlines use steady_clock so that clock
        // changes do not move them.
        datagram.receivedAt = clock_->now();
        // An exception from the handler leaves run at this point.
        onDatagram(std::move(datagram));

        ++received;
        if (maxPackets && received >= *maxPackets) {
            return;
        }
        if (idle) {
            // The idle deadline restarts after each datagram, so it measures silence since the
            // last one.
            deadline = steady_clock::now() + *idle;
        }
    }
}

} // namespace tolvan
