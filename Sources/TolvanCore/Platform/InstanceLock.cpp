/*
 * Opens the lock file, then takes a non-blocking exclusive flock on it, and returns the lock
 * object that owns the descriptor.
 */
#include "Platform/InstanceLock.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>

#include "Platform/AtomicFile.hpp"

namespace tolvan {

std::optional<InstanceLock> InstanceLock::tryAcquire(const std::filesystem::path& path) {
    const auto failure = [&](const char* what) {
        return files::FileError(std::string(what) + " \"" + path.string() + "\": " + std::strerror(errno));
    };
    // O_NOFOLLOW refuses a symbolic link at the path; O_CLOEXEC keeps programs started later from
    // inheriting the descriptor, and with it the lock.
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid())
        throw failure("Could not open the lock file");
    // A signal that interrupts flock makes it try again; any failure other than contention throws.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR)
            throw failure("Could not lock");
    }
    return InstanceLock(std::move(file));
}

} // namespace tolvan
