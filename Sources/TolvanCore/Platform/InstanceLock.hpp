#pragma once

// An exclusive lock on a file, held by one open file of this process for as
// long as the object lives; the system drops it when the process ends, also
// by a crash. The file itself stays: removing it could let two holders lock
// two different files of the same name.

#include <filesystem>
#include <optional>

#include "Platform/FileDescriptor.hpp"

namespace tolvan {

class InstanceLock {
public:
    // Takes the lock on `path` (created owner-only when missing) without
    // waiting; nothing when another open file holds it, in this process or
    // another. Throws files::FileError when the file cannot be opened or
    // locked for another reason.
    static std::optional<InstanceLock> tryAcquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;

private:
    explicit InstanceLock(FileDescriptor file) : file_(std::move(file)) {}
    FileDescriptor file_;
};

} // namespace tolvan
