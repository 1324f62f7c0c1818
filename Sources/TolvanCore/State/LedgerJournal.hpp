#pragma once

// The line format of the ledger's journal "ledger.journal": one line per
// change, "<CRC-32 of the JSON, 8 lower-case hex digits> <JSON>\n", the JSON
// being {"link":{...},"ledgerID":"..."} for a stored link or
// {"outbox":N,"operation":{...},"ledgerID":"..."} for outbox entry N. The
// "ledgerID" names the document the journal extends; older agents wrote
// lines without it and skip it when they read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Uuid.hpp"
#include "State/LedgerRecords.hpp"

namespace tolvan::ledger {

// CRC-32 (the polynomial of zip and PNG), to tell a torn line.
std::uint32_t crc32(std::string_view bytes) noexcept;

std::string linkLine(const ContactLink& link, const Uuid& ledgerID);
std::string outboxLine(std::size_t index, const PendingOperation& operation, const Uuid& ledgerID);

// One line's change: a link, or an outbox entry and its index.
struct JournalChange {
    std::optional<ContactLink> link;
    std::int64_t index = -1;
    PendingOperation operation;
    // Absent in the lines of older agents.
    std::optional<Uuid> ledgerID;
};

struct ReplayEnd {
    // The bytes of the whole lines; anything after them is a torn line.
    std::size_t wholeLines = 0;
    bool torn = false;
};

// Hands each whole line's change, with its line number, to `apply`, in
// order. A crash while a line was appended leaves it torn, with nothing
// after it: a torn last line is left out; a bad line followed by a whole one
// is damage, and a line that does not decode fails, both with
// json::DecodingError naming the journal's file.
ReplayEnd replayJournal(std::string_view text, std::string_view journalName,
                        const std::function<void(JournalChange&& change, std::size_t lineNumber)>& apply);

// Throws json::DecodingError "The document \"<name>\" could not be read: <reason>".
[[noreturn]] void failDocument(std::string_view name, std::string_view reason);

} // namespace tolvan::ledger
