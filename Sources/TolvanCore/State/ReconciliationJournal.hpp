#pragma once

// The flushed journal beside a station's reconciliation document. Each write
// a reconciliation run confirms (and each write it is about to send) is
// appended here at once, so that a failure or a crash later in the run keeps
// it without rewriting a document that grows with the logbook. A write about
// to be sent is on disk before it goes out, and with it every confirmation
// journaled before; the last confirmations go with flush(), which the run
// calls before it ends or saves. A crash of the system in between leaves the
// write pending, and the next run finds it on the written side or decides
// afresh. The next save of the document takes the entries in, moves to the
// next generation and empties the journal; entries of another generation
// than the document's (a crash between that save and the emptying) are
// passed over.
//
// One JSON object a line: {"generation": N, "wavelogID": id} with one of
// "link": link (a confirmed baseline; it also settles a pending change),
// "pending": change (PendingReconciliationChange) or "settled": true (the
// pending change of the id is dropped).

#include <cstdint>
#include <filesystem>

#include "Contact/QSOReconciliation.hpp"
#include "Platform/AtomicFile.hpp"

namespace tolvan {

class ReconciliationJournal {
public:
    // "reconciliation-station-<id>.journal" in the folder.
    ReconciliationJournal(const std::filesystem::path& folder, std::int64_t stationID);

    const std::filesystem::path& url() const noexcept { return file_.path(); }

    // Lays the entries of the state's generation over it, in the order
    // written, and cuts off a line a crash tore. Returns the number laid
    // over. Throws json::DecodingError for a damaged line that is not the
    // last, files::FileError when the file cannot be read.
    std::size_t replay(ReconciliationState& state);

    // The generation is the state's. A pending change is on disk before it
    // returns, with every entry before it; a link or a settlement only once
    // one follows, or after flush().
    void recordLink(const ReconciliationState& state, const ReconciliationLink& link);
    void recordPending(const ReconciliationState& state, std::int64_t wavelogID,
                       const PendingReconciliationChange& change);
    void recordSettled(const ReconciliationState& state, std::int64_t wavelogID);
    // Every entry on disk; throws files::FileError when the flush fails.
    void flush();
    bool flushed() const noexcept { return file_.flushed(); }

    // The document is to be saved with the next generation, then clear().
    static void advanceGeneration(ReconciliationState& state);
    void clear();

private:
    void append(const json::Json& entry, bool flush);

    files::AppendFile file_;
};

} // namespace tolvan
