#pragma once

// Receives IPv4 UDP datagrams on one port, on the calling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <sys/time.h>

#include "Platform/Clock.hpp"

namespace tolvan {

struct UDPDatagram {
    std::vector<std::uint8_t> data;
    std::string sourceAddress; // dotted IPv4, or "unknown"
    std::uint16_t sourcePort = 0;
    std::chrono::system_clock::time_point receivedAt;

    bool operator==(const UDPDatagram&) const = default;
};

class UDPListenerError : public std::runtime_error {
public:
    struct InvalidAddress {
        std::string address;
        bool operator==(const InvalidAddress&) const = default;
    };
    struct InvalidPort {
        std::uint16_t port = 0;
        bool operator==(const InvalidPort&) const = default;
    };
    struct SystemCall {
        std::string operation;
        std::int32_t code = 0;
        std::string message;
        bool operator==(const SystemCall&) const = default;
    };
    using Value = std::variant<InvalidAddress, InvalidPort, SystemCall>;

    // "Invalid IPv4 bind address: <address>"
    static UDPListenerError invalidAddress(std::string address);
    // "Invalid UDP port: <port>"
    static UDPListenerError invalidPort(std::uint16_t port);
    // "<operation> failed (errno <code>): <message>"
    static UDPListenerError systemCall(std::string operation, std::int32_t code, std::string message);

    const Value& value() const noexcept { return value_; }
    bool operator==(const UDPListenerError& other) const noexcept { return value_ == other.value_; }

private:
    UDPListenerError(Value value, const std::string& text);
    Value value_;
};

class UDPDatagramListener final {
public:
    using DatagramHandler = std::function<void(UDPDatagram)>;

    // Opens nothing. The buffer size is clamped to 1024...65535.
    UDPDatagramListener(std::string bindAddress, std::uint16_t port, std::int64_t receiveBufferSize,
                        std::shared_ptr<const Clock> clock = Clock::system());

    const std::string& bindAddress() const noexcept { return bindAddress_; }
    std::uint16_t port() const noexcept { return port_; }
    int receiveBufferSize() const noexcept { return receiveBufferSize_; }

    // Binds and receives on the calling thread, handing each datagram to
    // `onDatagram`, until `maxPackets` datagrams have arrived, none arrived
    // for `idleTimeout` seconds, or `stop` is requested (all normal ends). A
    // datagram longer than the buffer is cut. Throws UDPListenerError, or
    // whatever `onDatagram` throws; the socket is closed on every way out.
    // `idleTimeout` must be finite and not negative; 0 ends the run as soon
    // as no datagram is waiting.
    void run(std::optional<std::int64_t> maxPackets, std::optional<double> idleTimeout,
             const DatagramHandler& onDatagram, std::stop_token stop = {}) const;

    // The receive timeout for an idle timeout: whole seconds and the
    // microseconds of the fraction, both cut toward zero.
    static timeval receiveTimeout(double idleTimeout) noexcept;

private:
    std::string bindAddress_;
    std::uint16_t port_;
    int receiveBufferSize_;
    std::shared_ptr<const Clock> clock_;
};

} // namespace tolvan
