#pragma once

// Temporary folders and small file helpers for the state tests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/AtomicFile.hpp"

namespace tolvan::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvan-state-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::set<std::string> fileNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    files::writeAtomically(path, bytes, files::Protection::standard);
}

inline unsigned permissions(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

// A FIFO at the path. Should a reader wait on it, a writer comes after a
// few seconds and keeps coming, so that the test fails instead of hanging.
class FifoTrap {
public:
    explicit FifoTrap(std::filesystem::path path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::jthread([this](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            std::chrono::milliseconds pause{5000};
            while (!wake.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested()) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                pause = std::chrono::milliseconds(100);
            }
        });
    }
    ~FifoTrap() {
        writer_.request_stop();
        writer_.join();
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

private:
    std::filesystem::path path_;
    std::jthread writer_;
};

// A sparse file one byte over the largest document that is read.
inline void writeOversizedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const int result =
            ::ftruncate(fd, static_cast<off_t>(files::maximumDocumentSize + 1));
        ::close(fd);
    }
}

} // namespace tolvan::testing
