#include "State/LedgerDocument.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "State/LedgerEntries.hpp"
#include "State/LedgerJournal.hpp"

namespace tolvan::ledger {
namespace {

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// A member of the root kept as the general decoder would keep it: its last
// value, checked once the whole document is read.
struct TopMember {
    bool present = false;
    std::string error;
};

} // namespace

DocumentBytes DocumentBytes::read(const std::filesystem::path& path) {
    const FileDescriptor file = files::openDocument(path);
    struct stat status {};
    std::size_t expected = 0;
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
        expected = static_cast<std::size_t>(status.st_size);
    DocumentBytes bytes;
    // Not zero-filled: only what is read is looked at, then the padding.
    bytes.capacity_ = expected + 4096;
    bytes.buffer_.reset(new char[bytes.capacity_ + simdjson::SIMDJSON_PADDING]);
    for (;;) {
        if (bytes.size_ == bytes.capacity_) {
            // The file grew meanwhile.
            if (bytes.size_ > files::maximumDocumentSize)
                throw files::FileError("Could not read \"" + path.string() + "\": it is larger than 1 GiB");
            const std::size_t capacity = bytes.capacity_ * 2;
            std::unique_ptr<char[]> larger(new char[capacity + simdjson::SIMDJSON_PADDING]);
            std::memcpy(larger.get(), bytes.buffer_.get(), bytes.size_);
            bytes.buffer_ = std::move(larger);
            bytes.capacity_ = capacity;
        }
        const ssize_t count = ::read(file.get(), bytes.buffer_.get() + bytes.size_, bytes.capacity_ - bytes.size_);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw files::FileError("Could not read \"" + path.string() + "\": " + std::strerror(errno));
        }
        if (count == 0)
            break;
        bytes.size_ += static_cast<std::size_t>(count);
    }
    if (bytes.size_ > files::maximumDocumentSize)
        throw files::FileError("Could not read \"" + path.string() + "\": it is larger than 1 GiB");
    std::memset(bytes.buffer_.get() + bytes.size_, 0, bytes.capacity_ + simdjson::SIMDJSON_PADDING - bytes.size_);
    return bytes;
}

namespace {

// Where the walk found the root's "links" and "outbox": how often each
// occurs and at which offset its (last) value starts.
struct Places {
    int links = 0;
    int outbox = 0;
    std::size_t linksAt = 0;
    std::size_t outboxAt = 0;
};

// Returns how many members it read.
std::size_t readLinkMembers(simdjson::ondemand::object& entries, LedgerLinks& links) {
    std::size_t count = 0;
    forEachMember(entries, [&](std::string_view key, value& entry) {
        // The key's text stays where the parser unescaped it.
        links.putInOrder(key, readLinkView(entry, EntryPath{"links", key, std::nullopt}));
        ++count;
    });
    return count;
}

void readOperationElements(simdjson::ondemand::array& entries, std::vector<PendingOperation>& outbox) {
    for (auto entryResult : entries) {
        value entry;
        if (std::move(entryResult).get(entry))
            failInvalidJSON();
        outbox.push_back(readOperation(entry, EntryPath{"outbox", {}, outbox.size()}));
    }
}

void readText(const char* data, std::size_t size, std::size_t capacity, DocumentContents& contents,
              Places* places) {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    const simdjson::padded_string_view text(data, size, capacity);
    if (parser.iterate(text).get(document))
        failInvalidJSON();
    simdjson::ondemand::object root = rootObject(document);

    // An upload's entry and link take some 800 bytes of the document.
    const std::size_t expectedEntries = size / 800;
    TopMember schemaVersion;
    TopMember ledgerID;
    TopMember links;
    TopMember outbox;
    forEachMember(root, [&](std::string_view name, value& content) {
        if (name == "schemaVersion") {
            schemaVersion = {true, {}};
            try {
                contents.schemaVersion = readInteger(content, "schemaVersion");
            } catch (const json::DecodingError& error) {
                schemaVersion.error = error.what();
            }
        } else if (name == "ledgerID") {
            ledgerID = {true, {}};
            try {
                contents.ledgerID = readOptionalUuid(content, "ledgerID");
            } catch (const json::DecodingError& error) {
                ledgerID.error = error.what();
            }
        } else if (name == "links") {
            // A repeated member replaces the earlier one whole.
            links = {true, {}};
            contents.links.clear();
            contents.links.reserve(expectedEntries);
            if (places) {
                ++places->links;
                places->linksAt = static_cast<std::size_t>(content.raw_json_token().data() - data);
            }
            const json_type type = typeOf(content);
            if (type != json_type::object) {
                checkSkipped(content);
                try {
                    failType(type, "object", "links");
                } catch (const json::DecodingError& error) {
                    links.error = error.what();
                }
                return;
            }
            simdjson::ondemand::object entries;
            if (content.get_object().get(entries))
                failInvalidJSON();
            readLinkMembers(entries, contents.links);
        } else if (name == "outbox") {
            outbox = {true, {}};
            contents.outbox.adopt({});
            if (places) {
                ++places->outbox;
                places->outboxAt = static_cast<std::size_t>(content.raw_json_token().data() - data);
            }
            const json_type type = typeOf(content);
            if (type != json_type::array) {
                checkSkipped(content);
                try {
                    failType(type, "array", "outbox");
                } catch (const json::DecodingError& error) {
                    outbox.error = error.what();
                }
                return;
            }
            simdjson::ondemand::array entries;
            if (content.get_array().get(entries))
                failInvalidJSON();
            std::vector<PendingOperation> operations;
            operations.reserve(expectedEntries);
            readOperationElements(entries, operations);
            contents.outbox.adopt(std::move(operations));
        } else {
            checkSkipped(content);
        }
    });
    // Anything after the root object is not JSON.
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS)
        failInvalidJSON();
    contents.links.finishInOrder();

    // Missing or mistyped members fail in the order of the fields.
    if (!schemaVersion.present)
        json::failMissing("schemaVersion");
    for (const TopMember* checked : {&schemaVersion, &ledgerID, &links, &outbox}) {
        if (!checked->error.empty())
            throw json::DecodingError(checked->error);
        if (checked == &links && !links.present)
            json::failMissing("links");
        if (checked == &outbox && !outbox.present)
            json::failMissing("outbox");
    }
}

// The text is not in the writer's layout, or a piece does not read: the
// whole text decides.
struct NotInPieces {};

// Bytes of the document file, read where asked.
class FileBytes {
public:
    FileBytes(const std::filesystem::path& path, int file, std::size_t size) : path_(path), file_(file), size_(size) {}
    std::size_t size() const noexcept { return size_; }
    void read(std::size_t offset, std::size_t length, char* out) const {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t count = ::pread(file_, out + done, length - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw files::FileError("Could not read \"" + path_.string() + "\": " + std::strerror(errno));
            // The file was cut short meanwhile.
            if (count == 0)
                throw NotInPieces{};
            done += static_cast<std::size_t>(count);
        }
    }
    std::string read(std::size_t offset, std::size_t length) const {
        std::string out(length, '\0');
        read(offset, length, out.data());
        return out;
    }

private:
    const std::filesystem::path& path_;
    int file_;
    std::size_t size_;
};

// One piece of entries with the brackets around it and simdjson's room
// after it, and the parser that reads each piece in turn.
class Piece {
public:
    explicit Piece(std::size_t capacity) { reserve(capacity); }
    std::size_t capacity() const noexcept { return capacity_; }
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_)
            return;
        bytes_ = std::make_unique_for_overwrite<char[]>(capacity + 2 + simdjson::SIMDJSON_PADDING);
        capacity_ = capacity;
    }
    // Where the file's bytes go, after the opening bracket.
    char* text() noexcept { return bytes_.get() + 1; }
    simdjson::ondemand::document& parse(char open, std::size_t length, char close) {
        bytes_[0] = open;
        bytes_[length + 1] = close;
        std::memset(bytes_.get() + length + 2, 0, simdjson::SIMDJSON_PADDING);
        if (parser_.iterate(bytes_.get(), length + 2, length + 2 + simdjson::SIMDJSON_PADDING).get(document_))
            throw NotInPieces{};
        return document_;
    }
    void checkEnd() {
        const char* trailing = nullptr;
        if (document_.current_location().get(trailing) == simdjson::SUCCESS)
            throw NotInPieces{};
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    simdjson::ondemand::parser parser_;
    simdjson::ondemand::document document_;
};

constexpr std::string_view linksStart = "\"links\" : {";
// From the links' closing brace to the outbox's opening bracket.
constexpr std::string_view linksEnd = "},\n  \"outbox\" : [";
// From the outbox's closing bracket on.
constexpr std::string_view outboxEnd = "],\n  \"schemaVersion\" : ";
// Where one entry ends and the next begins; the comma is the seventh byte.
constexpr std::string_view betweenLinks = "\n    },\n    \"";
constexpr std::string_view betweenOperations = "\n    },\n    {";
constexpr std::size_t commaOffset = 6;

// Reads the entries from `from` on a piece of about `pieceSize` bytes at a
// time, each cut at the comma of a `separator` and read with `open` and
// `close` around it as a value of its own, by `readPiece`, which returns
// how many entries it held (at least one, or the cut was wrong). The entries
// end at `end`, or when `endMarker` is given, where it is first found before
// `end`. Returns where they end.
template <typename ReadPiece>
std::size_t readEntries(const FileBytes& file, Piece& piece, std::size_t from, std::size_t end,
                        std::string_view endMarker, std::string_view separator, char open, char close,
                        std::size_t pieceSize, ReadPiece&& readPiece) {
    std::size_t at = from;
    std::size_t window = pieceSize + pieceSize / 8 + 4096;
    for (;;) {
        if (at > end)
            throw NotInPieces{};
        const std::size_t length = std::min(end - at, window);
        piece.reserve(length);
        file.read(at, length, piece.text());
        const std::string_view text(piece.text(), length);
        std::size_t stop = std::string_view::npos;
        if (!endMarker.empty())
            stop = text.find(endMarker);
        else if (at + length == end)
            stop = text.size();
        std::size_t cut = std::string_view::npos;
        if (length > pieceSize) {
            cut = text.find(separator, pieceSize);
            if (cut != std::string_view::npos)
                cut += commaOffset;
        }
        const bool last = stop != std::string_view::npos && (cut == std::string_view::npos || stop < cut);
        if (!last && cut == std::string_view::npos) {
            // An entry longer than the window, or no end.
            if (at + length == end)
                throw NotInPieces{};
            window *= 2;
            continue;
        }
        const std::size_t pieceLength = last ? stop : cut;
        if (pieceLength == 0) {
            // Nothing between the brackets; after a comma there must be an entry.
            if (at != from || !last)
                throw NotInPieces{};
            return at;
        }
        if (readPiece(piece.parse(open, pieceLength, close)) == 0)
            throw NotInPieces{};
        piece.checkEnd();
        if (last)
            return at + pieceLength;
        at += pieceLength + 1;
    }
}

// Where `marker` first occurs in [from, to), or npos.
std::size_t findFirst(const FileBytes& file, std::size_t from, std::size_t to, std::string_view marker) {
    constexpr std::size_t block = std::size_t{1} << 20;
    std::string window;
    for (std::size_t at = from; at < to;) {
        const std::size_t length = std::min(to - at, block + marker.size());
        window.resize(length);
        file.read(at, length, window.data());
        const std::size_t found = window.find(marker);
        if (found != std::string::npos)
            return at + found;
        if (at + length == to)
            break;
        at += length - marker.size() + 1;
    }
    return std::string::npos;
}

// Reads the operations in [from, to), with room for those of `room` bytes.
// Only a range that starts the outbox may be empty.
void readOperations(const FileBytes& file, std::size_t from, std::size_t to, std::size_t room, std::size_t pieceSize,
                    std::vector<PendingOperation>& outbox, const std::stop_token& stop) {
    Piece piece(pieceSize + pieceSize / 8 + 4096);
    readEntries(file, piece, from, to, {}, betweenOperations, '[', ']', pieceSize,
                [&](simdjson::ondemand::document& document) {
                    if (stop.stop_requested())
                        throw NotInPieces{};
                    simdjson::ondemand::array entries;
                    if (document.get_array().get(entries))
                        throw NotInPieces{};
                    const std::size_t before = outbox.size();
                    readOperationElements(entries, outbox);
                    if (before == 0 && !outbox.empty()) {
                        const std::size_t expected = outbox.size() * room / std::min(pieceSize, to - from);
                        outbox.reserve(expected + expected / 16 + 16);
                    }
                    return outbox.size() - before;
                });
}

// The document in the writer's layout, read a piece of about `pieceSize`
// bytes at a time, so that neither its text nor simdjson's index of it is
// ever held whole. The rest of the document (its skeleton: the text with
// the entries of "links" and "outbox" cut out) must read as a document with
// one "links" and one "outbox", both empty just where the entries were cut
// out, and every piece as an object or array of its own; so whatever it
// reads is what reading the whole text gives.
void readInPieces(const FileBytes& file, DocumentContents& contents, std::size_t pieceSize) {
    constexpr std::size_t endsSize = 1 << 16;
    const std::size_t size = file.size();
    const std::string head = file.read(0, std::min(size, endsSize));
    const std::size_t linksAt = head.find(linksStart);
    if (linksAt == std::string::npos)
        throw NotInPieces{};
    const std::size_t linksFrom = linksAt + linksStart.size();
    const std::size_t tailFrom = std::max(linksFrom, size - std::min(size, endsSize));
    const std::string tail = file.read(tailFrom, size - tailFrom);
    const std::size_t outboxEndAt = tail.rfind(outboxEnd);
    if (outboxEndAt == std::string::npos)
        throw NotInPieces{};
    const std::size_t outboxTo = tailFrom + outboxEndAt;

    // The outbox is read on a thread of its own from where the links first
    // seem to end; the links, read here, must end just there.
    std::vector<PendingOperation> outbox;
    LedgerOutbox indexedOutbox;
    std::exception_ptr outboxFailure;
    std::size_t outboxFrom = std::string::npos;
    std::jthread outboxReader([&](std::stop_token stop) {
        try {
            const std::size_t linksEndAt = findFirst(file, linksFrom, outboxTo, linksEnd);
            if (linksEndAt == std::string::npos)
                throw NotInPieces{};
            outboxFrom = linksEndAt + linksEnd.size();
            // A large outbox is read in parts on threads of their own (the
            // operations cost about twice what links do), each from the
            // first seam past its share.
            const std::size_t length = outboxTo - outboxFrom;
            const std::size_t parts = length >= 6 * pieceSize ? 3 : length >= 4 * pieceSize ? 2 : 1;
            std::vector<std::size_t> starts{outboxFrom};
            for (std::size_t part = 1; part < parts; ++part) {
                const std::size_t seam = findFirst(file, std::max(outboxFrom + length / parts * part, starts.back()),
                                                   outboxTo, betweenOperations);
                if (seam == std::string::npos || seam + commaOffset < starts.back())
                    break;
                starts.push_back(seam + commaOffset + 1);
            }
            std::vector<std::vector<PendingOperation>> later(starts.size() - 1);
            std::vector<std::exception_ptr> failures(starts.size() - 1);
            {
                std::vector<std::jthread> readers;
                for (std::size_t part = 1; part < starts.size(); ++part) {
                    const std::size_t to = part + 1 < starts.size() ? starts[part + 1] - 1 : outboxTo;
                    readers.emplace_back([&, part, to](std::stop_token partStop) {
                        try {
                            readOperations(file, starts[part], to, to - starts[part], pieceSize, later[part - 1],
                                           partStop);
                        } catch (...) {
                            failures[part - 1] = std::current_exception();
                        }
                    });
                }
                readOperations(file, outboxFrom, starts.size() > 1 ? starts[1] - 1 : outboxTo, length, pieceSize,
                               outbox, stop);
                // Joined here: going out of scope would stop them first.
                for (std::jthread& reader : readers)
                    reader.join();
            }
            for (const std::exception_ptr& failure : failures) {
                if (failure)
                    std::rethrow_exception(failure);
            }
            for (std::vector<PendingOperation>& part : later) {
                outbox.reserve(outbox.size() + part.size());
                std::move(part.begin(), part.end(), std::back_inserter(outbox));
            }
            // Its lookups are built here too, while the links are still read.
            indexedOutbox.adopt(std::move(outbox));
        } catch (...) {
            outboxFailure = std::current_exception();
        }
    });
    // On a failure here, the thread is stopped and joined as it goes out of scope.
    Piece piece(pieceSize + pieceSize / 8 + 4096);
    std::size_t linkCount = 0;
    const std::size_t linksTo = readEntries(
        file, piece, linksFrom, outboxTo, linksEnd, betweenLinks, '{', '}', pieceSize,
        [&](simdjson::ondemand::document& document) {
            simdjson::ondemand::object entries = rootObject(document);
            const std::size_t members = readLinkMembers(entries, contents.links);
            // Links and operations take about as many bytes each.
            if (linkCount++ == 0)
                contents.links.reserve(members * (outboxTo - linksFrom) / pieceSize / 2);
            return members;
        });
    outboxReader.join();
    if (outboxFailure)
        std::rethrow_exception(outboxFailure);
    if (outboxFrom != linksTo + linksEnd.size())
        throw NotInPieces{};
    contents.outbox = std::move(indexedOutbox);
    contents.links.finishInOrder();

    std::string skeleton;
    skeleton.reserve(linksFrom + linksEnd.size() + (size - outboxTo) + simdjson::SIMDJSON_PADDING);
    skeleton.append(head, 0, linksFrom).append(linksEnd).append(tail, outboxEndAt, std::string::npos);
    DocumentContents rest;
    Places places;
    readText(skeleton.data(), skeleton.size(), skeleton.capacity(), rest, &places);
    if (places.links != 1 || places.linksAt != linksFrom - 1 || places.outbox != 1 ||
        places.outboxAt != linksFrom + linksEnd.size() - 1)
        throw NotInPieces{};
    contents.schemaVersion = rest.schemaVersion;
    contents.ledgerID = rest.ledgerID;
}

} // namespace

void readDocument(const DocumentBytes& bytes, DocumentContents& contents) {
    readText(bytes.data(), bytes.size(), bytes.capacity() + simdjson::SIMDJSON_PADDING, contents, nullptr);
}

DocumentRead readDocumentFile(const std::filesystem::path& path, DocumentContents& contents,
                              std::string_view documentName, const DocumentPieceSizes& sizes) {
    {
        const FileDescriptor file = files::openDocument(path);
        struct stat status {};
        if (::fstat(file.get(), &status) == 0 && status.st_size > 0 &&
            static_cast<std::uint64_t>(status.st_size) >= 2 * sizes.piece &&
            static_cast<std::uint64_t>(status.st_size) <= files::maximumDocumentSize) {
            const auto size = static_cast<std::size_t>(status.st_size);
            try {
                readInPieces(FileBytes(path, file.get(), size), contents, std::max<std::size_t>(sizes.piece, 1));
                return {size, true};
            } catch (const NotInPieces&) {
            } catch (const json::DecodingError&) {
                // The whole text gives the error, with its own places.
            } catch (const std::system_error&) {
                // No thread could be started: read on this one.
            }
            contents = DocumentContents{};
        }
    }
    const auto bytes = DocumentBytes::read(path);
    try {
        readDocument(bytes, contents);
    } catch (const json::DecodingError& error) {
        failDocument(documentName, error.what());
    }
    return {bytes.size(), false};
}

std::string documentText(const DocumentContents& contents, const std::vector<PendingOperation>& outbox,
                         std::size_t sizeHint) {
    constexpr std::string_view entryIndent = "    ";
    std::string out;
    out.reserve(sizeHint + 4096);
    out += "{\n";
    if (contents.ledgerID) {
        out += "  \"ledgerID\" : \"";
        out += contents.ledgerID->text();
        out += "\",\n";
    }
    out += "  \"links\" : ";
    if (contents.links.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        contents.links.forEachInKeyOrder([&](std::string_view key, const ContactLink& link) {
            if (!first)
                out += ",\n";
            first = false;
            out += entryIndent;
            appendString(out, key);
            out += " : ";
            appendLink(out, link, Layout::document);
        });
        out += "\n  }";
    }
    out += ",\n  \"outbox\" : ";
    if (outbox.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        bool first = true;
        for (const auto& operation : outbox) {
            if (!first)
                out += ",\n";
            first = false;
            out += entryIndent;
            appendOperation(out, operation, Layout::document);
        }
        out += "\n  ]";
    }
    out += ",\n  \"schemaVersion\" : " + std::to_string(contents.schemaVersion) + "\n}";
    return out;
}

} // namespace tolvan::ledger
