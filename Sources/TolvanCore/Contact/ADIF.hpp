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

// ADIF field name -> value, kept sorted by name (byte order, which is code
// point order for UTF-8). A logbook is held whole, hundreds of thousands of
// records of a few dozen fields each, so a record keeps all its bytes in one
// buffer (each name directly followed by its value) and a sorted table of
// 12-byte entries into it. Views handed out stay valid until the next `set`,
// `erase` or `assign`.
class ADIFFields {
    struct Entry {
        std::uint32_t offset; // of the name; the value follows it
        std::uint32_t nameLength;
        std::uint32_t valueLength;
    };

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
            return {std::string_view(bytes_ + entry_->offset, entry_->nameLength),
                    std::string_view(bytes_ + entry_->offset + entry_->nameLength, entry_->valueLength)};
        }
        const_iterator& operator++() noexcept {
            ++entry_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++entry_;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return entry_ == other.entry_; }

    private:
        friend class ADIFFields;
        const_iterator(const Entry* entry, const char* bytes) noexcept : entry_(entry), bytes_(bytes) {}
        const Entry* entry_ = nullptr;
        const char* bytes_ = nullptr;
    };
    using iterator = const_iterator;

    ADIFFields() = default;

    // The value stored under exactly `key`, or absent.
    std::optional<std::string_view> find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key).has_value(); }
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

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return {entries_.data(), bytes_.data()}; }
    const_iterator end() const noexcept { return {entries_.data() + entries_.size(), bytes_.data()}; }

    // Same keys with equal values; how the bytes are laid out does not count.
    bool operator==(const ADIFFields& other) const noexcept;

private:
    template <typename Entries> void assignEntries(const Entries& entries);
    std::vector<Entry>::iterator lowerBound(std::string_view key) noexcept;
    std::vector<Entry>::const_iterator lowerBound(std::string_view key) const noexcept;
    std::string_view nameOf(const Entry& entry) const noexcept {
        return {bytes_.data() + entry.offset, entry.nameLength};
    }
    std::string_view valueOf(const Entry& entry) const noexcept {
        return {bytes_.data() + entry.offset + entry.nameLength, entry.valueLength};
    }
    // Appends a name and its value to the buffer (either may point into it)
    // and returns the entry for them.
    Entry append(std::string_view name, std::string_view value);
    // Drops the bytes no entry refers to once they outweigh the rest.
    void compactIfWasteful();

    std::string bytes_;
    std::vector<Entry> entries_;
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
