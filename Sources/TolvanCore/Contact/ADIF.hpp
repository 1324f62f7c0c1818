#pragma once

// One contact as a set of ADIF fields, and the ADIF reader and writer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvan {

// A set of fingerprints (semantic identity hashes).
using FingerprintSet = std::unordered_set<std::string>;

class ADIFFields;

namespace detail {
// Field names common enough that a record refers to them instead of holding
// their bytes, in byte order.
extern const std::string_view commonADIFNames[];
struct ADIFFieldsAccess;
} // namespace detail

// Field names looked up once, for building or reading many records by the
// same names (a reader's fixed layout, the fields a snapshot takes).
class ADIFFieldNames {
public:
    ADIFFieldNames(std::initializer_list<std::string_view> names);
    explicit ADIFFieldNames(std::span<const std::string_view> names);

    std::size_t size() const noexcept { return names_.size(); }
    std::string_view operator[](std::size_t i) const noexcept { return names_[i]; }

private:
    friend class ADIFFields;
    friend struct detail::ADIFFieldsAccess;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> words_;          // each name as a record refers to it
    std::vector<std::uint32_t> order_;          // positions in name order, equal names in given order
    std::vector<bool> startsRun_;               // per place in order_: a name unlike the one before
    std::vector<std::uint32_t> firstOfCommon_;  // per common name: its first position + 1, or 0
    std::vector<std::uint32_t> uncommon_;       // first positions of the names that are not common
    std::vector<std::uint32_t> firstOfSame_;    // per position: the first position of its name
    bool ascending_ = true;                     // given in strictly ascending order
};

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
        std::uint32_t entryCapacity; // | smallEntries for a table of SmallEntry
        std::uint32_t byteSize;
        std::uint32_t byteCapacity;
    };
    static constexpr std::uint32_t commonName = 0x8000'0000u;
    static constexpr std::uint16_t smallCommonName = 0x8000u;
    static constexpr std::uint32_t smallEntries = 0x8000'0000u;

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
    static std::size_t entryRoom(const Header* block) noexcept { return block->entryCapacity & ~smallEntries; }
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

struct ADIFRecord {
    // Every key upper case (see the constructors).
    ADIFFields fields;

    ADIFRecord() = default;
    // Keys are upper-cased; of two keys equal after upper-casing, the later wins.
    explicit ADIFRecord(std::vector<std::pair<std::string, std::string>> fields);
    ADIFRecord(std::initializer_list<std::pair<std::string, std::string>> fields);

    // Lookup by name without regard to case; absent when not stored. A field
    // present with an empty value is present.
    std::optional<std::string_view> operator[](std::string_view name) const;
    // The same as operator[], for callers that read better with a name.
    std::optional<std::string_view> value(std::string_view name) const { return (*this)[name]; }

    // The contact's fingerprint from its fields as stored; absent when an
    // identity field is absent.
    std::optional<std::string> semanticIdentityHash() const;

    // The record as a one-record ADIF document: header "<ADIF_VER:5>3.1.7<EOH>"
    // CR LF, the fields in name order with lengths in UTF-8 bytes, "<EOR>" CR LF.
    std::string adifDocument() const;

    bool operator==(const ADIFRecord&) const = default;
};

struct ADIFFilteredText {
    std::string adif;
    std::vector<ADIFRecord> records;

    bool operator==(const ADIFFilteredText&) const = default;
};

// The ADIF reading operations; stateless, never throws on malformed text.
struct ADIFParser {
    // The records of an ADIF text, in text order; lengths count extended
    // grapheme clusters.
    std::vector<ADIFRecord> records(std::string_view text) const;

    // The text less the records whose fingerprint is known, and the kept records.
    ADIFFilteredText removingKnownRecords(std::string_view from,
                                          const FingerprintSet& knownFingerprints) const;
};

} // namespace tolvan
