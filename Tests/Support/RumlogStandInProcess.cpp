/*
 * Launches a helper executable as a child process for tests and manages its lifetime, alongside a
 * self-deleting temporary folder and a generator of unique bus names. The constructor fills in
 * defaults and spawns the child with its standard output on a pipe. It then blocks until the child
 * prints its first line, which tells whether it got its name as primary or queued. With a desktop
 * entry requested it also points XDG_DATA_HOME at its data folder for this whole process. stop
 * restores that variable, closes the pipe and ends the child, and the destructor calls it.
 */
#include "RumlogStandInProcess.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tolvan::testsupport {
namespace {

// Atomic, so calls from several threads still get distinct numbers.
std::atomic<unsigned> counter{0};

} // namespace

ScratchFolder::ScratchFolder(std::string_view purpose) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(purpose) + ".XXXXXX")).string();
    // mkdtemp replaces the six X characters in place and creates the folder, so the pattern string
    // becomes the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

// The process id separates concurrent test processes, and the counter separates calls within one.
std::string uniqueBusIdentifier(std::string_view purpose) {
    // Bus name elements may not start with a digit.
    return "org.drelmoxtolvan.Test." + std::string(purpose) + ".p" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

RumlogStandInProcess::RumlogStandInProcess(RumlogStandInOptions options)
    : options_(std::move(options)), scratch_("rumlog-standin") {
    if (options_.executable.empty())
        throw std::runtime_error("the RUMlogNG stand-in is not built");
    if (options_.identifier.empty())
        options_.identifier = uniqueBusIdentifier();
    if (options_.logbook.empty())
        options_.logbook = scratch_.path() / "logbook.rlog";
    dataFolder_ = scratch_.path() / "data";

    std::vector<std::string> arguments = {options_.executable, "--identifier", options_.identifier,
                                          "--logbook", options_.logbook.string()};
    if (options_.installDesktopEntry) {
        arguments.push_back("--desktop-entry-in");
        arguments.push_back(dataFolder_.string());
    }
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    // The pointers refer into arguments, which must stay alive until posix_spawn has run.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe[2];
    // Both ends are close-on-exec; the dup2 action gives the child a stdout copy without that
    // flag, so the child keeps no other pipe descriptor.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    // argv[0] is used as a path and is not searched for on PATH.
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The parent's write end was just closed, so read reports end of file once the child exits.
    output_ = pipe[0];
    if (spawned != 0) {
        ::close(output_);
        // Marks that there is no child, so a later stop neither signals nor waits.
        pid_ = -1;
        throw std::runtime_error("cannot start " + options_.executable + ": " + std::strerror(spawned));
    }

    // "ready primary" or "ready queued" once the bus name has been requested.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until the first newline, with one 10 s deadline shared by all polls; any bytes after
    // the newline are ignored.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            // The constructor is throwing, so the destructor will not run; stop is called here to
            // end the child.
            stop();
            throw std::runtime_error("the RUMlogNG stand-in did not become ready");
        }
        char buffer[64];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            const int status = stop();
            throw std::runtime_error("the RUMlogNG stand-in ended before it was ready (status " +
                                     std::to_string(status) + ")");
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Only a first line starting with "ready queued" sets queued; any other first line counts as
    // primary.
    queued_ = line.rfind("ready queued", 0) == 0;

    // setenv changes the environment of the whole test process, so the previous value is saved for
    // stop to put back.
    if (options_.installDesktopEntry) {
        if (const char* current = std::getenv("XDG_DATA_HOME"))
            previousDataHome_ = current;
        ::setenv("XDG_DATA_HOME", dataFolder_.c_str(), 1);
        overrodeDataHome_ = true;
    }
}

RumlogStandInProcess::~RumlogStandInProcess() {
    stop();
}

int RumlogStandInProcess::stop() {
    // Each step clears its own marker, so stop can run more than once, as from both a test and the
    // destructor.
    if (overrodeDataHome_) {
        if (previousDataHome_) {
            ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        overrodeDataHome_ = false;
    }
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    // Returns -1 when no child is running.
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    // SIGTERM gets 5 s, polled every 10 ms, before SIGKILL and a blocking wait.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g. 143
    // for SIGTERM (15).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace tolvan::testsupport
