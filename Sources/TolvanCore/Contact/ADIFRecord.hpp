#pragma once

// One contact as a set of ADIF fields.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Contact/ADIFFields.hpp"

namespace tolvan {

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

} // namespace tolvan
