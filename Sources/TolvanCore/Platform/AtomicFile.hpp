#pragma once

// Whole-document file writes that a crash cannot tear: the bytes go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the document; the folder is flushed after the rename. Also the
// guarded reading of documents and the flushed appends of a journal.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileDescriptor.hpp"

namespace tolvan::files {

// A file operation that failed; the text names the file and the reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Protection {
    standard,  // created with the usual permissions (0666 less the umask)
    ownerOnly, // readable and writable by the owner alone (0600)
};

// Replaces the document at `path` whole, or leaves it as it was.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, Protection protection);
// The same for a document that `produce` hands, piece by piece, to the
// writer it is given; each piece is written before the next is asked for.
void writeAtomically(const std::filesystem::path& path,
                     const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                     Protection protection);

// The largest document read; a larger one is refused before it is read.
inline constexpr std::uint64_t maximumDocumentSize = std::uint64_t{1} << 30;

// Opens a document for reading without waiting: a FIFO, a device or
// anything else that is not a regular file is refused at once, and so is a
// file larger than maximumDocumentSize. Throws FileError.
FileDescriptor openDocument(const std::filesystem::path& path);

// The whole content of the document, opened as by openDocument. The text's
// capacity keeps at least `room` bytes beyond its end (for readers that read
// a little past it).
std::string readAll(const std::filesystem::path& path, std::size_t room = 0);

// Reads a document (opened as by openDocument) front to back through one
// reused buffer, so that it can be parsed without being held whole. Read
// errors throw FileError from the iterator.
class ChunkedReader {
public:
    explicit ChunkedReader(const std::filesystem::path& path, std::size_t chunkSize = 1 << 20);
    ~ChunkedReader();
    ChunkedReader(const ChunkedReader&) = delete;
    ChunkedReader& operator=(const ChunkedReader&) = delete;

    // A single-pass iterator over the file's bytes.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        reference operator*() const { return reader_->buffer_[reader_->position_]; }
        Iterator& operator++() {
            ++reader_->position_;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const Iterator& other) const { return atEnd() == other.atEnd(); }

    private:
        friend class ChunkedReader;
        explicit Iterator(ChunkedReader* reader) : reader_(reader) {}
        bool atEnd() const { return !reader_ || !reader_->available(); }
        ChunkedReader* reader_ = nullptr;
    };

    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

private:
    // True when a byte is at the position, reading the next chunk if needed.
    bool available();

    std::filesystem::path path_;
    FileDescriptor file_;
    std::vector<char> buffer_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    bool finished_ = false;
};

// True when something exists at the path; false also when it cannot be told.
bool exists(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine.
void createDirectories(const std::filesystem::path& path);

// The name "." + document + ".tmp-" + 12 hexadecimal digits that
// writeAtomically gives its temporary files: a crash between writing and
// renaming leaves one behind.
bool isTemporaryOf(std::string_view fileName, std::string_view documentName) noexcept;
// Removes from the folder the leftover temporary files of the documents
// whose names `isOurs` accepts; anything else stays. A missing folder has
// none. Throws FileError when the folder cannot be listed or a leftover
// cannot be removed.
void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view documentName)>& isOurs);

// A journal: a file that grows by appends, each flushed to disk before
// append() returns (an unflushed one with the next flush). It is opened
// (and created, with the folder's entry flushed) on first use. A symbolic link at its path is never followed: it
// is removed and, for an append, replaced by a regular file of our own, as
// an atomic save replaces a linked document. Anything else that is not a
// regular file is refused.
class AppendFile {
public:
    explicit AppendFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    // The whole content, or nothing when no journal of ours is there (no
    // file, or a link, whose target is not opened). Refuses what
    // openDocument refuses.
    std::optional<std::string> read() const;
    // Writes the bytes at the end and flushes them (fdatasync), together
    // with whatever appendUnflushed wrote before.
    void append(std::string_view bytes);
    // Writes the bytes at the end and leaves them to the next append() or
    // flush(): a crash of the process keeps them, one of the system may not.
    void appendUnflushed(std::string_view bytes);
    // Flushes what was written and is not on disk yet; nothing to do when
    // all is. A failed flush throws and leaves it to be flushed.
    void flush();
    bool flushed() const noexcept { return !unflushed_; }
    // Cuts the file to `length` bytes and flushes; a missing file stays
    // missing, and so does a link (removed).
    void truncate(std::uint64_t length);

private:
    // False when the file is missing and `create` is false.
    bool open(bool create);
    void write(std::string_view bytes);
    void flushData();

    std::filesystem::path path_;
    FileDescriptor file_;
    bool unflushed_ = false;
};

// Test seam: while an instance lives, appends on this thread call `hook`
// before writing. A hook that throws abandons the append as a failed write
// would; it may first write a piece of the bytes itself to leave a torn one.
class ScopedBeforeAppendHook {
public:
    explicit ScopedBeforeAppendHook(
        std::function<void(const std::filesystem::path& file, std::string_view bytes)> hook);
    ~ScopedBeforeAppendHook();
    ScopedBeforeAppendHook(const ScopedBeforeAppendHook&) = delete;
    ScopedBeforeAppendHook& operator=(const ScopedBeforeAppendHook&) = delete;

private:
    std::function<void(const std::filesystem::path&, std::string_view)> previous_;
};

// Test seam: while an instance lives, every flush of an append file on this
// thread calls `hook` first. A hook that throws fails the flush as a failed
// fdatasync would.
class ScopedBeforeFlushHook {
public:
    explicit ScopedBeforeFlushHook(std::function<void(const std::filesystem::path& file)> hook);
    ~ScopedBeforeFlushHook();
    ScopedBeforeFlushHook(const ScopedBeforeFlushHook&) = delete;
    ScopedBeforeFlushHook& operator=(const ScopedBeforeFlushHook&) = delete;

private:
    std::function<void(const std::filesystem::path&)> previous_;
};

// Test seam: while an instance lives, writes on this thread call `hook` once
// the temporary file is written and flushed, before the rename. A hook that
// throws abandons the write as a crash at that point would: the document
// stays as it was.
class ScopedBeforeRenameHook {
public:
    explicit ScopedBeforeRenameHook(std::function<void(const std::filesystem::path& temporary)> hook);
    ~ScopedBeforeRenameHook();
    ScopedBeforeRenameHook(const ScopedBeforeRenameHook&) = delete;
    ScopedBeforeRenameHook& operator=(const ScopedBeforeRenameHook&) = delete;

private:
    std::function<void(const std::filesystem::path&)> previous_;
};

} // namespace tolvan::files
