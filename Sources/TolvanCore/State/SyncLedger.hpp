#pragma once

// What live sync has sent and linked, in one document "ledger.json" for all
// stations: an outbox of operations with their delivery state, and contact
// links. Every change is on disk before the call that made it returns; each
// operation runs to its end under the ledger's lock.
//
// Between rewrites of the document, each change is appended to a journal
// beside it ("ledger.journal") and flushed, so that a change costs the same
// at any ledger size. Opening reads the document, then replays the journal.
// A journal line is "<CRC-32 of the JSON, 8 hex digits> <JSON>\n", the JSON
// being {"link":{...}} for a stored link or {"outbox":N,"operation":{...}}
// for outbox entry N, appended (N = the outbox's size) or replaced, with a
// member "ledgerID" naming the document's own "ledgerID", so that a journal
// of another ledger is refused rather than merged. Each line carries the
// whole new value of what it changes, so replaying lines that the document
// already holds changes nothing. The document is rewritten, then the
// journal emptied, when the journal has grown past the document's size,
// when the ledger is opened with a journal that holds anything (if the
// folder can be written), and by the first change when no document, or no
// document with an id, exists yet.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/Uuid.hpp"
#include "State/LedgerDocument.hpp"
#include "State/LedgerOutbox.hpp"
#include "State/LedgerRecords.hpp"

namespace tolvan {

class SyncLedger {
public:
    // Removes leftover temporary files of the document, reads the document
    // and replays the journal when the document exists (throws
    // files::FileError or json::DecodingError), then tries to fold the
    // journal into the document; a fold that cannot be written leaves both
    // files as they were. Without a document it starts empty and writes
    // nothing yet. A torn last journal line, from a crash while it was
    // appended, is dropped; a journal of another ledger is refused.
    explicit SyncLedger(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    // The journal beside the document: its name with the extension ".journal".
    const std::filesystem::path& journalURL() const noexcept { return journal_.path(); }

    std::optional<ContactLink> contactLink(const std::string& rumlogID) const;
    // Some link holding that Wavelog id; links without one never match.
    std::optional<ContactLink> contactLink(std::int64_t wavelogID) const;
    // Inserts or replaces whole the link stored under its rumlogID.
    void upsert(const ContactLink& link);
    // The id under which the operation is held: the first earlier entry of
    // the same direction, kind, payload hash and station (or without a
    // station) that is not a dead letter, else the operation itself, appended.
    Uuid enqueue(const PendingOperation& operation);
    // The pending and delivery-unknown entries, in outbox order.
    std::vector<PendingOperation> pendingOperations() const;
    // Sets state and error of the first entry with the id; an unknown id
    // changes and writes nothing.
    void mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
              bool incrementAttempts);

    // A failed write keeps the change in memory; the next write carries it.

private:
    // Makes the change of the journal line durable.
    void persist(std::string line);
    void rewriteDocument();

    std::filesystem::path fileURL_;
    files::AppendFile journal_;
    // Its ledger id is always set: the document's, or a new one. Its outbox
    // is read into outbox_.
    ledger::DocumentContents state_;
    ledger::LedgerOutbox outbox_;

    // The ledger id is named by each journal line; a document of an older
    // agent holds none until it is rewritten.
    bool documentHasID_ = false;
    bool documentExists_ = false;
    std::uint64_t documentSize_ = 0;
    // The journal's bytes that hold whole lines; anything after them (a torn
    // line, a failed append) is cut before the next append.
    std::uint64_t journalSize_ = 0;
    bool journalHasTail_ = false;
    // Lines of changes not yet flushed to the journal (a failed append).
    std::string unwritten_;
    mutable std::mutex mutex_;
};

} // namespace tolvan
