#pragma once

// One contact as a set of ADIF fields, and the ADIF reader and writer.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvan {

// A set of fingerprints (semantic identity hashes).
using FingerprintSet = std::unordered_set<std::string>;

// ADIF field name -> value, kept sorted by name (byte order, which is code
// point order for UTF-8). A flat vector: records hold ~20 fields and there are
// hundreds of thousands of them.
class ADIFFields {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    ADIFFields() = default;

    // The value stored under exactly `key`, or nullptr.
    const std::string* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // Inserts or replaces; the key is stored as given.
    void set(std::string key, std::string value);
    // Removes the key; false when it was absent.
    bool erase(std::string_view key);
    // Replaces every entry; keys are stored as given and, of equal keys, the
    // later wins. Entries already in strictly ascending key order are taken as
    // they are.
    void assign(std::vector<value_type> entries);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    void reserve(std::size_t n) { entries_.reserve(n); }

    bool operator==(const ADIFFields&) const = default;

private:
    std::vector<value_type> entries_;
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
    // The same, without copying: nullptr when absent.
    const std::string* value(std::string_view name) const;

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
