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
//   append:TEXT:N       before an append to a journal (the ledger's) whose
//                       bytes hold TEXT (the change is lost)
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
void reached(const std::string& kind, std::string_view subject) {
    std::lock_guard guard(killMutex);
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
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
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
    tolvan::TolvanAppModel model(services);
    using namespace std::chrono_literals;
    if (!model.waitUntilLoaded(60s) || !model.waitUntilIdle(60s)) {
        std::cerr << "the model did not load\n";
        return 3;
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
