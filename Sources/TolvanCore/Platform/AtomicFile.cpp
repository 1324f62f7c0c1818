#include "Platform/AtomicFile.hpp"

#include "Platform/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tolvan::files {
namespace {

thread_local std::function<void(const std::filesystem::path&)> beforeRenameHook;

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
    throw FileError(std::string(what) + " \"" + path.string() + "\": " + std::strerror(error));
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    auto value = generator();
    for (int i = 0; i < 12; ++i, value >>= 4)
        suffix += digits[value & 15];
    return suffix;
}

// Opens a new, uniquely named temporary file beside the document.
std::pair<int, std::filesystem::path> createTemporary(const std::filesystem::path& path, mode_t mode) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name.append(path.filename().string()).append(".tmp-").append(randomSuffix());
        std::filesystem::path temporary = folder / name;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return {fd, temporary};
        if (errno != EEXIST)
            fail("Could not create a temporary file for", path, errno);
    }
    fail("Could not create a temporary file for", path, EEXIST);
}

void writeFully(int fd, std::span<const std::string_view> pieces, const std::filesystem::path& path) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        if (!piece.empty())
            vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t next = 0;
    while (next < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
        const ssize_t written = ::writev(fd, vectors.data() + next, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not write", path, errno);
        }
        // Skip what was written, possibly ending inside a piece.
        auto remaining = static_cast<std::size_t>(written);
        while (next < vectors.size() && remaining >= vectors[next].iov_len)
            remaining -= vectors[next++].iov_len;
        if (remaining > 0) {
            vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + remaining;
            vectors[next].iov_len -= remaining;
        }
    }
}

} // namespace

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, Protection protection) {
    writeAtomically(path, std::span<const std::string_view>(&bytes, 1), protection);
}

void writeAtomically(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                     Protection protection) {
    auto [fd, temporary] = createTemporary(path, protection == Protection::ownerOnly ? 0600 : 0666);
    FileDescriptor file(fd);
    try {
        // The mode given to open() is masked by the umask; owner-only must
        // hold whatever the umask says.
        if (protection == Protection::ownerOnly && ::fchmod(file.get(), 0600) != 0)
            fail("Could not protect", temporary, errno);
        writeFully(file.get(), pieces, temporary);
        if (::fsync(file.get()) != 0)
            fail("Could not flush", temporary, errno);
        if (::close(file.release()) != 0)
            fail("Could not close", temporary, errno);
        if (beforeRenameHook)
            beforeRenameHook(temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            fail("Could not replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is durable only once the folder's entry is on disk.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        fail("Could not open the folder", folder, errno);
    if (::fsync(directory.get()) != 0 && errno != EINVAL)
        fail("Could not flush the folder", folder, errno);
}

std::string readAll(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        fail("Could not open", path, errno);
    struct stat status {};
    std::size_t expected = 0;
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
        expected = static_cast<std::size_t>(status.st_size);
    // Read straight into the text; the file may still grow or shrink meanwhile.
    std::string content(expected + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == content.size())
            content.resize(content.size() * 2 + 4096);
        const ssize_t count = ::read(file.get(), content.data() + length, content.size() - length);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not read", path, errno);
        }
        if (count == 0)
            break;
        length += static_cast<std::size_t>(count);
    }
    content.resize(length);
    return content;
}

ChunkedReader::ChunkedReader(const std::filesystem::path& path, std::size_t chunkSize)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(chunkSize > 0 ? chunkSize : 1) {
    if (fd_ < 0)
        fail("Could not open", path, errno);
}

ChunkedReader::~ChunkedReader() {
    ::close(fd_);
}

bool ChunkedReader::available() {
    if (position_ < length_)
        return true;
    while (!finished_) {
        const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not read", path_, errno);
        }
        position_ = 0;
        length_ = static_cast<std::size_t>(count);
        finished_ = count == 0;
        if (count > 0)
            return true;
    }
    return false;
}

bool exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void createDirectories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        throw FileError("Could not create the folder \"" + path.string() + "\": " + error.message());
    if (!std::filesystem::is_directory(path, error))
        throw FileError("Could not create the folder \"" + path.string() + "\": " + std::strerror(ENOTDIR));
}

ScopedBeforeRenameHook::ScopedBeforeRenameHook(std::function<void(const std::filesystem::path&)> hook)
    : previous_(std::exchange(beforeRenameHook, std::move(hook))) {}

ScopedBeforeRenameHook::~ScopedBeforeRenameHook() {
    beforeRenameHook = std::move(previous_);
}

} // namespace tolvan::files
