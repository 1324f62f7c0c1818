// Reads arbitrary bytes as ADIF text and filters them against fingerprints of
// their own first records; checks what the filter keeps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Contact/ADIF.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tolvan::ADIFParser parser;
    const auto records = parser.records(text);

    tolvan::FingerprintSet known;
    for (std::size_t i = 0; i < records.size() && i < 2; ++i) {
        if (auto hash = records[i].semanticIdentityHash()) {
            known.insert(*hash);
        }
        (void)records[i].adifDocument();
    }
    const auto filtered = parser.removingKnownRecords(text, known);
    for (const auto& record : filtered.records) {
        auto hash = record.semanticIdentityHash();
        if (hash && known.count(*hash) > 0) {
            __builtin_trap(); // a known record was kept
        }
    }
    // Chunks are disjoint parts of the text, each at least "<EOR>" long, and
    // gain one line break each; the header gains one.
    if (filtered.adif.size() > text.size() + 2 + 2 * (text.size() / 5)) {
        __builtin_trap();
    }
    return 0;
}
