#pragma once

// The agent as one more RUMlog instance on RUMlog's network peer link: it
// advertises itself by UDP, accepts RUMlogNG's TCP connection, answers its
// "Ping" and writes contact replacements on that connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "Contact/ADIF.hpp"
#include "Platform/Clock.hpp"
#include "Platform/NetworkInterfaces.hpp"

namespace tolvan {

class RumlogPeerTolvanError : public std::runtime_error {
public:
    enum class Case { socketFailure, notConnected, invalidQSO, writeVerificationFailed };

    static RumlogPeerTolvanError socketFailure(std::string text);
    static RumlogPeerTolvanError notConnected();
    static RumlogPeerTolvanError invalidQSO();
    static RumlogPeerTolvanError writeVerificationFailed();

    Case errorCase() const noexcept { return case_; }
    std::string errorDescription() const { return what(); }
    // The failing step and the system's words (socketFailure only).
    const std::string& text() const noexcept { return text_; }

private:
    RumlogPeerTolvanError(Case errorCase, const std::string& description, std::string text = {});

    Case case_;
    std::string text_;
};

class RumlogPeerTolvan {
public:
    // Called with the connected flag and a status text: the start report on
    // the thread of start(), from inside start(); every later report on a
    // delivery thread of the link's own, in order, never two at once. That
    // thread holds a copy of the handler and outlives the link when it must:
    // stop() and the destructor never wait for a report to be delivered, so
    // a report (such as the "Waiting" of a stop while connected) may arrive
    // after stop() has returned or the link is gone, and the handler must
    // own, or hold weakly, whatever it uses.
    using StateHandler = std::function<void(bool connected, const std::string& status)>;

    static constexpr std::chrono::seconds advertisementInterval{7};
    // The pause after a failed accept, so that a lasting failure (for
    // example no file descriptors left) does not spin.
    static constexpr std::chrono::milliseconds acceptRetryPause{100};

    // Chooses the interface; opens nothing.
    RumlogPeerTolvan(std::uint16_t port, std::string stationName, std::string logName,
                     StateHandler stateHandler,
                     std::shared_ptr<const NetworkInterfaces> interfaces = NetworkInterfaces::system(),
                     std::shared_ptr<const Clock> clock = Clock::system());
    // Stops the link; returns without waiting for reports still to deliver.
    ~RumlogPeerTolvan();
    RumlogPeerTolvan(const RumlogPeerTolvan&) = delete;
    RumlogPeerTolvan& operator=(const RumlogPeerTolvan&) = delete;

    // Opens the sockets, starts advertising and accepting; nothing when
    // already running. Calls the state handler with the start report before
    // it returns, after any reports of an earlier run are delivered, so the
    // caller must not hold what the handler takes. Throws
    // RumlogPeerTolvanError (socketFailure). Call start() and stop() from
    // the owner's thread, not from the state handler.
    void start();
    // Stops advertising, ends the accept-and-read loop and closes every
    // socket; returns once the link's threads have left its sockets, without
    // waiting for the state handler, which may be running or blocked. The
    // caller may hold what the handler takes. Safe at any time.
    void stop();
    // A RUMlogNG connection is held.
    bool isConnected() const;
    // Writes the deletion of `oldRecord` and the log of `newRecord` in one
    // piece. Throws RumlogPeerTolvanError (invalidQSO and notConnected before
    // writing anything, socketFailure when the write fails) and
    // keyedarchive::KeyedArchiveError.
    void sendReplacement(const ADIFRecord& oldRecord, const ADIFRecord& newRecord);

    std::uint16_t port() const noexcept { return port_; }
    const std::string& peerAddress() const noexcept { return peerAddress_; }
    const std::vector<std::string>& advertisementHosts() const noexcept { return advertisementHosts_; }
    const std::string& stationName() const noexcept { return stationName_; }
    const std::string& logName() const noexcept { return logName_; }

    struct IPv4Interface {
        std::string name;
        std::string address;
        std::string broadcast;
        bool operator==(const IPv4Interface&) const = default;
    };
    // The primary up, non-loopback IPv4 interface of the list: "en0", else
    // the first "en…", else the first; absent when there is none.
    static std::optional<IPv4Interface> primaryIPv4Interface(const std::vector<InterfaceAddress>& addresses);
    // Dotted form; absent when it cannot be formatted.
    static std::optional<std::string> ipv4String(in_addr address);

private:
    void advertiseLoop(std::stop_token stop);
    void advertise();
    std::string advertisementText() const;
    void run(std::stop_token stop, int listener);
    void readPeer(int socket);
    void writeAll(std::string_view data, int socket);
    void report(bool connected, std::string status) const;

    const std::uint16_t port_;
    std::string peerAddress_;
    std::vector<std::string> advertisementHosts_;
    const std::string stationName_;
    const std::string logName_;
    const StateHandler stateHandler_;
    const std::shared_ptr<const Clock> clock_;

    mutable std::mutex lock_; // running_ and the three socket numbers
    std::mutex writeLock_;    // one whole write at a time on the connection
    int advertiserSocket_ = -1;
    int listenerSocket_ = -1;
    int connectionSocket_ = -1;
    bool running_ = false;

    // The reports of one run, shared with the thread that delivers them; set
    // by start() before the loop starts, read by the loop.
    struct Reports;
    std::shared_ptr<Reports> reports_;

    // The advertisement timer and the accept-and-read loop; owner's thread only.
    std::jthread advertiser_;
    std::jthread loop_;
};

} // namespace tolvan
