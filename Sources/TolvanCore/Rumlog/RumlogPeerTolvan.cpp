/*
 * Acts as a RUMlog peer that RUMlogNG connects to. It broadcasts an AppInfo advertisement over UDP
 * at an interval, accepts one TCP connection at a time from its own address, answers pings, and
 * writes QSO replacement messages to the open connection. start creates both sockets and then runs
 * the advertiser and the accept/read loop on two jthreads; stop must wake and join them in a fixed
 * order. lock_ guards running_ and the three socket numbers that the caller and both threads
 * share. Connection-state reports from the loop go through a Reports queue that a detached thread
 * delivers.
 */
#include "Rumlog/RumlogPeerTolvan.hpp"

#include "Platform/FileDescriptor.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unicode/ustring.h>

#include "Rumlog/RumlogQSOArchive.hpp"

namespace tolvan {

namespace {

std::string systemErrorText(int error) {
    return std::error_code(error, std::system_category()).message();
}

// With no destination buffer, U_BUFFER_OVERFLOW_ERROR means the input converted and only the
// zero-size buffer was too small. Empty input ends in success or a not-terminated warning, and any
// other error, such as an ill-formed sequence, gives false.
bool isUTF8(const char* bytes, std::size_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, bytes, static_cast<int32_t>(length), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

// Turns a boolean socket option on. A failure is ignored, and start goes on without the option.
void setOption(int socket, int option) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, option, &on, sizeof on);
}

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    // inet_addr already returns network byte order, so no htonl is needed.
    result.sin_addr.s_addr = ::inet_addr(address.c_str());
    return result;
}

} // namespace

// The loop posts its reports here and a detached thread delivers them, so
// that the loop never waits on the handler and stop(), which waits on the
// loop, never does either. The delivering thread owns this and the handler
// copy in it, and touches nothing of the link.
struct RumlogPeerTolvan::Reports {
    explicit Reports(StateHandler stateHandler) : handler(std::move(stateHandler)) {}

    void post(bool connected, std::string status) {
        {
            std::lock_guard guard(mutex);
            pending.emplace_back(connected, std::move(status));
        }
        changed.notify_all();
    }
    // No more posts: the delivering thread ends once the rest is delivered.
    void close() {
        {
            std::lock_guard guard(mutex);
            closed = true;
        }
        changed.notify_all();
    }
    // Blocks until close() has been called and every queued report has been handed to the handler.
    void waitUntilDelivered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return delivered; });
    }

    // The mutex is released around each handler call, so post never waits while the handler runs.
    // The loop ends only when the queue is empty and closed is set, so reports posted before
    // close() are still delivered.
    static void deliver(const std::shared_ptr<Reports>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return !self->pending.empty() || self->closed; });
            if (self->pending.empty())
                break;
            auto [connected, status] = std::move(self->pending.front());
            self->pending.pop_front();
            lock.unlock();
            if (self->handler)
                self->handler(connected, status);
            lock.lock();
        }
        self->delivered = true;
        self->changed.notify_all();
    }

    // A copy of the link's handler. The delivering thread uses it without touching the link, which
    // may be destroyed meanwhile.
    const StateHandler handler;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<bool, std::string>> pending;
    bool closed = false;
    bool delivered = false;
};

RumlogPeerTolvanError::RumlogPeerTolvanError(Case errorCase, const std::string& description, std::string text)
    : std::runtime_error(description), case_(errorCase), text_(std::move(text)) {}

RumlogPeerTolvanError RumlogPeerTolvanError::socketFailure(std::string text) {
    return RumlogPeerTolvanError(Case::socketFailure, "RUMlog peer socket failed: " + text, text);
}

RumlogPeerTolvanError RumlogPeerTolvanError::notConnected() {
    return RumlogPeerTolvanError(
        Case::notConnected,
        "RUMlog is not connected to the Wavelog Tolvan peer. Enable \u2018Listen to other "
        "RUMlog instances\u2019 and tick Import for Wavelog Tolvan in RUMlog Network status.");
}

RumlogPeerTolvanError RumlogPeerTolvanError::invalidQSO() {
    return RumlogPeerTolvanError(
        Case::invalidQSO,
        "The QSO did not contain enough date, time, callsign, band, and mode data for RUMlog peer sync.");
}

RumlogPeerTolvanError RumlogPeerTolvanError::writeVerificationFailed() {
    return RumlogPeerTolvanError(
        Case::writeVerificationFailed,
        "RUMlog did not expose the requested replacement on readback; the reconciliation "
        "baseline was not advanced.");
}

RumlogPeerTolvan::RumlogPeerTolvan(std::uint16_t port, std::string stationName, std::string logName,
                                   StateHandler stateHandler,
                                   std::shared_ptr<const NetworkInterfaces> interfaces,
                                   std::shared_ptr<const Clock> clock)
    : port_(port), stationName_(std::move(stationName)), logName_(std::move(logName)),
      stateHandler_(std::move(stateHandler)), clock_(clock ? std::move(clock) : Clock::system()) {
    std::optional<IPv4Interface> primary;
    if (interfaces)
        primary = primaryIPv4Interface(interfaces->addresses());
    // With a usable interface, the link binds to its address and advertises to its subnet
    // broadcast and to 255.255.255.255. Without one, it uses loopback and 127.255.255.255.
    if (primary) {
        peerAddress_ = primary->address;
        advertisementHosts_ = {primary->broadcast, "255.255.255.255"};
    } else {
        peerAddress_ = "127.0.0.1";
        advertisementHosts_ = {"127.0.0.1", "127.255.255.255"};
    }
}

// Stopping here joins both threads, which capture this, before the members they use are destroyed.
RumlogPeerTolvan::~RumlogPeerTolvan() {
    stop();
}

std::optional<std::string> RumlogPeerTolvan::ipv4String(in_addr address) {
    char buffer[16];
    if (!::inet_ntop(AF_INET, &address, buffer, sizeof buffer))
        return std::nullopt;
    return std::string(buffer);
}

std::optional<RumlogPeerTolvan::IPv4Interface>
RumlogPeerTolvan::primaryIPv4Interface(const std::vector<InterfaceAddress>& addresses) {
    std::vector<IPv4Interface> kept;
    for (const auto& entry : addresses) {
        if (entry.family != AF_INET || !entry.up || entry.loopback || !entry.ipv4Address ||
            !entry.ipv4Netmask)
            continue;
        in_addr broadcast{};
        broadcast.s_addr = entry.ipv4Address->s_addr | ~entry.ipv4Netmask->s_addr;
        auto address = ipv4String(*entry.ipv4Address);
        auto broadcastText = ipv4String(broadcast);
        if (!address || !broadcastText)
            continue;
        kept.push_back({entry.name, *address, *broadcastText});
    }
    // The preference order is en0, then any interface whose name starts with "en", then the first
    // kept entry in the given order.
    for (const auto& entry : kept)
        if (entry.name == "en0")
            return entry;
    for (const auto& entry : kept)
        if (entry.name.starts_with("en"))
            return entry;
    if (!kept.empty())
        return kept.front();
    return std::nullopt;
}

void RumlogPeerTolvan::report(bool connected, std::string status) const {
    // reports_ is set by start() before the loop thread exists, so calls from the loop always find
    // a queue.
    reports_->post(connected, std::move(status));
}

void RumlogPeerTolvan::start() {
    {
        std::lock_guard guard(lock_);
        if (running_)
            return;
    }
    // Threads of an earlier run that could not be joined by its stop().
    if (advertiser_.joinable())
        advertiser_.join();
    // The get_id check keeps a thread from trying to join itself.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id())
        loop_.join();

    // Until release() below, each socket is held by a FileDescriptor. Every throw between here and
    // there leaves running_ false and the socket members untouched.
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        throw RumlogPeerTolvanError::socketFailure("create: " + systemErrorText(errno));
    // These options let a restart bind the same port at once, even while earlier connections
    // linger in TIME_WAIT.
    setOption(listener.get(), SO_REUSEADDR);
    setOption(listener.get(), SO_REUSEPORT);
    sockaddr_in address = socketAddress(peerAddress_, port_);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw RumlogPeerTolvanError::socketFailure("bind " + peerAddress_ + ":" + std::to_string(port_) +
                                                   ": " + systemErrorText(errno));
    if (::listen(listener.get(), 4) != 0)
        throw RumlogPeerTolvanError::socketFailure("listen: " + systemErrorText(errno));

    FileDescriptor advertiser(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (advertiser.get() < 0)
        throw RumlogPeerTolvanError::socketFailure("create advertiser: " + systemErrorText(errno));
    setOption(advertiser.get(), SO_BROADCAST);
    // Port 0 gives an ephemeral source port, and binding to peerAddress_ makes the broadcasts
    // leave from the chosen interface's address.
    sockaddr_in advertiserAddress = socketAddress(peerAddress_, 0);
    if (::bind(advertiser.get(), reinterpret_cast<const sockaddr*>(&advertiserAddress),
               sizeof advertiserAddress) != 0)
        throw RumlogPeerTolvanError::socketFailure("bind advertiser " + peerAddress_ + ": " +
                                                   systemErrorText(errno));

    // The reports of an earlier run come first.
    if (reports_)
        reports_->waitUntilDelivered();
    // Waiting on the earlier queue above depends on that run's stop() having closed it. Each run
    // then gets a fresh queue.
    auto reports = std::make_shared<Reports>(stateHandler_);
    // The detached thread holds its own shared_ptr, so the queue lives until the last report is
    // delivered, even if the link is gone.
    std::thread([reports] { Reports::deliver(reports); }).detach();
    reports_ = std::move(reports);

    // The listener number goes both to the loop lambda and to listenerSocket_, where stop() finds
    // it.
    const int listenerSocket = listener.release();
    {
        std::lock_guard guard(lock_);
        listenerSocket_ = listenerSocket;
        advertiserSocket_ = advertiser.release();
        // running_ is set only after both socket numbers are stored, so no thread sees running_
        // true with a socket still at -1.
        running_ = true;
    }
    // This handler call happens directly on the calling thread, before either thread starts, so it
    // precedes every queued report.
    if (stateHandler_)
        stateHandler_(false, "Advertising Wavelog Tolvan from " + peerAddress_ + ":" + std::to_string(port_));
    advertiser_ = std::jthread([this](std::stop_token stop) { advertiseLoop(stop); });
    loop_ = std::jthread([this, listenerSocket](std::stop_token stop) { run(stop, listenerSocket); });
}

void RumlogPeerTolvan::stop() {
    // The advertiser is joined before its socket is closed below, so advertise() never sends on a
    // closed or reused number.
    advertiser_.request_stop();
    if (advertiser_.joinable() && advertiser_.get_id() != std::this_thread::get_id())
        advertiser_.join();

    int connection = -1;
    int advertiser = -1;
    int listener = -1;
    {
        std::lock_guard guard(lock_);
        // running_ is cleared before the shutdowns, so the loop sees it as soon as accept or recv
        // returns. A stop() with no earlier start() finds every number at -1 and no joinable
        // thread.
        running_ = false;
        connection = std::exchange(connectionSocket_, -1);
        advertiser = std::exchange(advertiserSocket_, -1);
        listener = std::exchange(listenerSocket_, -1);
    }
    // The read loop ends on the shut-down connection and closes it itself.
    if (connection >= 0)
        ::shutdown(connection, SHUT_RDWR);
    if (advertiser >= 0)
        ::close(advertiser);
    // Wakes the blocked accept; the listener is closed only once the loop has
    // left it, so that its number cannot be reused under the loop.
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    // The loop only posts its reports, so this never waits on the handler.
    loop_.request_stop();
    // The loop is joined before the listener is closed, matching the rule stated above.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id())
        loop_.join();
    if (listener >= 0)
        ::close(listener);
    // The queue is closed last, so reports the loop posted while shutting down are still
    // delivered.
    if (reports_)
        reports_->close();
}

bool RumlogPeerTolvan::isConnected() const {
    std::lock_guard guard(lock_);
    // The link counts as connected from the moment the loop publishes an accepted socket until it
    // clears that socket or stop() takes it.
    return connectionSocket_ >= 0;
}

std::string RumlogPeerTolvan::advertisementText() const {
    // Only the station and log names vary, and both are escaped. Every other element is a fixed
    // value.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AppInfo>\n    <Application>RUMlogNG</Application>\n "
           "   "
           "<AppVersion>RUMlogNG 6.5.1</AppVersion>\n    <StationName>" +
           RumlogPeerWire::escaped(stationName_) + "</StationName>\n    <dbname>" +
           RumlogPeerWire::escaped(logName_) +
           "</dbname>\n    <ShownDxcc></ShownDxcc>\n    <HdgToDxcc>-1</HdgToDxcc>\n    "
           "<ShownStation></ShownStation>\n "
           "   <HdgToStation>-1</HdgToStation>\n    <CurrentBand></CurrentBand>\n</AppInfo>";
}

void RumlogPeerTolvan::advertiseLoop(std::stop_token stop) {
    // Advertises immediately, then once per advertisementInterval. A stop request makes sleep
    // throw CancellationError, which ends the loop.
    while (!stop.stop_requested()) {
        advertise();
        try {
            clock_->sleep(advertisementInterval, stop);
        } catch (const CancellationError&) {
            return;
        }
    }
}

void RumlogPeerTolvan::advertise() {
    const std::string text = advertisementText();
    int socket = -1;
    {
        std::lock_guard guard(lock_);
        socket = advertiserSocket_;
    }
    // -1 means stop() has already taken the socket.
    if (socket < 0)
        return;
    // Only this thread sends on the socket, and stop() closes it after
    // joining this thread.
    for (const auto& host : advertisementHosts_) {
        // Every destination uses the same port_ that the listener is bound to.
        sockaddr_in destination = socketAddress(host, port_);
        ::sendto(socket, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    }
}

void RumlogPeerTolvan::run(std::stop_token stop, int listener) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (!running_)
                return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // accept4 blocks here. stop() shuts the listener down to make it return with an error.
        const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        // A failure while still running is reported, and then the loop pauses for acceptRetryPause
        // so that a lasting error does not spin the loop.
        if (accepted < 0) {
            {
                std::lock_guard guard(lock_);
                if (!running_)
                    return;
            }
            report(false, "RUMlog peer accept failed");
            try {
                clock_->sleep(acceptRetryPause, stop);
            } catch (const CancellationError&) {
                return;
            }
            continue;
        }
        FileDescriptor connection(accepted);
        std::optional<std::string> peerText;
        // The address is read only when it is IPv4 and complete. Otherwise peerText stays empty
        // and the connection is dropped.
        if (peer.sin_family == AF_INET && length >= sizeof peer)
            peerText = ipv4String(peer.sin_addr);
        // Only connections from peerAddress_ itself are served. Others are dropped without a
        // report.
        if (!peerText || *peerText != peerAddress_)
            continue;
        {
            std::lock_guard guard(lock_);
            if (!running_)
                return;
            // The socket is published under the lock, so stop() can shut it down and
            // sendReplacement can duplicate it.
            connectionSocket_ = connection.get();
        }
        report(true, "RUMlog connected to Wavelog Tolvan");
        // readPeer returns when the peer closes the connection, a receive fails, or stop() shuts
        // the socket down.
        readPeer(connection.get());
        {
            std::lock_guard guard(lock_);
            // The socket is cleared only if it is still the published one, because stop() may
            // already have exchanged it for -1.
            if (connectionSocket_ == connection.get())
                connectionSocket_ = -1;
        }
        ::close(connection.release());
        report(false, "Waiting for RUMlog peer connection");
    }
}

void RumlogPeerTolvan::readPeer(int socket) {
    char buffer[4096];
    {
        std::lock_guard guard(lock_);
        if (!running_)
            return;
    }
    for (;;) {
        // A return of 0 is an orderly close by the peer; a negative return other than EINTR is an
        // error. Both end the read.
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 1)
            return;
        const auto size = static_cast<std::size_t>(count);
        // The check looks at each received chunk on its own. A chunk containing "Ping" gets one
        // "Ping" reply, however many times the text appears in it.
        if (isUTF8(buffer, size) && std::string_view(buffer, size).find("Ping") != std::string_view::npos) {
            try {
                writeAll("Ping", socket);
            } catch (const RumlogPeerTolvanError&) {
                // The read that follows sees the broken connection.
            }
        }
        // running_ is checked again after every chunk, so a stop during a long session ends the
        // read.
        std::lock_guard guard(lock_);
        if (!running_)
            return;
    }
}

void RumlogPeerTolvan::writeAll(std::string_view data, int socket) {
    // writeLock_ covers a whole write, so a ping reply and a replacement message never interleave
    // on the wire.
    std::lock_guard guard(writeLock_);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t written = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        // A return of 0 or an error other than EINTR throws. A short write continues with the rest
        // of the data.
        if (written < 1)
            throw RumlogPeerTolvanError::socketFailure("write: " + systemErrorText(errno));
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void RumlogPeerTolvan::sendReplacement(const ADIFRecord& oldRecord, const ADIFRecord& newRecord) {
    // Both archives are built before the socket is touched, so an incomplete QSO fails without
    // sending anything.
    const std::optional<std::string> deletion = RumlogQSOArchive::make(oldRecord, true);
    if (!deletion)
        throw RumlogPeerTolvanError::invalidQSO();
    const std::optional<std::string> logged = RumlogQSOArchive::make(newRecord, false);
    if (!logged)
        throw RumlogPeerTolvanError::invalidQSO();
    // A single writeAll carries both messages, so the peer receives the deletion directly before
    // the new record with nothing written between them.
    const std::string buffer = RumlogPeerWire::message("QsoDeleted", *deletion, stationName_) +
                               RumlogPeerWire::message("QsoLogged", *logged, stationName_);
    int socket = -1;
    {
        std::lock_guard guard(lock_);
        if (connectionSocket_ < 0)
            throw RumlogPeerTolvanError::notConnected();
        // A private handle on the same connection: the read loop may close
        // its own number meanwhile, and that number could then name another
        // file by the time the write starts.
        socket = ::fcntl(connectionSocket_, F_DUPFD_CLOEXEC, 0);
    }
    // A failed duplication is reported as a write failure, with errno's text.
    if (socket < 0)
        throw RumlogPeerTolvanError::socketFailure("write: " + systemErrorText(errno));
    FileDescriptor handle(socket);
    // writeAll may throw socketFailure, and that error reaches the caller.
    writeAll(buffer, handle.get());
}

} // namespace tolvan
