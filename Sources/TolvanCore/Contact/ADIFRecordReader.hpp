#pragma once

// Inside the ADIF code: reading the records of a text, tag by tag.

#include <cstddef>
#include <string_view>

#include "Contact/ADIFRecordBuilder.hpp"
#include "Contact/ADIFTagScanner.hpp"
#include "Platform/GraphemeClusters.hpp"

namespace tolvan::adif {

using text::GraphemeClusters;
inline constexpr std::size_t npos = std::string_view::npos;

// Reads the records of [begin, end) as a text of its own, whose first "<EOH>"
// lies at `header` (npos: none). Each closed record is handed to `sink` in
// the builder; the sink returns false to stop the reading.
template <typename Sink>
void readRecords(GraphemeClusters& clusters, RecordBuilder& builder, std::size_t begin, std::size_t end,
                 std::size_t header, Sink&& sink) {
    const std::string_view text = clusters.text();
    builder.clear();
    std::size_t position = header != npos ? header + 5 : begin;
    while (true) {
        const std::size_t open = clusters.findLone('<', position, end);
        if (open == npos) {
            return;
        }

        // The first two pieces between ":" separators, empty pieces dropped;
        // any further piece (the data type) is never used. A tag of ASCII
        // followed by ASCII splits on the bytes.
        std::string_view pieces[2];
        int pieceCount = 0;
        std::size_t close = npos;
        const bool plain = scanPlainTag(text, open + 1, end, pieces, pieceCount, close);
        bool mayNeedUppercasing = true;
        bool mayBeNonASCII = true;
        if (plain && (close + 1 >= text.size() || isASCIIByte(text[close + 1]))) {
            mayNeedUppercasing = pieceCount > 0 && hasLowerASCII(pieces[0]);
            mayBeNonASCII = false;
        } else {
            close = clusters.findLone('>', open + 1, end);
            if (close == npos) {
                return;
            }
            pieceCount = 0;
            std::size_t start = open + 1;
            while (pieceCount < 2) {
                const std::size_t colon = clusters.findLone(':', start, close);
                const std::size_t stop = colon == npos ? close : colon;
                if (stop > start) {
                    pieces[pieceCount++] = text.substr(start, stop - start);
                }
                if (colon == npos) {
                    break;
                }
                start = colon + 1;
            }
        }
        position = close + 1;

        if (pieceCount == 0) {
            continue;
        }
        if (isEORName(pieces[0], mayBeNonASCII)) {
            if (!builder.empty()) {
                builder.close();
                if (!sink(builder)) {
                    return;
                }
            }
            continue;
        }
        if (pieceCount < 2) {
            continue;
        }
        const auto length = mayBeNonASCII ? parseLength(pieces[1]) : parsePlainLength(pieces[1]);
        if (!length) {
            continue;
        }
        const std::size_t valueEnd = clusters.advance(position, *length, end);
        if (valueEnd == npos) {
            return; // truncated value: the record under construction is dropped
        }
        builder.add(pieces[0], std::string_view(text.data() + position, valueEnd - position), mayNeedUppercasing);
        position = valueEnd;
    }
}


} // namespace tolvan::adif
