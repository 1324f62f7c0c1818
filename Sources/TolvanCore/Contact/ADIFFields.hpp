#pragma once

// The fields of one ADIF record, held in one allocation.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Contact/ADIFCommonNames.hpp"
#include "Contact/ADIFFieldNames.hpp"

namespace tolvan {

// ADIF field name -> value, kept sorted by name (byte order, which is code
// point order for UTF-8). A logbook is held whole, hundreds of thousands of
// records of a few dozen fields each, so a record is one allocation: a table
// of entries followed by the bytes, each entry's bytes directly after the
// previous one's. A common name (CALL, BAND, ...) is referred to rather than
// stored. A record built whole that fits in 64 KB has 4-byte entries, any
// other (and one that is edited) 8-byte ones. Views handed out stay valid
// until the next `set`, `erase` or `assign`.
class ADIFFields {
    struct Entry {
        std::uint32_t name; // commonName | index into the common names, or the length of the stored name
        std::uint32_t end;  // of the entry's bytes: the stored name, then the value
    };
    struct SmallEntry {
        std::uint16_t name; // smallCommonName | index, or the length of the stored name
        std::uint16_t end;
    };
    struct Header {
        std::uint32_t count;
        std::uint32_t entryCapacity; // | smallEntries for a table of SmallEntry, | borrowedBlock
        std::uint32_t byteSize;
        std::uint32_t byteCapacity;
    };
    static constexpr std::uint32_t commonName = 0x8000'0000u;
    static constexpr std::uint16_t smallCommonName = 0x8000u;
    static constexpr std::uint32_t smallEntries = 0x8000'0000u;
    static constexpr std::uint32_t borrowedBlock = 0x4000'0000u; // in entryCapacity: the block is a source's

    // An entry's name and end, whichever its size.
    static std::uint32_t nameOf(const unsigned char* entry, bool small) noexcept {
        if (!small) {
            return reinterpret_cast<const Entry*>(entry)->name;
        }
        const std::uint16_t name = reinterpret_cast<const SmallEntry*>(entry)->name;
        return (name & smallCommonName) ? commonName | (name & ~smallCommonName) : name;
    }
    static std::uint32_t endOf(const unsigned char* entry, bool small) noexcept {
        return small ? reinterpret_cast<const SmallEntry*>(entry)->end : reinterpret_cast<const Entry*>(entry)->end;
    }

public:
    // An entry as (name, value) views into the record.
    using value_type = std::pair<std::string_view, std::string_view>;

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = ADIFFields::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        const_iterator() = default;
        value_type operator*() const noexcept {
            const std::uint32_t name = nameOf(entry_, small_);
            const char* bytes = bytes_ + start_;
            const std::uint32_t length = endOf(entry_, small_) - start_;
            if (name & commonName) {
                return {detail::commonADIFNames[name & ~commonName], std::string_view(bytes, length)};
            }
            return {std::string_view(bytes, name), std::string_view(bytes + name, length - name)};
        }
        const_iterator& operator++() noexcept {
            start_ = endOf(entry_, small_);
            entry_ += small_ ? sizeof(SmallEntry) : sizeof(Entry);
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return entry_ == other.entry_; }

    private:
        friend class ADIFFields;
        const_iterator(const unsigned char* entry, const char* bytes, bool small) noexcept
            : entry_(entry), bytes_(bytes), small_(small) {}
        const unsigned char* entry_ = nullptr;
        const char* bytes_ = nullptr;
        std::uint32_t start_ = 0;
        bool small_ = false;
    };
    using iterator = const_iterator;

    // Where the blocks of the records made on one thread come from while a
    // `UseBlocksOf` lives there, instead of one heap allocation a record: a
    // whole logbook read at once then lies in a few large blocks. The source
    // must outlive every record whose block it gave (a copy has a block of
    // its own, and so has a record once an edit outgrows its block).
    class BlockSource {
    public:
        virtual ~BlockSource() = default;
        // Room for `bytes`, aligned to 8, that stays until the source goes.
        virtual void* takeBlock(std::size_t bytes) = 0;
    };
    class UseBlocksOf {
    public:
        explicit UseBlocksOf(BlockSource& source) noexcept;
        ~UseBlocksOf();
        UseBlocksOf(const UseBlocksOf&) = delete;
        UseBlocksOf& operator=(const UseBlocksOf&) = delete;

    private:
        BlockSource* before_;
    };

    ADIFFields() = default;
    ADIFFields(const ADIFFields& other);
    ADIFFields(ADIFFields&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    ADIFFields& operator=(const ADIFFields& other);
    ADIFFields& operator=(ADIFFields&& other) noexcept;
    ~ADIFFields();

    // The value stored under exactly `key`, or absent.
    std::optional<std::string_view> find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key).has_value(); }
    // values[i]: the value stored under names[i], or absent; one pass over
    // the record. The sizes must match (std::invalid_argument).
    void find(const ADIFFieldNames& names, std::span<std::optional<std::string_view>> values) const;
    // Inserts or replaces; the key is stored as given. Either view may point
    // into this record.
    void set(std::string_view key, std::string_view value);
    // Removes the key; false when it was absent.
    bool erase(std::string_view key);
    // Replaces every entry; keys are stored as given and, of equal keys, the
    // later wins. Entries already in strictly ascending key order are taken as
    // they are. The views may point into this record.
    void assign(std::span<const std::pair<std::string_view, std::string_view>> entries);
    void assign(std::span<const std::pair<std::string, std::string>> entries);
    // Replaces every entry by names[i] with values[i], absent values left
    // out; of equal names the later present value wins. The sizes must match
    // (std::invalid_argument); the values may point into this record.
    void assign(const ADIFFieldNames& names, std::span<const std::optional<std::string_view>> values);
    // The same with every value present.
    void assign(const ADIFFieldNames& names, std::span<const std::string_view> values);

    std::size_t size() const noexcept { return block_ ? block_->count : 0; }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const noexcept {
        return block_ ? const_iterator(table(), bytes(), small()) : const_iterator();
    }
    const_iterator end() const noexcept {
        return block_ ? const_iterator(table() + block_->count * entrySize(), bytes(), small()) : const_iterator();
    }

    // Same keys with equal values; how the bytes are laid out does not count.
    bool operator==(const ADIFFields& other) const noexcept;

private:
    friend struct detail::ADIFFieldsAccess;

    static bool isSmall(const Header* block) noexcept { return (block->entryCapacity & smallEntries) != 0; }
    static std::size_t entryRoom(const Header* block) noexcept {
        return block->entryCapacity & ~(smallEntries | borrowedBlock);
    }
    // Frees a block of the heap; a source's stays the source's.
    static void release(Header* block) noexcept;
    static std::size_t entrySizeOf(const Header* block) noexcept {
        return isSmall(block) ? sizeof(SmallEntry) : sizeof(Entry);
    }
    static unsigned char* tableOf(Header* block) noexcept { return reinterpret_cast<unsigned char*>(block + 1); }
    static Entry* entriesOf(Header* block) noexcept { return reinterpret_cast<Entry*>(block + 1); }
    static SmallEntry* smallEntriesOf(Header* block) noexcept { return reinterpret_cast<SmallEntry*>(block + 1); }
    static char* bytesOf(Header* block) noexcept {
        return reinterpret_cast<char*>(tableOf(block) + entryRoom(block) * entrySizeOf(block));
    }
    bool small() const noexcept { return isSmall(block_); }
    std::size_t entrySize() const noexcept { return entrySizeOf(block_); }
    const unsigned char* table() const noexcept { return tableOf(block_); }
    // The 8-byte entries; only for a table that is not small.
    Entry* entries() const noexcept { return entriesOf(block_); }
    char* bytes() const noexcept { return bytesOf(block_); }
    std::uint32_t nameWordAt(std::size_t index) const noexcept {
        return nameOf(table() + index * entrySize(), small());
    }
    std::uint32_t endAt(std::size_t index) const noexcept { return endOf(table() + index * entrySize(), small()); }
    std::uint32_t startOf(std::size_t index) const noexcept { return index > 0 ? endAt(index - 1) : 0; }
    std::string_view nameAt(std::size_t index) const noexcept;
    std::string_view valueAt(std::size_t index) const noexcept;
    // The first entry whose name is not before `key` (referred to as `word`).
    std::size_t lowerBound(std::string_view key, std::uint32_t word) const noexcept;
    // Room for at least this many entries and bytes, the contents kept, in
    // 8-byte entries.
    void reserve(std::size_t entries, std::size_t bytes);
    // An empty block of exactly this room; `adopt` then frees the old one.
    static Header* allocate(std::size_t entries, std::size_t bytes, bool small = false);
    void adopt(Header* block) noexcept;

    Header* block_ = nullptr;
};

} // namespace tolvan
