/*
 * Reads every record of an ADIF text, starting after its first "<EOH>" or at the start when there
 * is none.
 */
#include "Contact/ADIFParser.hpp"

#include "Contact/ADIFRecordReader.hpp"

namespace tolvan {

using namespace adif;

std::vector<ADIFRecord> ADIFParser::records(std::string_view text) const {
    GraphemeClusters clusters(text);
    RecordBuilder builder;
    std::vector<ADIFRecord> result;
    readRecords(clusters, builder, 0, text.size(), clusters.findTag("<EOH>", 0, text.size()),
                [&result](const RecordBuilder& record) {
                    // Returning true keeps the reading going to the end of the text.
                    result.push_back(record.take());
                    return true;
                });
    return result;
}

} // namespace tolvan
