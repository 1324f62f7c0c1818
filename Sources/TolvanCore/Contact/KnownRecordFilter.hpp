#pragma once

// Dropping the records whose fingerprint is already known from an ADIF
// text, as ADIFParser::removingKnownRecords does: the filtered text and the
// records kept.

#include <string>
#include <unordered_set>
#include <vector>

#include "Contact/ADIFRecord.hpp"

namespace tolvan {

// A set of fingerprints (semantic identity hashes).
using FingerprintSet = std::unordered_set<std::string>;

struct ADIFFilteredText {
    std::string adif;
    std::vector<ADIFRecord> records;

    bool operator==(const ADIFFilteredText&) const = default;
};

} // namespace tolvan
