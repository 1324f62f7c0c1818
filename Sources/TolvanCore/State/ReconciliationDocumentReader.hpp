#pragma once

// Reads a station's reconciliation document with simdjson's On-Demand API,
// link by link, never as a JSON tree: the baselines of a large logbook run
// to a hundred megabytes of text. The result and every error are those of
// ReconciliationState::fromJSON(json::parse(text)): a document in any form
// but the plain one (escaped or repeated ids, a wrong type, a missing key,
// bad JSON) is handed to that tree reader, which then gives the answer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Contact/QSOReconciliation.hpp"
#include "State/ReconciliationStoredLinks.hpp"

namespace tolvan {

// What the model keeps of a station's baselines between runs: the document's
// members without the links, how many links there are and the RUMlog rows
// they hold.
struct ReconciliationSummary {
    // Everything but `links`, which is empty.
    ReconciliationState head;
    std::size_t linkCount = 0;
    // Sorted, each once.
    std::vector<std::int64_t> linkedRowIDs;

    static ReconciliationSummary of(const ReconciliationState& state);
    // Every member of `state` but its links (a copy of the whole state would
    // copy every link).
    static ReconciliationState headOf(const ReconciliationState& state);
    // Sorts `linkedRowIDs` and drops repeats, once they are all added.
    void settleLinkedRowIDs();
    bool holdsRow(std::int64_t rowID) const;
    bool operator==(const ReconciliationSummary&) const = default;
};

// How the reader cuts up the links: pieces of about `piece` bytes, and for
// the summary one thread per `range` bytes (four at most).
struct ReconciliationPieceSizes {
    std::size_t piece = std::size_t{1} << 20;
    std::size_t range = std::size_t{8} << 20;
};

// A station's baselines as a run reads them: the links in the writer's own
// form kept as their texts, the others (and every member but the links) in
// the state.
struct StoredReconciliation {
    ReconciliationState state;
    ReconciliationStoredLinks texts;
};

class ReconciliationDocumentReader {
public:
    // simdjson reads this far past the text's end; a text with less room
    // beyond its size is copied first.
    static const std::size_t padding;

    using Sizes = ReconciliationPieceSizes;

    // Throws json::DecodingError as the tree reader does.
    static ReconciliationState read(const std::string& text, const Sizes& sizes = {});
    // The summary of read(text), with the same errors, without making the
    // links.
    static ReconciliationSummary summary(const std::string& text, const Sizes& sizes = {});
    // The same of a document file, read a piece at a time when it has the
    // writer's form (else whole). Also throws files::FileError.
    static ReconciliationState readFile(const std::filesystem::path& path, const Sizes& sizes = {});
    static ReconciliationSummary summaryOfFile(const std::filesystem::path& path, const Sizes& sizes = {});
    // readFile(path), its links in the writer's form left as their texts;
    // the same errors. A document that is not in the writer's layout is
    // read as readFile reads it, with no texts.
    static StoredReconciliation readFileKeepingTexts(const std::filesystem::path& path, const Sizes& sizes = {});
    // One link's text (a text readFileKeepingTexts kept), read whole.
    // Throws json::DecodingError as ReconciliationLink::fromJSON does.
    static ReconciliationLink linkFromText(const std::string& text);
};

} // namespace tolvan
