#include "State/LedgerDocument.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "State/LedgerEntries.hpp"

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

void readDocument(const DocumentBytes& bytes, DocumentContents& contents) {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    const simdjson::padded_string_view text(bytes.data(), bytes.size(), bytes.capacity() + simdjson::SIMDJSON_PADDING);
    if (parser.iterate(text).get(document))
        failInvalidJSON();
    simdjson::ondemand::object root = rootObject(document);

    // An upload's entry and link take some 800 bytes of the document.
    const std::size_t expectedEntries = bytes.size() / 800;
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
            forEachMember(entries, [&](std::string_view key, value& entry) {
                // The key's text stays where the parser unescaped it.
                contents.links.put(key, readLink(entry, EntryPath{"links", key, std::nullopt}));
            });
        } else if (name == "outbox") {
            outbox = {true, {}};
            contents.outbox.clear();
            contents.outbox.reserve(expectedEntries);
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
            std::size_t index = 0;
            for (auto entryResult : entries) {
                value entry;
                if (std::move(entryResult).get(entry))
                    failInvalidJSON();
                contents.outbox.push_back(readOperation(entry, EntryPath{"outbox", {}, index++}));
            }
        } else {
            checkSkipped(content);
        }
    });
    // Anything after the root object is not JSON.
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS)
        failInvalidJSON();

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
