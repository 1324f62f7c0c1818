#pragma once

// The ledger's document "ledger.json": its text, pretty-printed with sorted
// keys, and its reading through simdjson On-Demand with the meaning of the
// general decoder (members in any order, a repeated key's later member
// replacing the earlier one whole, unknown members skipped whatever they
// hold, a missing or mistyped member failing in the order of the fields).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Uuid.hpp"
#include "State/LedgerLinks.hpp"
#include "State/LedgerOutbox.hpp"
#include "State/LedgerRecords.hpp"

namespace tolvan::ledger {

struct DocumentContents {
    std::int64_t schemaVersion = 1;
    // Absent in the documents of older agents.
    std::optional<Uuid> ledgerID;
    LedgerLinks links;
    // With its lookups built.
    LedgerOutbox outbox;
};

// A document file's bytes with the room simdjson reads past their end.
class DocumentBytes {
public:
    // Opened as files::openDocument opens (throws files::FileError).
    static DocumentBytes read(const std::filesystem::path& path);
    const char* data() const noexcept { return buffer_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Throws json::DecodingError with the general decoder's texts.
void readDocument(const DocumentBytes& bytes, DocumentContents& contents);

struct DocumentPieceSizes {
    std::size_t piece = std::size_t{1} << 20;
};

struct DocumentRead {
    std::uint64_t size = 0;
    bool inPieces = false;
};

// Reads the document file as readDocument reads its bytes, a piece of about
// `sizes.piece` bytes at a time when it is at least two pieces long and in
// the writer's layout (else whole): the links on this thread, the outbox on
// up to three others. Throws files::FileError, or json::DecodingError as
// failDocument does, naming `documentName`.
DocumentRead readDocumentFile(const std::filesystem::path& path, DocumentContents& contents,
                              std::string_view documentName, const DocumentPieceSizes& sizes = {});

// The document's text, with the outbox given (not the contents' own);
// `sizeHint` reserves room for it.
std::string documentText(const DocumentContents& contents, const std::vector<PendingOperation>& outbox,
                         std::size_t sizeHint);

} // namespace tolvan::ledger
