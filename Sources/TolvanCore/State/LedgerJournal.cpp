/*
 * Writes and replays the journal's lines. linkLine and outboxLine write a change through the
 * compact layout as an object left open, withLedgerID closes it with the ledger's id, and
 * journalLine prefixes its CRC-32. replayJournal splits the text at newlines, journalJSON checks
 * each line's checksum, and decodeChange parses the line with one simdjson parser and padded
 * buffer reused across lines.
 */
#include "State/LedgerJournal.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "Platform/Json.hpp"
#include "State/LedgerEntries.hpp"

namespace tolvan::ledger {
namespace {

// The reflected CRC-32 table: entry i is byte i after eight shifts with 0xEDB88320, built at
// compile time.
constexpr std::array<std::uint32_t, 256> crcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

constexpr std::size_t checksumLength = 8;

// "<checksum> <json>\n".
std::string journalLine(std::string_view json) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line(checksumLength, '0');
    // Filled from the right, lowest nibble last: a sum of 0xab12 becomes 0000ab12, the zeros
    // coming from the initial fill.
    std::uint32_t sum = crc32(json);
    for (std::size_t i = checksumLength; i-- > 0; sum >>= 4)
        line[i] = digits[sum & 15];
    line.reserve(checksumLength + json.size() + 2);
    line += ' ';
    line += json;
    line += '\n';
    return line;
}

// The JSON of a whole line, or nothing for a torn or damaged one.
std::optional<std::string_view> journalJSON(std::string_view line) noexcept {
    // The line passed in has no newline; it needs the eight digits, the space and at least one
    // byte of JSON.
    if (line.size() < checksumLength + 2 || line[checksumLength] != ' ')
        return std::nullopt;
    std::uint32_t sum = 0;
    // All eight characters must be consumed as hex digits; from_chars also takes upper case, which
    // the loop below rejects since journalLine writes lower case.
    const auto [end, error] = std::from_chars(line.data(), line.data() + checksumLength, sum, 16);
    if (error != std::errc() || end != line.data() + checksumLength)
        return std::nullopt;
    for (std::size_t i = 0; i < checksumLength; ++i) {
        if (line[i] >= 'A' && line[i] <= 'F')
            return std::nullopt;
    }
    const std::string_view json = line.substr(checksumLength + 1);
    if (crc32(json) != sum)
        return std::nullopt;
    return json;
}

// Each line names the ledger it extends, as a member that older readers
// skip.
std::string withLedgerID(std::string json, const Uuid& ledgerID) {
    // json is an object lacking its closing brace, as linkLine and outboxLine build it; the
    // checksum covers the added member.
    json += ",\"ledgerID\":\"";
    json += ledgerID.text();
    json += "\"}";
    return journalLine(json);
}

// Reads a line's JSON as the general decoder would: a present "link" makes
// it a link's change, else "outbox" and "operation" are required.
JournalChange decodeChange(simdjson::ondemand::parser& parser, std::vector<char>& buffer, std::string_view json) {
    buffer.assign(json.begin(), json.end());
    // simdjson may read SIMDJSON_PADDING bytes past the input, so zeros follow the copy.
    buffer.resize(json.size() + simdjson::SIMDJSON_PADDING, '\0');
    simdjson::ondemand::document document;
    if (parser.iterate(buffer.data(), json.size(), buffer.size()).get(document))
        failInvalidJSON();
    simdjson::ondemand::object object = rootObject(document);
    JournalChange change;
    std::optional<std::int64_t> index;
    std::optional<PendingOperation> operation;
    for (auto result : object) {
        simdjson::ondemand::field member;
        std::string_view name;
        if (std::move(result).get(member))
            failInvalidJSON();
        name = nameOf(member);
        simdjson::ondemand::value content = member.value();
        const bool null = typeOf(content) == simdjson::ondemand::json_type::null;
        // Each known member resets its value first: a repeated key's later member wins, and null
        // counts as absent.
        if (name == "link") {
            change.link.reset();
            if (!null)
                change.link = readLink(content, EntryPath{"link", {}, std::nullopt});
        } else if (name == "outbox") {
            index.reset();
            if (!null)
                index = readInteger(content, "outbox");
        } else if (name == "operation") {
            operation.reset();
            if (!null)
                operation = readOperation(content, EntryPath{"operation", {}, std::nullopt});
        } else if (name == "ledgerID") {
            change.ledgerID = readOptionalUuid(content, "ledgerID");
        } else {
            checkSkipped(content);
        }
    }
    const char* trailing = nullptr;
    // Success here means text follows the root object.
    if (document.current_location().get(trailing) == simdjson::SUCCESS)
        failInvalidJSON();
    // A link decides the kind whatever else is present; otherwise outbox is checked before
    // operation, so a line lacking both reports outbox.
    if (change.link)
        return change;
    if (!index)
        json::failMissing("outbox");
    if (!operation)
        json::failMissing("operation");
    change.index = *index;
    change.operation = std::move(*operation);
    return change;
}

} // namespace

std::uint32_t crc32(std::string_view bytes) noexcept {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char byte : bytes)
        c = crcTable[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string linkLine(const ContactLink& link, const Uuid& ledgerID) {
    std::string json = "{\"link\":";
    appendLink(json, link, Layout::journal);
    return withLedgerID(std::move(json), ledgerID);
}

std::string outboxLine(std::size_t index, const PendingOperation& operation, const Uuid& ledgerID) {
    std::string json = "{\"outbox\":" + std::to_string(index) + ",\"operation\":";
    appendOperation(json, operation, Layout::journal);
    return withLedgerID(std::move(json), ledgerID);
}

ReplayEnd replayJournal(std::string_view text, std::string_view journalName,
                        const std::function<void(JournalChange&& change, std::size_t lineNumber)>& apply) {
    simdjson::ondemand::parser parser;
    std::vector<char> buffer;
    std::size_t at = 0;
    std::size_t lineNumber = 0;
    // at is where the current line starts; when replay stops it is the byte count of the whole
    // lines before it.
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Text after the last newline is never checked: it is a torn append.
        const auto json =
            end == std::string_view::npos ? std::nullopt : journalJSON(text.substr(at, end - at));
        if (!json) {
            for (std::size_t next = end; next != std::string_view::npos && next + 1 < text.size();) {
                const std::size_t after = text.find('\n', next + 1);
                if (after == std::string_view::npos)
                    break;
                if (journalJSON(text.substr(next + 1, after - next - 1)))
                    failDocument(journalName, "line " + std::to_string(lineNumber + 1) + " is damaged.");
                next = after;
            }
            return {at, true};
        }
        ++lineNumber;
        JournalChange change;
        try {
            change = decodeChange(parser, buffer, *json);
        } catch (const json::DecodingError& error) {
            failDocument(journalName, "line " + std::to_string(lineNumber) + ": " + error.what());
        }
        // apply is outside the try, so a DecodingError it throws gets no line-number prefix.
        apply(std::move(change), lineNumber);
        at = end + 1;
    }
    return {at, false};
}

void failDocument(std::string_view name, std::string_view reason) {
    throw json::DecodingError("The document \"" + std::string(name) + "\" could not be read: " + std::string(reason));
}

} // namespace tolvan::ledger
