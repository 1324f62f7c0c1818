/*
 * Listens on UDP port peerPort for AppInfo advertisements whose Application is RUMlogNG. For each
 * one it opens a TCP connection back to the advertiser on the same port number, sends "Ping", and
 * splits the incoming bytes at the boundary marker into XML messages. Each message carries a
 * base64 keyed archive of a QsoClass contact. A QsoDeleted is only remembered, and it becomes a
 * removal just before the next QsoLogged is turned into a LogbookRow and inserted. preparePeer
 * binds the UDP socket at once, so setup errors throw before the loop starts. The options for
 * ignoring deletions, logging twice, binding a local address and dropping the link all change this
 * path. Each step is written to the peerStatus file when one is given.
 */
#include "StandInPeer.hpp"

#include "Platform/FileDescriptor.hpp"

#include "Platform/Base64.hpp"
#include "Platform/KeyedArchiver.hpp"
#include "StandInXml.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

namespace {

// Separates messages on the TCP stream and is not itself part of any message.
constexpr std::string_view boundaryMarker = "B0UnDary_73";
// A message that has not ended after 16 MiB of unread bytes ends the session.
constexpr std::size_t largestBacklog = 16 * 1024 * 1024;

using Descriptor = tolvan::FileDescriptor;

// What the deletion message names: RUMlog finds the contact from these.
struct DeletionIdentity {
    std::string callsign, datetime, band, mode;
};

// A missing key or a value that is not a string gives an empty text, so absent fields become empty
// ADIF values.
std::string text(const tolvan::keyedarchive::ArchivedObject& object, std::string_view key) {
    const auto* value = object.find(key);
    if (const auto* string = value ? std::get_if<std::string>(value) : nullptr)
        return *string;
    return {};
}

// "YYYY-MM-DD HH:MM:SS" (UTC) of the archive's "dateTime".
std::optional<std::string> datetimeOf(const tolvan::keyedarchive::ArchivedObject& object) {
    const auto* value = object.find("dateTime");
    const auto* date = value ? std::get_if<tolvan::keyedarchive::Date>(value) : nullptr;
    // NaN and infinity are refused before llround, which cannot round them.
    if (!date || !std::isfinite(date->timeIntervalSinceReferenceDate))
        return std::nullopt;
    // Adding referenceDateOffset turns the archive's seconds into time_t seconds for gmtime_r,
    // rounded to the nearest second.
    const auto seconds = static_cast<std::time_t>(
        std::llround(date->timeIntervalSinceReferenceDate + tolvan::keyedarchive::referenceDateOffset));
    std::tm parts{};
    if (!::gmtime_r(&seconds, &parts))
        return std::nullopt;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer);
}

// The contact of a "QsoLogged" archive as the ADIF record an import would carry.
std::optional<LogbookRow> rowOf(const tolvan::keyedarchive::ArchivedObject& object) {
    const std::optional<std::string> datetime = datetimeOf(object);
    if (!datetime)
        return std::nullopt;
    // Splits "YYYY-MM-DD HH:MM:SS" into "YYYYMMDD" and "HHMMSS", the forms QSO_DATE and TIME_ON
    // carry.
    std::string date = datetime->substr(0, 10);
    std::string time = datetime->substr(11);
    std::erase(date, '-');
    std::erase(time, ':');
    std::vector<std::pair<std::string, std::string>> fields = {
        {"CALL", text(object, "callsign")},
        {"QSO_DATE", date},
        {"TIME_ON", time},
        {"BAND", text(object, "band")},
        {"MODE", text(object, "mode")},
        {"RST_SENT", text(object, "rsttx")},
        {"RST_RCVD", text(object, "rstrx")},
        {"APP_RUMLOG_QSL", text(object, "qsl")},
        {"APP_RUMLOG_LOTWQSL", text(object, "lotwqsl")},
        {"APP_RUMLOG_EQSL", text(object, "eqsl")},
        {"APP_RUMLOG_DXCC", text(object, "dxcc")},
        {"CQZ", text(object, "cq")},
        {"ITUZ", text(object, "itu")},
        {"CONT", text(object, "cnt")},
        {"STATE", text(object, "state")},
        {"COMMENT", text(object, "note")},
        {"GRIDSQUARE", text(object, "locator")},
        {"QSL_VIA", text(object, "manager")},
        {"IOTA", text(object, "iota")},
        {"SAT_NAME", text(object, "satName")},
        {"SAT_MODE", text(object, "satMode")},
        {"BAND_RX", text(object, "satRxBand")},
        {"TX_PWR", text(object, "power")},
        {"NAME", text(object, "name")},
        {"QTH", text(object, "qth")},
        {"PFX", text(object, "prefix")},
        {"CNTY", text(object, "county")},
        {"APP_RUMLOG_USER_1", text(object, "user_1")},
        {"APP_RUMLOG_USER_2", text(object, "user_2")},
        {"APP_RUMLOG_USER_3", text(object, "user_3")},
        {"APP_RUMLOG_USER_4", text(object, "user_4")},
    };
    if (const auto* adif = object.find("adif"); adif && std::holds_alternative<std::int64_t>(*adif))
        fields.emplace_back("DXCC", std::to_string(std::get<std::int64_t>(*adif)));
    // qrg is in kilohertz and FREQ in megahertz, so 14074.0 becomes "14.074000". Zero, negative or
    // non-finite values leave FREQ out.
    if (const auto* qrg = object.find("qrg"); qrg && std::holds_alternative<double>(*qrg)) {
        const double kilohertz = std::get<double>(*qrg);
        if (kilohertz > 0 && std::isfinite(kilohertz)) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.6f", kilohertz / 1000.0);
            fields.emplace_back("FREQ", buffer);
        }
    }
    // Only the value "X" is carried over, and it becomes the upload status "Y". Any other value
    // adds no field.
    if (text(object, "clublog") == "X")
        fields.emplace_back("CLUBLOG_QSO_UPLOAD_STATUS", "Y");
    // Without a callsign or a readable date the row is nullopt, and apply reports it as unusable.
    return LogbookRow::fromRecord(tolvan::ADIFRecord(std::move(fields)));
}

class PeerSide {
public:
    PeerSide(const StandInOptions& options, StandInLogbook& logbook) : options_(options), logbook_(logbook) {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ < 0)
            throw std::runtime_error("peer: cannot make the advertisement socket: " +
                                     std::string(std::strerror(errno)));
        int on = 1;
        ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(*options.peerPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        // The constructor is about to throw, so the destructor will not run and the socket is
        // closed here. errno is saved first because close could change it.
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            const std::string reason = std::strerror(errno);
            ::close(udp_);
            throw std::runtime_error("peer: cannot listen for advertisements on port " +
                                     std::to_string(*options.peerPort) + ": " + reason);
        }
    }
    ~PeerSide() { ::close(udp_); }
    PeerSide(const PeerSide&) = delete;
    PeerSide& operator=(const PeerSide&) = delete;

    // Runs until a stop is requested, or until serve reports a deliberate drop. After a drop the
    // thread ends and no later advertisement is answered.
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            sockaddr_in from{};
            std::optional<std::string> advertisement = receiveAdvertisement(stop, from);
            if (!advertisement)
                continue;
            const auto info = parseXml(*advertisement);
            const XmlElement* application = info ? info->child("Application") : nullptr;
            // The datagram's root must be AppInfo, with an Application child whose text is exactly
            // RUMlogNG.
            if (!info || info->name != "AppInfo" || !application || application->text != "RUMlogNG") {
                status("ignored datagram");
                continue;
            }
            if (!serve(stop, from.sin_addr))
                return;
        }
    }

private:
    // Opens and closes the file for each line, so lines reach the file as they happen. The mutex
    // keeps concurrent lines from interleaving.
    void status(const std::string& line) {
        if (!options_.peerStatus)
            return;
        std::lock_guard guard(statusMutex_);
        std::ofstream out(*options_.peerStatus, std::ios::app);
        out << line << "\n";
    }

    std::optional<std::string> receiveAdvertisement(const std::stop_token& stop, sockaddr_in& from) {
        pollfd entry{udp_, POLLIN, 0};
        // The 100 ms timeout lets the loop notice a stop request about ten times a second.
        if (::poll(&entry, 1, 100) <= 0 || stop.stop_requested())
            return std::nullopt;
        char buffer[65536];
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The length and family checks make sure `from` holds an IPv4 address before serve
        // connects to it.
        if (n <= 0 || length < sizeof from || from.sin_family != AF_INET)
            return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // One TCP session with the advertiser; false when the stand-in is to
    // stay away from now on.
    bool serve(const std::stop_token& stop, in_addr advertiser) {
        // The descriptor is closed on every return from this session.
        Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.get() < 0)
            return true;
        if (options_.peerConnectFrom) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // The local port stays 0, so only the address is fixed and the kernel picks the port.
            if (::inet_pton(AF_INET, options_.peerConnectFrom->c_str(), &local.sin_addr) != 1 ||
                ::bind(connection.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                status("cannot bind to " + *options_.peerConnectFrom);
                return true;
            }
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(*options_.peerPort);
        remote.sin_addr = advertiser;
        if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            status("connect failed");
            return true;
        }
        status("connected");
        // MSG_NOSIGNAL turns a closed connection into a failed send rather than SIGPIPE. Any
        // failure here just ends this session.
        if (::send(connection.get(), "Ping", 4, MSG_NOSIGNAL) != 4)
            return true;

        std::string backlog;
        unsigned messages = 0;
        bool pingAnswered = false;
        std::optional<DeletionIdentity> pendingDeletion;
        while (!stop.stop_requested()) {
            // Checked before each wait. With N set to 0 the drop comes as soon as the Ping is
            // answered. With N set to 3 it comes after the third message has been applied.
            if (options_.peerDropAfter && *options_.peerDropAfter == messages && pingAnswered) {
                status("dropped");
                return false;
            }
            pollfd entry{connection.get(), POLLIN, 0};
            // A timeout or a poll error goes back to the stop check.
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                status("closed by the agent");
                return true;
            }
            backlog.append(buffer, static_cast<std::size_t>(n));
            if (backlog.size() > largestBacklog) {
                status("message too long");
                return true;
            }
            for (;;) {
                // A "Ping" reply is recognised only at the front of the backlog, between messages.
                // The same bytes inside a message stay part of that message.
                while (backlog.starts_with("Ping")) {
                    backlog.erase(0, 4);
                    if (!pingAnswered)
                        status("ping answered");
                    pingAnswered = true;
                }
                const std::size_t marker = backlog.find(boundaryMarker);
                // No marker yet means the message is incomplete, so its bytes stay in the backlog
                // until more arrive.
                if (marker == std::string::npos)
                    break;
                const std::string message = backlog.substr(0, marker);
                backlog.erase(0, marker + boundaryMarker.size());
                ++messages;
                apply(message, pendingDeletion);
                // Stops at the drop count, leaving any later messages unapplied. The check at the
                // top of the outer loop then ends the link.
                if (options_.peerDropAfter && *options_.peerDropAfter == messages)
                    break;
            }
        }
        return true;
    }

    void apply(const std::string& message, std::optional<DeletionIdentity>& pendingDeletion) {
        const auto root = parseXml(message);
        const XmlElement* deleted = root ? root->child("QsoDeleted") : nullptr;
        const XmlElement* logged = root ? root->child("QsoLogged") : nullptr;
        // When a message has both children, QsoDeleted wins.
        const XmlElement* body = deleted ? deleted : logged;
        const XmlElement* data = body ? body->child("QSO_Data") : nullptr;
        if (!root || root->name != "RUMlogNG" || !data) {
            status("unreadable message");
            return;
        }
        const std::optional<std::string> archive = tolvan::base64::decoded(data->text);
        if (!archive) {
            status("unreadable archive");
            return;
        }
        tolvan::keyedarchive::ArchivedObject object;
        try {
            object = tolvan::keyedarchive::unarchiveRootObject(*archive);
        } catch (const tolvan::keyedarchive::KeyedArchiveError& error) {
            status(std::string("unreadable archive: ") + error.what());
            return;
        }
        if (object.className != "QsoClass") {
            status("unknown class " + object.className);
            return;
        }
        // A second deletion before any QsoLogged replaces the first one.
        if (deleted) {
            const std::optional<std::string> datetime = datetimeOf(object);
            if (!datetime) {
                status("deletion without a time");
                return;
            }
            pendingDeletion = DeletionIdentity{text(object, "callsign"), *datetime, text(object, "band"),
                                               text(object, "mode")};
            status("deletion received");
            return;
        }
        // The remembered deletion is carried out only when a QsoLogged follows, so that deletion
        // and new contact act together as a replacement. find matches the four fields with case
        // ignored.
        if (pendingDeletion && !options_.peerIgnoreDeletions) {
            const auto id = logbook_.find(pendingDeletion->callsign, pendingDeletion->datetime,
                                          pendingDeletion->band, pendingDeletion->mode);
            if (id && logbook_.remove(*id))
                status("deleted " + std::to_string(*id));
            else
                status("nothing to delete");
        }
        // The deletion is cleared even when it was ignored or the new contact turns out to be
        // unusable, so it never affects a later contact.
        pendingDeletion.reset();
        const std::optional<LogbookRow> row = rowOf(object);
        if (!row) {
            status("unusable contact");
            return;
        }
        // Only the first copy goes through the duplicate check. The second passes evenIfPresent,
        // so --peer-log-twice always adds a second row whenever it is set.
        for (int copy = 0; copy < (options_.peerLogTwice ? 2 : 1); ++copy) {
            if (const auto id = logbook_.insert(*row, copy > 0))
                status("logged " + std::to_string(*id));
            else
                status("already logged");
        }
    }

    const StandInOptions& options_;
    StandInLogbook& logbook_;
    int udp_ = -1;
    std::mutex statusMutex_;
};

} // namespace

// The shared_ptr keeps the PeerSide and its socket alive for as long as any copy of the returned
// function exists.
std::function<void(std::stop_token)> preparePeer(const StandInOptions& options, StandInLogbook& logbook) {
    auto side = std::make_shared<PeerSide>(options, logbook);
    return [side](std::stop_token stop) { side->run(stop); };
}

} // namespace standin
