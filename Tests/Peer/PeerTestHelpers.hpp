/*
 * Shared helpers for the peer-link tests: temporary folders, a Python plistlib view of a keyed
 * archive, fixed interface lists, a log of link reports, a clock that records sleeps, and raw
 * loopback socket calls. ReportLog is filled from the link's callback thread and waited on by the
 * test thread through a condition variable. RecordingClock stands in for the platform clock, so
 * tests can count sleeps of a given length and skip the first few. Sockets are FileDescriptor
 * objects, so each closes when its object goes away.
 */
#pragma once

// Helpers shared by the peer-link tests: temporary files, an independent
// property-list reader (Python's plistlib) and loopback sockets.

#include "Platform/FileDescriptor.hpp"
#include "Support/TestPorts.hpp"
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace peertest {

// A file in a fresh folder that is removed with the object.
class TemporaryFile {
public:
    // The folder name joins the process id with a process-wide atomic counter, so objects made at
    // the same time, in this process or another, never share a folder.
    explicit TemporaryFile(const std::string& name) {
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("tolvan-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder_);
        path_ = folder_ / name;
    }
    // Removal errors are swallowed so the destructor never throws.
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Not copyable, so no two objects would remove the same folder.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Replaces the whole file each call; binary mode keeps the archive bytes exact.
    void write(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary);
        out << bytes;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// Python 3 reads a keyed archive with plistlib and prints its root object as
// JSON: {"archiver", "version", "top", "null", "classname", "classes",
// "classDictionaries": {name: count}, "values": {key: {"kind", "value"}}}.
inline nlohmann::json plistlibView(const std::string& archive) {
    // Loads the binary plist, follows UIDs through $objects, reports UID 0 as null, strings by
    // value and other objects by class name plus any NS.time entry, and counts the class
    // dictionaries by name.
    static const char* script = R"PY(
import json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    top = plistlib.load(f, fmt=plistlib.FMT_BINARY)
objects = top['$objects']
def classes_of(obj):
    c = objects[obj['$class'].data]
    return c['$classname'], c['$classes']
def view(v):
    if isinstance(v, plistlib.UID):
        if v.data == 0:
            return {'kind': 'null', 'value': None}
        o = objects[v.data]
        if isinstance(o, str):
            return {'kind': 'string', 'value': o}
        name, _ = classes_of(o)
        return {'kind': 'object:' + name, 'value': o.get('NS.time')}
    if isinstance(v, bool):
        return {'kind': 'bool', 'value': v}
    if isinstance(v, int):
        return {'kind': 'int', 'value': v}
    if isinstance(v, float):
        return {'kind': 'real', 'value': v}
    return {'kind': type(v).__name__, 'value': None}
root_uid = top['$top']['root']
root = objects[root_uid.data]
name, chain = classes_of(root)
counts = {}
for o in objects:
    if isinstance(o, dict) and '$classname' in o:
        counts[o['$classname']] = counts.get(o['$classname'], 0) + 1
print(json.dumps({
    'archiver': top['$archiver'], 'version': top['$version'],
    'top': {k: (v.data if isinstance(v, plistlib.UID) else None) for k, v in top['$top'].items()},
    'null': objects[0], 'classname': name, 'classes': chain, 'classDictionaries': counts,
    'values': {k: view(v) for k, v in root.items() if k != '$class'}}))
)PY";
    TemporaryFile scriptFile("view.py");
    scriptFile.write(script);
    TemporaryFile archiveFile("archive.plist");
    archiveFile.write(archive);
    std::string command =
        "python3 '" + scriptFile.path().string() + "' '" + archiveFile.path().string() + "'";
    // Reads the script's whole output before pclose; on start or exit failure a gtest failure is
    // added and an empty JSON value is returned, so the caller's checks fail instead of crashing.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "python3 could not be started";
        return {};
    }
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "python3 failed to read the archive (status " << status << ")";
        return {};
    }
    return nlohmann::json::parse(output);
}

} // namespace peertest

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/NetworkInterfaces.hpp"

namespace peertest {

using namespace std::chrono_literals;

// An interface list given by the test.
class FixedInterfaces final : public tolvan::NetworkInterfaces {
public:
    // Hands out a copy of the same list on every call.
    explicit FixedInterfaces(std::vector<tolvan::InterfaceAddress> list) : list_(std::move(list)) {}
    std::vector<tolvan::InterfaceAddress> addresses() const override { return list_; }

private:
    std::vector<tolvan::InterfaceAddress> list_;
};

inline in_addr ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}

// Passing a null netmask leaves ipv4Netmask at its default.
inline tolvan::InterfaceAddress ipv4Entry(std::string name, const char* address, const char* netmask,
                                          bool up = true, bool loopback = false) {
    tolvan::InterfaceAddress entry;
    entry.name = std::move(name);
    entry.family = AF_INET;
    entry.up = up;
    entry.loopback = loopback;
    entry.ipv4Address = ipv4(address);
    if (netmask)
        entry.ipv4Netmask = ipv4(netmask);
    return entry;
}

// The list of a machine with loopback only.
inline std::shared_ptr<const tolvan::NetworkInterfaces> loopbackOnly() {
    return std::make_shared<FixedInterfaces>(
        std::vector<tolvan::InterfaceAddress>{ipv4Entry("lo", "127.0.0.1", "255.0.0.0", true, true)});
}

// Every state report, for waiting on from the test thread.
class ReportLog {
public:
    // Appends under the lock and notifies after releasing it; called on whatever thread the link
    // reports from.
    void operator()(bool connected, const std::string& status) {
        {
            std::lock_guard guard(mutex_);
            reports_.emplace_back(connected, status);
        }
        changed_.notify_all();
    }
    // Waits until `status` has been reported `times` times in all.
    bool waitFor(const std::string& status, std::size_t times = 1, std::chrono::milliseconds limit = 30s) {
        // The predicate covers reports that came before the wait and spurious wakeups; false means
        // the limit ran out with fewer than `times` matches.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(status) >= times; });
    }
    std::size_t count(const std::string& status) {
        std::lock_guard guard(mutex_);
        return countLocked(status);
    }
    std::vector<std::pair<bool, std::string>> all() {
        std::lock_guard guard(mutex_);
        // Returns a copy, so callers read it without holding the lock.
        return reports_;
    }

private:
    // The caller must hold `mutex_`.
    std::size_t countLocked(const std::string& status) const {
        std::size_t n = 0;
        for (const auto& report : reports_)
            n += report.second == status;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<bool, std::string>> reports_;
};

// Records every sleep; the first `immediate` ones return at once, the rest
// sleep for real (cancellably).
class RecordingClock final : public tolvan::Clock {
public:
    explicit RecordingClock(std::size_t immediate = 0) : immediate_(immediate) {}
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
    void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        // Each call takes its position under the lock, so the first `immediate_` calls return at
        // once, even across threads, and the later ones sleep on the system clock with the stop
        // token.
        std::size_t index = 0;
        {
            std::lock_guard guard(mutex_);
            index = sleeps_.size();
            sleeps_.push_back(duration);
        }
        if (index < immediate_)
            return;
        tolvan::Clock::system()->sleep(duration, stop);
    }
    std::size_t sleepsOf(std::chrono::nanoseconds duration) const {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        for (auto d : sleeps_)
            n += d == duration;
        return n;
    }

private:
    std::size_t immediate_;
    mutable std::mutex mutex_;
    // Mutable because `sleep` and `sleepsOf` are const.
    mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// A socket closed with the object.
using Socket = tolvan::FileDescriptor;

inline sockaddr_in loopbackAddress(std::uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // Port in network byte order, address defaulting to 127.0.0.1.
    result.sin_port = htons(port);
    result.sin_addr = ipv4(address);
    return result;
}

// Reads back the port in host order, for example the one the kernel chose for a socket bound to
// port 0.
inline std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A UDP socket on 0.0.0.0 at a fresh port whose TCP twin on 127.0.0.1 is
// free as well: the link listens there and advertises to it.
struct PortWithReceiver {
    std::uint16_t port = 0;
    Socket receiver;
};

inline PortWithReceiver freePortWithReceiver() {
    auto [port, udp] = tolvan::testsupport::reservedTestPort();
    // A missing port adds a failure but still returns, with port 0.
    if (port == 0)
        ADD_FAILURE() << "no free port";
    return {port, std::move(udp)};
}

// Bytes readable within `limit`, or "" when none came (or the stream ended).
inline std::string receiveWithin(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a poll error both give "".
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
        return {};
    char buffer[65536];
    // Reads once, so a message longer than 64 KiB comes back in pieces.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A TCP connection to 127.0.0.1:port, optionally from another loopback address.
inline Socket connectTo(std::uint16_t port, const char* from = nullptr) {
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding to port 0 on `from` before connecting picks the source address and lets the kernel
    // choose the port.
    if (from) {
        sockaddr_in local = loopbackAddress(0, from);
        if (::bind(client.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            ADD_FAILURE() << "could not bind the client to " << from;
    }
    sockaddr_in server = loopbackAddress(port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        ADD_FAILURE() << "could not connect to port " << port;
    return client;
}

inline void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
        // loop until all bytes have gone.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The number of open file descriptors of this process.
inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    // The count includes the descriptor the directory iterator itself holds open.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace peertest
