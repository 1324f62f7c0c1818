#pragma once

// The links of a reconciliation document that stand in the writer's own
// form, kept as their place in the document file with the members a run
// looks at first. A run reads most links only to write them back unchanged:
// those are never made as links, and go back into the next document as the
// bytes they were read from, which are what the writer would make of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Contact/QSOReconciliation.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/LargeAllocator.hpp"

namespace tolvan {

class ReconciliationStoredLinks final : public ReconciliationLinkTexts {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // What a run needs of a link before it needs the snapshots.
    struct Head {
        std::int64_t id = 0; // the member name in "links"
        std::optional<std::int64_t> rumlogRowID;
        std::string_view semanticIdentityHash;
        std::string_view rumlogContentHash;
        std::string_view wavelogContentHash;
    };

    // None.
    ReconciliationStoredLinks() = default;
    // Over the document file, which stays open (a later save replaces the
    // file, not these bytes).
    ReconciliationStoredLinks(FileDescriptor file, std::filesystem::path path);
    ReconciliationStoredLinks(ReconciliationStoredLinks&&) noexcept = default;
    ReconciliationStoredLinks& operator=(ReconciliationStoredLinks&&) noexcept = default;

    // While the document is read: a link whose text is the `length` bytes
    // from `offset`; false when its hashes are too long to be held so (the
    // link is then the reader's to read whole). Then finish(), which is
    // false when an id came twice.
    bool add(const Head& head, std::uint64_t offset, std::uint32_t length);
    // Room made at once: growing copies, and touches fresh memory each time.
    void reserve(std::size_t links, std::size_t textBytes);
    bool finish();

    // Every link added, held or not, in ascending ids.
    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t find(std::int64_t id) const noexcept;
    Head head(std::size_t position) const noexcept;
    // Written back from the text; true until released.
    bool holds(std::size_t position) const noexcept { return entries_[position].held; }
    void release(std::size_t position) noexcept { entries_[position].held = false; }
    void hold(std::size_t position) noexcept { entries_[position].held = true; }
    // The link read whole from its text. Throws json::DecodingError when
    // the file no longer holds it, files::FileError when it cannot be read.
    ReconciliationLink link(std::size_t position) const;

    void forEachText(const std::function<void(std::int64_t id, std::size_t position)>& visit) const override;
    void appendText(std::size_t position, std::string& out) const override;
    std::size_t follows(std::size_t position, std::size_t next) const override;
    // Read a window at a time; the same errors as link().
    void writeStretch(std::size_t first, std::size_t last,
                      const std::function<void(std::string_view)>& write) const override;

private:
    struct Entry {
        std::int64_t id = 0;
        std::int64_t rumlogRowID = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t texts = 0; // where the three hashes start in texts_
        std::uint16_t identityLength = 0;
        std::uint16_t rumlogHashLength = 0;
        std::uint16_t wavelogHashLength = 0;
        bool hasRowID = false;
        bool held = true;
    };
    struct Stamp {
        std::uint64_t size = 0;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stampOf() const;
    // Copies [offset, offset + length) of the file to `out`.
    void read(std::uint64_t offset, std::size_t length, char* out) const;
    void checkStamp() const;
    [[noreturn]] void changed() const;

    FileDescriptor file_;
    std::filesystem::path path_;
    Stamp stamp_;
    // The largest parts of a run's memory, in huge pages where they can be.
    std::vector<Entry, LargeAllocator<Entry>> entries_;
    std::basic_string<char, std::char_traits<char>, LargeAllocator<char>> texts_;
    // The writer asks for the texts in the file's order: read ahead.
    mutable std::string window_;
    mutable std::uint64_t windowStart_ = 0;
};

} // namespace tolvan
