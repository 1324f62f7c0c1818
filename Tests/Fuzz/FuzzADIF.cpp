// Reads arbitrary bytes as ADIF text and filters them against fingerprints of
// their own first records. Both results are compared with a plain reading
// that walks every cluster through the grapheme walker, which the parser's
// byte-level shortcuts must never contradict.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Platform/Text.hpp"

namespace {

using tolvan::ADIFRecord;
constexpr std::size_t npos = std::string_view::npos;

// Reads a tag's length piece: an optional sign, then digits only. A minus followed by zeros gives
// 0 and any other negative gives nothing, as do an empty digit part, any other character, and
// values above the largest 64-bit signed integer; the check before each step keeps the running
// value at most 2^63, so it never wraps.
std::optional<std::uint64_t> plainLength(std::string_view piece) {
    std::size_t i = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
    if (i == piece.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(piece[i] - '0');
        if (value > (std::uint64_t{1} << 63) / 10 || value * 10 > (std::uint64_t{1} << 63) - digit) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (piece[0] == '-') {
        return value == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value;
}

// Reference reading of ADIF: after an optional header ending in <EOH>, each tag is split on colons
// into name, length and an ignored rest, and the value is the next length grapheme clusters. An
// <EOR> tag closes a non-empty record; a record the text ends before closing, or a value that runs
// past the end, is dropped.
std::vector<ADIFRecord> plainRecords(std::string_view text) {
    tolvan::text::GraphemeWalker walker(text);
    std::vector<ADIFRecord> result;
    std::vector<std::pair<std::string, std::string>> current;
    std::size_t position = 0;
    // The header match is case-insensitive and cluster-aware; without a header, reading starts at
    // byte 0.
    if (std::size_t header = walker.findCaseInsensitive("<EOH>", 0); header != npos) {
        position = header + 5;
    }
    while (true) {
        // find skips a '<' that carries a combining mark, so such a character never opens a tag.
        const std::size_t open = walker.find('<', position);
        if (open == npos) {
            return result;
        }
        const std::size_t close = walker.find('>', open + 1);
        if (close == npos) {
            return result;
        }
        std::vector<std::string_view> pieces;
        std::size_t start = open + 1;
        for (std::size_t i = open + 1; i < close;) {
            const std::size_t next = walker.next(i);
            // A colon splits only when it is a whole cluster by itself; empty pieces are dropped,
            // so "<A::3>" reads as name A and length 3.
            if (next == i + 1 && text[i] == ':') {
                if (i > start) {
                    pieces.push_back(text.substr(start, i - start));
                }
                start = next;
            }
            i = next;
        }
        if (close > start) {
            pieces.push_back(text.substr(start, close - start));
        }
        position = close + 1;
        // A tag with nothing inside, such as "<>", is skipped.
        if (pieces.empty()) {
            continue;
        }
        const std::string name = tolvan::text::uppercased(pieces[0]);
        if (name == "EOR") {
            if (!current.empty()) {
                result.emplace_back(std::move(current));
                current.clear();
            }
            continue;
        }
        // A tag other than EOR with no length, or with an unreadable one, is skipped, and the text
        // after its '>' is not taken as a value.
        if (pieces.size() < 2) {
            continue;
        }
        const auto length = plainLength(pieces[1]);
        if (!length) {
            continue;
        }
        std::size_t end = position;
        // The length counts clusters, not bytes: a length of 1 takes a whole CR LF pair or a
        // letter with its combining marks.
        for (std::uint64_t k = 0; k < *length; ++k) {
            if (end >= text.size()) {
                // Running out of text mid-value drops the record being built.
                return result;
            }
            end = walker.next(end);
        }
        current.emplace_back(name, std::string(text.substr(position, end - position)));
        position = end;
    }
}

// A record without an identity hash is never known.
bool isKnown(const ADIFRecord& record, const tolvan::FingerprintSet& known) {
    auto hash = record.semanticIdentityHash();
    return hash && known.count(*hash) > 0;
}

// Reference for removingKnownRecords. Without a header the text comes back unchanged unless some
// record is known; then the unknown records are kept and the output is rebuilt from the chunks up
// to each <EOR> whose first record is unknown. With a header, the header through <EOH> plus CR LF
// starts the output and each kept chunk adds its record. Each kept chunk is followed by CR LF, and
// text after the last <EOR> is dropped.
tolvan::ADIFFilteredText plainFilter(std::string_view text, const tolvan::FingerprintSet& known) {
    tolvan::text::GraphemeWalker walker(text);
    tolvan::ADIFFilteredText result;
    std::size_t cursor = walker.findCaseInsensitive("<EOH>", 0);
    const bool withHeader = cursor != npos;
    if (!withHeader) {
        cursor = 0;
        bool rebuild = false;
        for (auto& record : plainRecords(text)) {
            if (isKnown(record, known)) {
                rebuild = true;
            } else {
                result.records.push_back(std::move(record));
            }
        }
        if (!rebuild) {
            result.adif = std::string(text);
            return result;
        }
    } else {
        cursor += 5;
        result.adif = std::string(text.substr(0, cursor)) + "\r\n";
    }
    while (true) {
        // Chunks are cut at each case-insensitive, cluster-aware <EOR> and include the tag itself.
        const std::size_t eor = walker.findCaseInsensitive("<EOR>", cursor);
        if (eor == npos) {
            return result;
        }
        const std::string_view chunk = text.substr(cursor, eor + 5 - cursor);
        auto records = plainRecords(chunk);
        // A chunk that yields no record, or whose first record is known, is left out of the
        // output.
        if (!records.empty() && !isKnown(records[0], known)) {
            result.adif.append(chunk).append("\r\n");
            // Without a header the records were already collected from the whole text above.
            if (withHeader) {
                result.records.push_back(std::move(records[0]));
            }
        }
        cursor = eor + 5;
    }
}

} // namespace

// libFuzzer entry point: traps on any disagreement between the parser and the reference readings,
// and returns 0 otherwise.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tolvan::ADIFParser parser;
    const auto records = parser.records(text);
    // __builtin_trap ends the process, so the fuzzer keeps the input that caused the mismatch.
    if (records != plainRecords(text)) {
        __builtin_trap();
    }

    tolvan::FingerprintSet known;
    // Fingerprints of at most the first two records give the filter something to remove whenever
    // those records have a hash; writing each back as an ADIF document, with the result discarded,
    // runs that path on the same input.
    for (std::size_t i = 0; i < records.size() && i < 2; ++i) {
        if (auto hash = records[i].semanticIdentityHash()) {
            known.insert(*hash);
        }
        (void)records[i].adifDocument();
    }
    // The parser's filter and the reference filter must agree on both the kept text and the kept
    // records.
    const auto filtered = parser.removingKnownRecords(text, known);
    if (filtered != plainFilter(text, known)) {
        __builtin_trap();
    }
    return 0;
}
