#pragma once

// Whole-document file writes that a crash cannot tear: the bytes go to a
// temporary file in the same folder, which is flushed to disk and renamed
// over the document; the folder is flushed after the rename.

#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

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
