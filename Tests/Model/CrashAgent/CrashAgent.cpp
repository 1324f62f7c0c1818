// The agent as the crash tests run it: the real app model over a state
// folder and keychain the test prepared, running one action (the bootstrap
// or Sync Now) and killing itself with SIGKILL at one chosen point, the way
// a power cut or a crash would stop it.
//
// usage: model-crash-agent --state DIR --keychain NAME --action bootstrap|sync
//                          [--kill POINT] [--events-log FILE]
// POINT is KIND:MATCH:N, the Nth (from 1) event of that kind in this run:
//   import-before:-:N   before RUMlogNG is asked to import (nothing written)
//   import-after:-:N    after RUMlogNG imported, before the agent goes on
//   http-before:METHOD:N  before a request of that method goes out
//   http-after:METHOD:N   after the server answered, before the agent reads it
//   write:PREFIX:N      before the rename of a document whose name starts
//                       with PREFIX (its new content is lost)
//   append:TEXT:N       before an append to a journal (the ledger's, the
//                       reconciliation's) whose bytes hold TEXT (the change
//                       is lost)
//   after-write:PREFIX:N  at the next document write after the Nth rename
//                       of a document whose name starts with PREFIX (that
//                       document is on disk; nothing after it is)
//   sleep:MS:N          before the model's clock sleeps MS milliseconds (a
//                       readback's pause: the replacement is sent, not yet
//                       confirmed)
// With --wait-peer the action starts only once RUMlog's peer is connected,
// so that Sync Now reconciles.
// The events log gets every ADIF text that RUMlogNG imported, each followed
// by a line "----". Without --kill the action runs to its end and the program
// prints the status and detail and exits 0.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "Model/TolvanAppModel.hpp"
#include "Peer/PeerTestHelpers.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Keychain.hpp"

namespace {

struct KillPoint {
    std::string kind;
    std::string match;
    int count = 0;
};

std::optional<KillPoint> killPoint;
std::mutex killMutex;
int seen = 0;
// Held here so that they are never destroyed (and never reported as leaks).
tolvan::files::ScopedBeforeRenameHook* hooks[64];
tolvan::files::ScopedBeforeAppendHook* appendHooks[64];
std::size_t hookCount = 0;

void killHere() {
    std::cout.flush();
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be caught; nothing runs past it.
    ::pause();
}

// `subject` matches when it starts with the point's text, or for appends
// when it holds it anywhere.
bool armed = false;

void reached(const std::string& kind, std::string_view subject) {
    std::lock_guard guard(killMutex);
    if (killPoint && killPoint->kind == "after-write" && kind == "write") {
        if (armed)
            killHere();
        // The hook runs before the rename; the next write comes after it.
        if (subject.starts_with(killPoint->match) && ++seen == killPoint->count)
            armed = true;
        return;
    }
    if (!killPoint || killPoint->kind != kind)
        return;
    const bool matches = killPoint->match == "-" ||
                         (kind == "append" ? subject.find(killPoint->match) != std::string_view::npos
                                           : subject.starts_with(killPoint->match));
    if (!matches)
        return;
    if (++seen == killPoint->count)
        killHere();
}

class KillingEvents final : public tolvan::RumlogEventChannel {
public:
    explicit KillingEvents(std::string log) : log_(std::move(log)) {}
    void importADIF(const std::string& identifier, const std::string& adif, Seconds timeout) const override {
        reached("import-before", "-");
        tolvan::RumlogEventChannel::importADIF(identifier, adif, timeout);
        if (!log_.empty()) {
            std::ofstream out(log_, std::ios::app | std::ios::binary);
            out << adif << "\n----\n";
        }
        reached("import-after", "-");
    }

private:
    std::string log_;
};

// The document a temporary file of writeAtomically stands for:
// ".<document>.tmp-<hex>".
std::string documentOf(const std::filesystem::path& temporary) {
    std::string name = temporary.filename().string();
    if (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    if (const auto mark = name.rfind(".tmp-"); mark != std::string::npos)
        name.erase(mark);
    return name;
}

class KillingTransport final : public tolvan::HttpTransport {
public:
    tolvan::HttpResponse send(const tolvan::HttpRequest& request) const override {
        // Document writes are watched on the threads that talk to Wavelog:
        // the action's thread, before it saves anything of its own. The hook
        // stays for the thread's life and is never restored.
        thread_local bool watching = false;
        if (!watching) {
            watching = true;
            std::lock_guard guard(killMutex);
            if (hookCount < std::size(hooks)) {
                hooks[hookCount] = new tolvan::files::ScopedBeforeRenameHook(
                    [](const std::filesystem::path& temporary) { reached("write", documentOf(temporary)); });
                appendHooks[hookCount++] = new tolvan::files::ScopedBeforeAppendHook(
                    [](const std::filesystem::path&, std::string_view bytes) { reached("append", bytes); });
            }
        }
        reached("http-before", request.method);
        tolvan::HttpResponse response = inner_->send(request);
        reached("http-after", request.method);
        return response;
    }

private:
    std::shared_ptr<const tolvan::HttpTransport> inner_ = tolvan::HttpTransport::shared();
};

class KillingClock final : public tolvan::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return inner_->now(); }
    std::chrono::steady_clock::time_point monotonicNow() const override { return inner_->monotonicNow(); }
    void sleep(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        reached("sleep", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
        inner_->sleep(duration, stop);
    }

private:
    std::shared_ptr<const tolvan::Clock> inner_ = tolvan::Clock::system();
};

std::optional<KillPoint> parseKillPoint(const std::string& text) {
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return std::nullopt;
    KillPoint point{text.substr(0, first), text.substr(first + 1, second - first - 1),
                    std::stoi(text.substr(second + 1))};
    return point;
}

} // namespace

int main(int argc, char** argv) {
    std::string state, keychainName, action, eventsLog;
    bool waitPeer = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--wait-peer") {
            waitPeer = true;
            --i;
            continue;
        }
        if (i + 1 >= argc)
            break;
        const std::string value = argv[i + 1];
        if (option == "--state")
            state = value;
        else if (option == "--keychain")
            keychainName = value;
        else if (option == "--action")
            action = value;
        else if (option == "--kill")
            killPoint = parseKillPoint(value);
        else if (option == "--events-log")
            eventsLog = value;
        else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    if (state.empty() || keychainName.empty() || (action != "bootstrap" && action != "sync")) {
        std::cerr << "usage: model-crash-agent --state DIR --keychain NAME --action bootstrap|sync "
                     "[--kill POINT] [--events-log FILE]\n";
        return 2;
    }

    tolvan::TolvanAppServices services;
    services.stateFolder = state;
    services.keychain = tolvan::keychain::Keychain::secretService(keychainName);
    services.interfaces = peertest::loopbackOnly();
    services.http = std::make_shared<KillingTransport>();
    services.rumlog = std::make_shared<KillingEvents>(eventsLog);
    services.clock = std::make_shared<KillingClock>();
    tolvan::TolvanAppModel model(services);
    using namespace std::chrono_literals;
    if (!model.waitUntilLoaded(60s) || !model.waitUntilIdle(60s)) {
        std::cerr << "the model did not load\n";
        return 3;
    }
    for (int tries = 0; waitPeer && !model.snapshot().rumlogPeerConnected; ++tries) {
        if (tries == 600) {
            std::cerr << "RUMlog's peer did not connect\n";
            return 3;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (action == "bootstrap")
        model.startBootstrap();
    else
        model.syncNow();
    if (!model.waitUntilIdle(120s)) {
        std::cerr << "the action did not end\n";
        return 3;
    }
    const auto snapshot = model.snapshot();
    std::cout << snapshot.status << "\n" << snapshot.detail << "\n";
    return 0;
}
