#pragma once

// The ADIF reader: the records of a text, and the text less known records.

#include <string_view>
#include <vector>

#include "Contact/ADIFRecord.hpp"
#include "Contact/KnownRecordFilter.hpp"

namespace tolvan {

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
