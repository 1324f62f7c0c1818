#pragma once

// Whole-document file writes that a crash cannot tear: the bytes go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the document; the folder is flushed after the rename.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// The same for a document given as consecutive pieces, written without
// joining them first.
void writeAtomically(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                     Protection protection);

// The whole content of the file.
std::string readAll(const std::filesystem::path& path);

// Reads a file front to back through one reused buffer, so that a large
// document can be parsed without being held whole. Read errors throw
// FileError from the iterator.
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
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    bool finished_ = false;
};

// True when something exists at the path; false also when it cannot be told.
bool exists(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine.
void createDirectories(const std::filesystem::path& path);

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
