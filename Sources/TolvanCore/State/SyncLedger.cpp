#include "State/SyncLedger.hpp"

#include <functional>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "State/LedgerJournal.hpp"

namespace tolvan {
namespace {

std::filesystem::path journalPathOf(const std::filesystem::path& document) {
    std::filesystem::path journal = document;
    journal.replace_extension(".journal");
    if (journal == document)
        journal += ".journal";
    return journal;
}

} // namespace

SyncLedger::SyncLedger(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)), journal_(journalPathOf(fileURL_)) {
    const std::string documentName = fileURL_.filename().string();
    try {
        files::removeLeftoverTemporaries(fileURL_.parent_path().empty() ? "." : fileURL_.parent_path(),
                                         [&](std::string_view name) { return name == documentName; });
    } catch (const files::FileError&) {
        // In a read-only folder they stay until a later start; nothing reads them.
    }
    // Without a document the journal belongs to no state: the first change
    // empties it before writing the document.
    if (!files::exists(fileURL_)) {
        state_.ledgerID = Uuid::random();
        return;
    }
    documentSize_ = ledger::readDocumentFile(fileURL_, state_, documentName).size;
    documentExists_ = true;
    documentHasID_ = state_.ledgerID.has_value();
    if (!documentHasID_)
        state_.ledgerID = Uuid::random();
    outbox_ = std::move(state_.outbox);
    state_.outbox = {};

    if (const auto text = journal_.read()) {
        const std::string journalName = journalURL().filename().string();
        const auto end = ledger::replayJournal(*text, journalName, [&](ledger::JournalChange&& change,
                                                                       std::size_t lineNumber) {
            // A journal copied from another state folder must never be
            // merged. Lines without an id come from older agents.
            if (change.ledgerID && (!documentHasID_ || *change.ledgerID != *state_.ledgerID)) {
                throw json::DecodingError("The journal \"" + journalName + "\" belongs to another ledger than \"" +
                                          documentName + "\"; neither file was changed.");
            }
            if (change.link) {
                std::string key = change.link->rumlogID;
                state_.links.put(key, *change.link);
            } else if (change.index < 0 ||
                       !outbox_.put(static_cast<std::size_t>(change.index), std::move(change.operation))) {
                ledger::failDocument(journalName, "line " + std::to_string(lineNumber) +
                                                      ": The outbox of the document holds no such entry.");
            }
        });
        journalSize_ = end.wholeLines;
        journalHasTail_ = end.torn;
    }
    // Folding the journal in at the start keeps each later change an append
    // to an empty journal, and drops a torn line. Opening needs only to read:
    // on a full disk or in a read-only folder the fold fails before the
    // rename, both files stay as they are, and later changes append after the
    // journal's whole lines (or report their own failure).
    if (journalSize_ > 0 || journalHasTail_) {
        try {
            rewriteDocument();
        } catch (const files::FileError&) {
        }
    }
}

std::optional<ContactLink> SyncLedger::contactLink(const std::string& rumlogID) const {
    std::lock_guard lock(mutex_);
    return state_.links.find(rumlogID);
}

std::optional<ContactLink> SyncLedger::contactLink(std::int64_t wavelogID) const {
    std::lock_guard lock(mutex_);
    return state_.links.findByWavelogID(wavelogID);
}

void SyncLedger::upsert(const ContactLink& link) {
    std::lock_guard lock(mutex_);
    state_.links.put(link.rumlogID, link);
    persist(ledger::linkLine(link, *state_.ledgerID));
}

Uuid SyncLedger::enqueue(const PendingOperation& operation) {
    std::lock_guard lock(mutex_);
    if (const auto held = outbox_.heldRepeat(operation))
        return outbox_.at(*held).id;
    const std::size_t index = outbox_.size();
    outbox_.append(operation);
    persist(ledger::outboxLine(index, operation, *state_.ledgerID));
    return operation.id;
}

std::vector<PendingOperation> SyncLedger::pendingOperations() const {
    std::lock_guard lock(mutex_);
    std::vector<PendingOperation> pending;
    for (const auto& operation : outbox_.entries()) {
        if (operation.state == DeliveryState::pending || operation.state == DeliveryState::deliveryUnknown)
            pending.push_back(operation);
    }
    return pending;
}

void SyncLedger::mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
                      bool incrementAttempts) {
    std::lock_guard lock(mutex_);
    const auto found = outbox_.firstWithID(operationID);
    if (!found)
        return;
    PendingOperation& operation = outbox_.at(*found);
    operation.state = state;
    operation.lastError = std::move(error);
    if (incrementAttempts)
        ++operation.attempts;
    persist(ledger::outboxLine(*found, operation, *state_.ledgerID));
}

void SyncLedger::persist(std::string line) {
    // Kept until flushed: after a failed append the next one carries it.
    if (unwritten_.empty())
        unwritten_ = std::move(line);
    else
        unwritten_ += line;
    // A journal's lines name the document's id: a document without one
    // (written by an older agent) gets it by a rewrite first.
    if (!documentExists_ || !documentHasID_) {
        rewriteDocument();
        return;
    }
    if (journalHasTail_) {
        journal_.truncate(journalSize_);
        journalHasTail_ = false;
    }
    try {
        journal_.append(unwritten_);
    } catch (...) {
        // Part of the lines may have reached the file.
        journalHasTail_ = true;
        throw;
    }
    journalSize_ += unwritten_.size();
    unwritten_.clear();
    // Every change is in the journal now, so the document may catch up.
    if (journalSize_ > documentSize_)
        rewriteDocument();
}

void SyncLedger::rewriteDocument() {
    if (!documentExists_) {
        // A journal without a document is stale; it must never be replayed
        // over the new document.
        journal_.truncate(0);
        journalSize_ = 0;
        journalHasTail_ = false;
    }
    const std::string text = ledger::documentText(state_, outbox_.entries(), static_cast<std::size_t>(documentSize_));
    if (!fileURL_.parent_path().empty())
        files::createDirectories(fileURL_.parent_path());
    files::writeAtomically(fileURL_, text, files::Protection::standard);
    documentExists_ = true;
    documentHasID_ = true;
    documentSize_ = text.size();
    unwritten_.clear();
    if (journalSize_ == 0 && !journalHasTail_)
        return;
    // The document holds every line of the journal now; a crash before the
    // journal is emptied replays lines that change nothing.
    journal_.truncate(0);
    journalSize_ = 0;
    journalHasTail_ = false;
}

} // namespace tolvan
