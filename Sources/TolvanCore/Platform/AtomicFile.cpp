/*
 * Writes documents by creating a temporary file beside them and renaming it over them, reads whole
 * documents or chunks under a size limit, and keeps append-only files whose data is synced on
 * request. Temporary names follow one pattern, a dot, the document name, ".tmp-" and 12 hex
 * digits, which documentOfTemporary recognises so that leftovers can be removed later. Three
 * per-thread hooks run just before a rename, an append and a flush; the scoped hook objects
 * install one and put the previous one back when they go, so they nest.
 */
#include "Platform/AtomicFile.hpp"

#include "Platform/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::files {
namespace {

// thread_local: a hook installed on one thread never runs for another thread's files.
thread_local std::function<void(const std::filesystem::path&)> beforeRenameHook;
thread_local std::function<void(const std::filesystem::path&, std::string_view)> beforeAppendHook;
thread_local std::function<void(const std::filesystem::path&)> beforeFlushHook;

constexpr std::string_view temporaryMark = ".tmp-";
// Twelve lower-case hex digits, the exact length documentOfTemporary insists on.
constexpr std::size_t temporarySuffixLength = 12;

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
    throw FileError(std::string(what) + " \"" + path.string() + "\": " + std::strerror(error));
}

// The document a temporary file's name belongs to, or nothing.
std::optional<std::string_view> documentOfTemporary(std::string_view name) noexcept {
    // Needs the leading dot plus 17 characters of mark and suffix: ".log.adi.tmp-0123456789ab"
    // gives "log.adi"; a name of exactly 18 characters gives an empty document, which callers
    // reject.
    const std::size_t tail = temporaryMark.size() + temporarySuffixLength;
    if (name.size() < 1 + tail || name.front() != '.')
        return std::nullopt;
    const std::string_view suffix = name.substr(name.size() - temporarySuffixLength);
    for (char c : suffix) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    if (name.substr(name.size() - tail, temporaryMark.size()) != temporaryMark)
        return std::nullopt;
    return name.substr(1, name.size() - 1 - tail);
}

std::string randomSuffix() {
    // One generator per thread, seeded once; the twelve digits are the low 48 bits of one draw,
    // lowest nibble first.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    auto value = generator();
    for (std::size_t i = 0; i < temporarySuffixLength; ++i, value >>= 4)
        suffix += digits[value & 15];
    return suffix;
}

// Opens a new, uniquely named temporary file beside the document.
std::pair<int, std::filesystem::path> createTemporary(const std::filesystem::path& path, mode_t mode) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    // O_EXCL makes an existing name fail with EEXIST instead of being reused; such a clash is
    // retried with a new suffix up to 100 times, while any other error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name.append(path.filename().string()).append(temporaryMark).append(randomSuffix());
        std::filesystem::path temporary = folder / name;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return {fd, temporary};
        if (errno != EEXIST)
            fail("Could not create a temporary file for", path, errno);
    }
    fail("Could not create a temporary file for", path, EEXIST);
}

// Loops over short writes and retries EINTR, so either every byte is written or it throws.
void writeFully(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Flushes the folder holding `path`, so that a rename or a new name in it is durable.
void flushFolder(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        fail("Could not open the folder", folder, errno);
    // EINVAL is passed over: some file systems cannot flush a folder.
    if (::fsync(directory.get()) != 0 && errno != EINVAL)
        fail("Could not flush the folder", folder, errno);
}

} // namespace

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, Protection protection) {
    writeAtomically(
        path, [bytes](const std::function<void(std::string_view)>& write) { write(bytes); }, protection);
}

void writeAtomically(const std::filesystem::path& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                     Protection protection) {
    // 0600 or 0666, still narrowed by the umask.
    auto created = createTemporary(path, protection == Protection::ownerOnly ? 0600 : 0666);
    FileDescriptor file(created.first);
    // A plain variable, as the writer below captures it.
    const std::filesystem::path temporary = std::move(created.second);
    // Any failure in this block, exceptions from produce included, removes the temporary file and
    // rethrows, leaving the document as it was.
    try {
        // The mode given to open() is masked by the umask; owner-only must
        // hold whatever the umask says.
        if (protection == Protection::ownerOnly && ::fchmod(file.get(), 0600) != 0)
            fail("Could not protect", temporary, errno);
        produce([&](std::string_view piece) { writeFully(file.get(), piece, temporary); });
        // The data is on disk before the name points at it, so a crash leaves either the old or
        // the new document.
        if (::fsync(file.get()) != 0)
            fail("Could not flush", temporary, errno);
        // release hands the descriptor over so it is closed only once; close can still report a
        // write error, hence the check.
        if (::close(file.release()) != 0)
            fail("Could not close", temporary, errno);
        if (beforeRenameHook)
            beforeRenameHook(temporary);
        // rename replaces the document in one step; the existing document is never partly
        // overwritten.
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            fail("Could not replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is durable only once the folder's entry is on disk.
    flushFolder(path);
}

// Returns a descriptor only for a regular file of at most maximumDocumentSize bytes; for a regular
// file O_NONBLOCK has no effect on reads.
FileDescriptor openDocument(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        fail("Could not open", path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        fail("Could not open", path, errno);
    if (!S_ISREG(status.st_mode))
        throw FileError("Could not read \"" + path.string() + "\": it is not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) > maximumDocumentSize)
        throw FileError("Could not read \"" + path.string() + "\": it is larger than 1 GiB");
    return file;
}

// room is extra capacity the caller can append into without reallocating.
std::string readAll(const std::filesystem::path& path, std::size_t room) {
    const FileDescriptor file = openDocument(path);
    struct stat status {};
    std::size_t expected = 0;
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
        expected = static_cast<std::size_t>(status.st_size);
    // Read straight into the text; the file may still grow or shrink meanwhile,
    // but never past the limit.
    std::string content;
    content.reserve(expected + 1 + room);
    // One byte beyond the stated size, so the end of file is seen without growing: for 100 bytes
    // the buffer holds 101, the first read gives 100, the next 0.
    content.resize(expected + 1);
    std::size_t length = 0;
    for (;;) {
        // A full buffer means the file is longer than expected; it grows to twice plus 4096 bytes,
        // 101 to 4298 for example, but never past one byte over the limit, and filling that last
        // byte throws.
        if (length == content.size()) {
            if (length > maximumDocumentSize)
                throw FileError("Could not read \"" + path.string() + "\": it is larger than 1 GiB");
            content.resize(std::min<std::size_t>(content.size() * 2 + 4096, maximumDocumentSize + 1));
        }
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
    // Growing may have dropped the reserved room, so it is reserved again.
    if (content.capacity() < length + room)
        content.reserve(length + room);
    return content;
}

// A chunk size of zero is raised to one byte.
ChunkedReader::ChunkedReader(const std::filesystem::path& path, std::size_t chunkSize)
    : path_(path), file_(openDocument(path)), buffer_(chunkSize > 0 ? chunkSize : 1) {}

ChunkedReader::~ChunkedReader() = default;

// True while unread bytes remain in the buffer; otherwise reads the next chunk into it from the
// start. Once a read returns 0, finished_ keeps later calls from reading again.
bool ChunkedReader::available() {
    if (position_ < length_)
        return true;
    while (!finished_) {
        const ssize_t count = ::read(file_.get(), buffer_.data(), buffer_.size());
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

// A failure to check, such as a folder that cannot be searched, answers false rather than
// throwing.
bool exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// create_directories reports no error for a folder that already exists; the second test turns a
// path that exists as something else into an ENOTDIR message.
void createDirectories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        throw FileError("Could not create the folder \"" + path.string() + "\": " + error.message());
    if (!std::filesystem::is_directory(path, error))
        throw FileError("Could not create the folder \"" + path.string() + "\": " + std::strerror(ENOTDIR));
}

// An empty document name never matches, nor does a name that is not a temporary at all.
bool isTemporaryOf(std::string_view fileName, std::string_view documentName) noexcept {
    return documentOfTemporary(fileName) == documentName && !documentName.empty();
}

void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view documentName)>& isOurs) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A missing folder has nothing to clean; any other failure to open it skips the loop and
    // throws below.
    if (error == std::errc::no_such_file_or_directory)
        return;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const auto document = documentOfTemporary(name);
        if (!document || document->empty() || !isOurs(*document))
            continue;
        // Only files of ours: a folder or link of that name is someone else's.
        std::error_code statusError;
        // is_regular_file follows links, so the symlink test is what passes over a link to a
        // regular file.
        if (!entries->is_regular_file(statusError) || entries->is_symlink(statusError))
            continue;
        // ENOENT means the file went meanwhile, which is the aim anyway.
        if (::unlink(entries->path().c_str()) != 0 && errno != ENOENT)
            fail("Could not remove the leftover temporary file", entries->path(), errno);
    }
    if (error)
        throw FileError("Could not list the folder \"" + folder.string() + "\": " + error.message());
}

// Absent when there is no file or the name is a symbolic link; a file beyond maximumDocumentSize
// throws.
std::optional<std::string> AppendFile::read() const {
    // O_NOFOLLOW: a link's target is never opened, not even to be read.
    FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT || errno == ELOOP)
            return std::nullopt;
        fail("Could not open", path_, errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        fail("Could not open", path_, errno);
    if (!S_ISREG(status.st_mode))
        throw FileError("Could not read \"" + path_.string() + "\": it is not a regular file");
    std::string content;
    // Reads in 64 KiB pieces, checking the limit before each piece is added.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("Could not read", path_, errno);
        }
        if (count == 0)
            break;
        if (content.size() + static_cast<std::size_t>(count) > maximumDocumentSize)
            throw FileError("Could not read \"" + path_.string() + "\": it is larger than 1 GiB");
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

void AppendFile::append(std::string_view bytes) {
    write(bytes);
    flushData();
}

// Leaves the data for a later flush; unflushed_ records that one is due.
void AppendFile::appendUnflushed(std::string_view bytes) {
    write(bytes);
}

void AppendFile::flush() {
    if (unflushed_)
        flushData();
}

// The file is opened, and created if needed, on the first write; the hook runs before that, so it
// also sees writes to a file not yet opened.
void AppendFile::write(std::string_view bytes) {
    if (beforeAppendHook)
        beforeAppendHook(path_, bytes);
    if (!file_.valid())
        open(true);
    // Set first: a write that failed half-way may have left bytes behind.
    unflushed_ = true;
    writeFully(file_.get(), bytes, path_);
}

// fdatasync covers the data and the length; the mark is cleared only on success, as a failure
// throws first.
void AppendFile::flushData() {
    if (beforeFlushHook)
        beforeFlushHook(path_);
    if (::fdatasync(file_.get()) != 0)
        fail("Could not flush", path_, errno);
    unflushed_ = false;
}

// Nothing to shorten when no file is open and none exists; a length beyond the end lengthens the
// file with zeros, as ftruncate does.
void AppendFile::truncate(std::uint64_t length) {
    if (!file_.valid() && !open(false))
        return;
    if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0)
        fail("Could not shorten", path_, errno);
    unflushed_ = true;
    flushData();
}

// Returns false only when create is false and the file does not exist; on true, file_ holds an
// append-only descriptor to a regular file.
bool AppendFile::open(bool create) {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            // Not ours to write through: the link goes, its target stays as it is.
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
                fail("Could not replace the link", path_, errno);
            // Flushed so that the link's removal is durable before a file takes its name.
            flushFolder(path_);
        } else if (!S_ISREG(status.st_mode)) {
            // Refused before opening: a FIFO would otherwise wait for a reader.
            throw FileError("Could not open \"" + path_.string() + "\": it is not a regular file");
        }
    }
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    bool created = false;
    FileDescriptor file;
    // O_EXCL tells whether this call made the file, the one case that needs the folder flushed.
    if (create) {
        file.reset(::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0666));
        created = file.valid();
    }
    // After EEXIST the file already there is opened as it stands.
    if (!file.valid() && (!create || errno == EEXIST))
        file.reset(::open(path_.c_str(), flags));
    if (!file.valid()) {
        if (!create && errno == ENOENT)
            return false;
        // ELOOP: the name became a link after the lstat check, and O_NOFOLLOW refused it.
        if (errno == ELOOP)
            throw FileError("Could not open \"" + path_.string() + "\": it is a symbolic link");
        fail("Could not open", path_, errno);
    }
    // Checked again on the open descriptor, as the name may have changed since lstat.
    if (::fstat(file.get(), &status) != 0)
        fail("Could not open", path_, errno);
    if (!S_ISREG(status.st_mode))
        throw FileError("Could not open \"" + path_.string() + "\": it is not a regular file");
    // A new file's name is durable only once the folder's entry is on disk.
    if (created)
        flushFolder(path_);
    file_ = std::move(file);
    return true;
}

// Installs the hook for this thread and keeps the one it replaces, which the destructor puts back;
// the other two scoped hooks work the same way.
ScopedBeforeAppendHook::ScopedBeforeAppendHook(
    std::function<void(const std::filesystem::path&, std::string_view)> hook)
    : previous_(std::exchange(beforeAppendHook, std::move(hook))) {}

ScopedBeforeAppendHook::~ScopedBeforeAppendHook() {
    beforeAppendHook = std::move(previous_);
}

ScopedBeforeFlushHook::ScopedBeforeFlushHook(std::function<void(const std::filesystem::path&)> hook)
    : previous_(std::exchange(beforeFlushHook, std::move(hook))) {}

ScopedBeforeFlushHook::~ScopedBeforeFlushHook() {
    beforeFlushHook = std::move(previous_);
}

ScopedBeforeRenameHook::ScopedBeforeRenameHook(std::function<void(const std::filesystem::path&)> hook)
    : previous_(std::exchange(beforeRenameHook, std::move(hook))) {}

ScopedBeforeRenameHook::~ScopedBeforeRenameHook() {
    beforeRenameHook = std::move(previous_);
}

} // namespace tolvan::files
