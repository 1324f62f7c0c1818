#include "State/SyncLedger.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <functional>

#include "Platform/AtomicFile.hpp"
#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/Utf8.hpp"

namespace tolvan {
namespace {

using json::Json;
using json::ObjectReader;

constexpr std::string_view directionTexts[] = {"rumlog_to_wavelog", "wavelog_to_rumlog"};
constexpr std::string_view kindTexts[] = {"create", "update", "delete", "confirmation"};
constexpr std::string_view stateTexts[] = {"pending", "delivery_unknown", "delivered", "dead_letter"};

template <typename Enum, std::size_t N>
std::optional<Enum> fromText(const std::string_view (&texts)[N], std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
Enum readEnum(const ObjectReader& reader, const char* key, const std::string_view (&texts)[N],
              std::string_view typeName) {
    const std::string text = reader.string(key);
    if (auto value = fromText<Enum>(texts, text))
        return *value;
    reader.fail(key,
                "Cannot initialize " + std::string(typeName) + " from invalid String value " + text + ".");
}

std::optional<TimePoint> optionalTime(const ObjectReader& reader, const char* key) {
    if (!reader.has(key))
        return std::nullopt;
    return isodate::fromJSON(*reader.find(key), reader.pathOf(key));
}

// Entry text in the layout of json::writePretty for the document, or
// compact for the journal, built directly so that a ledger of many entries
// is written quickly.
void appendString(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\' || c == '/') {
            out += json::writeCompact(Json(std::string(text)));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// The indents of an entry's fields and of its closing brace; none for the
// compact form.
struct Layout {
    bool pretty;
    std::string_view fieldIndent;
    std::string_view closingIndent;
};
constexpr Layout documentLayout{true, "      ", "    "};
constexpr Layout journalLayout{false, "", ""};
constexpr std::string_view entryIndent = "    ";

class MemberWriter {
public:
    MemberWriter(std::string& out, Layout layout) : out_(out), layout_(layout) { out_ += '{'; }
    std::string& key(std::string_view name) {
        if (!first_)
            out_ += ',';
        first_ = false;
        if (layout_.pretty) {
            out_ += '\n';
            out_ += layout_.fieldIndent;
        }
        appendString(out_, name);
        out_ += layout_.pretty ? " : " : ":";
        return out_;
    }
    void string(std::string_view name, std::string_view value) { appendString(key(name), value); }
    void integer(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
    void time(std::string_view name, TimePoint value) { appendString(key(name), isodate::format(value)); }
    template <typename T> void optional(std::string_view name, const std::optional<T>& value) {
        if (!value)
            return;
        if constexpr (std::is_same_v<T, std::string>)
            string(name, *value);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            integer(name, *value);
        else
            time(name, *value);
    }
    void close() {
        if (layout_.pretty) {
            out_ += '\n';
            out_ += layout_.closingIndent;
        }
        out_ += '}';
    }

private:
    std::string& out_;
    Layout layout_;
    bool first_ = true;
};

// A link object, keys in sorted order.
void appendLinkObject(std::string& out, const ContactLink& link, Layout layout) {
    MemberWriter writer(out, layout);
    writer.optional("lastSeenInRumlog", link.lastSeenInRumlog);
    writer.optional("lastSeenInWavelog", link.lastSeenInWavelog);
    writer.optional("rumlogContentHash", link.rumlogContentHash);
    writer.string("rumlogID", link.rumlogID);
    writer.string("semanticIdentityHash", link.semanticIdentityHash);
    writer.optional("wavelogContentHash", link.wavelogContentHash);
    writer.optional("wavelogID", link.wavelogID);
    writer.close();
}

// An operation object, keys in sorted order.
void appendOperationObject(std::string& out, const PendingOperation& operation, Layout layout) {
    MemberWriter writer(out, layout);
    writer.integer("attempts", operation.attempts);
    writer.time("createdAt", operation.createdAt);
    writer.string("direction", toString(operation.direction));
    writer.string("id", operation.id.text());
    writer.string("kind", toString(operation.kind));
    writer.optional("lastError", operation.lastError);
    writer.string("payloadHash", operation.payloadHash);
    writer.optional("rumlogID", operation.rumlogID);
    writer.string("state", toString(operation.state));
    writer.optional("stationID", operation.stationID);
    writer.optional("wavelogID", operation.wavelogID);
    writer.close();
}

// CRC-32 (the polynomial of zip and PNG), to tell a torn journal line.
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

std::uint32_t crc32(std::string_view bytes) noexcept {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char byte : bytes)
        c = crcTable[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr std::size_t checksumLength = 8;

// "<checksum> <json>\n".
std::string journalLine(std::string_view json) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line(checksumLength, '0');
    std::uint32_t sum = crc32(json);
    for (std::size_t i = checksumLength; i-- > 0; sum >>= 4)
        line[i] = digits[sum & 15];
    line.reserve(checksumLength + json.size() + 2);
    line += ' ';
    line += json;
    line += '\n';
    return line;
}

// The JSON of a whole journal line, or nothing for a torn or damaged one.
std::optional<std::string_view> journalJSON(std::string_view line) noexcept {
    if (line.size() < checksumLength + 2 || line[checksumLength] != ' ')
        return std::nullopt;
    std::uint32_t sum = 0;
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
void appendLedgerID(std::string& json, const Uuid& ledgerID) {
    json += ",\"ledgerID\":\"";
    json += ledgerID.text();
    json += "\"}";
}

std::string linkLine(const ContactLink& link, const Uuid& ledgerID) {
    std::string json = "{\"link\":";
    appendLinkObject(json, link, journalLayout);
    appendLedgerID(json, ledgerID);
    return journalLine(json);
}

std::string outboxLine(std::size_t index, const PendingOperation& operation, const Uuid& ledgerID) {
    std::string json = "{\"outbox\":" + std::to_string(index) + ",\"operation\":";
    appendOperationObject(json, operation, journalLayout);
    appendLedgerID(json, ledgerID);
    return journalLine(json);
}

// Reads the ledger's JSON quickly in the forms the ledger writes: any
// whitespace and key order, escapes, UTF-8, null for an absent optional. It
// gives up (false) on anything else: members it does not know, a repeated
// key, a number with a fraction or exponent, a value out of range. The
// general reader then decides, with its error texts, so whatever this
// reader accepts reads the same through both.
class FastReader {
public:
    explicit FastReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool atEnd() {
        skipSpace();
        return at_ == end_;
    }
    bool consume(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }
    bool null() {
        skipSpace();
        if (end_ - at_ < 4 || std::memcmp(at_, "null", 4) != 0)
            return false;
        at_ += 4;
        return true;
    }

    // Calls `member(name)` for each member of an object; the name is plain
    // ASCII and the reader stands before the member's value.
    template <typename Member> bool object(Member&& member) {
        if (!consume('{'))
            return false;
        if (consume('}'))
            return true;
        do {
            std::string_view name;
            if (!plainName(name) || !consume(':') || !member(name))
                return false;
        } while (consume(','));
        return consume('}');
    }

    bool string(std::string& out) {
        out.clear();
        if (!consume('"'))
            return false;
        bool ascii = true;
        for (;;) {
            const char* start = at_;
            while (at_ < end_) {
                const auto byte = static_cast<unsigned char>(*at_);
                if (byte == '"' || byte == '\\' || byte < 0x20)
                    break;
                ascii = ascii && byte < 0x80;
                ++at_;
            }
            out.append(start, at_);
            if (at_ == end_)
                return false;
            const char c = *at_++;
            if (c == '"')
                break;
            if (c != '\\' || !escape(out))
                return false;
        }
        return ascii || utf8::isValid(out);
    }

    bool integer(std::int64_t& out) {
        skipSpace();
        const char* start = at_;
        if (at_ < end_ && *at_ == '-')
            ++at_;
        const char* digits = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9')
            ++at_;
        const auto count = at_ - digits;
        if (count == 0 || (*digits == '0' && (count > 1 || digits != start)))
            return false;
        if (at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'))
            return false;
        const auto [end, error] = std::from_chars(start, at_, out);
        return error == std::errc() && end == at_;
    }

    bool optionalString(std::optional<std::string>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        return string(out.emplace());
    }
    bool optionalInteger(std::optional<std::int64_t>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        return integer(out.emplace());
    }
    bool time(TimePoint& out) {
        if (!string(scratch_))
            return false;
        const auto time = isodate::parse(scratch_);
        if (time)
            out = *time;
        return time.has_value();
    }
    bool optionalTime(std::optional<TimePoint>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        return time(out.emplace());
    }
    template <typename Enum>
    bool enumeration(Enum& out, std::optional<Enum> (*fromString)(std::string_view)) {
        if (!string(scratch_))
            return false;
        const auto value = fromString(scratch_);
        if (value)
            out = *value;
        return value.has_value();
    }
    bool uuid(Uuid& out) {
        if (!string(scratch_))
            return false;
        const auto value = Uuid::parse(scratch_);
        if (value)
            out = *value;
        return value.has_value();
    }

private:
    void skipSpace() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    bool plainName(std::string_view& out) {
        if (!consume('"'))
            return false;
        const char* start = at_;
        while (at_ < end_ && *at_ != '"') {
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte < 0x20 || byte >= 0x80 || byte == '\\')
                return false;
            ++at_;
        }
        if (at_ == end_)
            return false;
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - at_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool escape(std::string& out) {
        if (at_ == end_)
            return false;
        switch (*at_++) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code))
            return false;
        if (code >= 0xDC00 && code <= 0xDFFF)
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
                return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    const char* at_;
    const char* end_;
    std::string scratch_;
};

// Each key once; a repeat is left to the general reader.
class Once {
public:
    bool operator()(unsigned bit) {
        if (seen_ & bit)
            return false;
        seen_ |= bit;
        return true;
    }
    bool all(unsigned bits) const { return (seen_ & bits) == bits; }

private:
    unsigned seen_ = 0;
};

bool readLink(FastReader& reader, ContactLink& link) {
    Once once;
    const bool read = reader.object([&](std::string_view name) {
        if (name == "rumlogID")
            return once(1) && reader.string(link.rumlogID);
        if (name == "wavelogID")
            return once(2) && reader.optionalInteger(link.wavelogID);
        if (name == "semanticIdentityHash")
            return once(4) && reader.string(link.semanticIdentityHash);
        if (name == "rumlogContentHash")
            return once(8) && reader.optionalString(link.rumlogContentHash);
        if (name == "wavelogContentHash")
            return once(16) && reader.optionalString(link.wavelogContentHash);
        if (name == "lastSeenInRumlog")
            return once(32) && reader.optionalTime(link.lastSeenInRumlog);
        if (name == "lastSeenInWavelog")
            return once(64) && reader.optionalTime(link.lastSeenInWavelog);
        return false;
    });
    return read && once.all(1 | 4);
}

bool readOperation(FastReader& reader, PendingOperation& operation) {
    Once once;
    const bool read = reader.object([&](std::string_view name) {
        if (name == "id")
            return once(1) && reader.uuid(operation.id);
        if (name == "direction")
            return once(2) && reader.enumeration(operation.direction, &syncDirectionFromString);
        if (name == "kind")
            return once(4) && reader.enumeration(operation.kind, &syncOperationKindFromString);
        if (name == "payloadHash")
            return once(8) && reader.string(operation.payloadHash);
        if (name == "createdAt")
            return once(16) && reader.time(operation.createdAt);
        if (name == "state")
            return once(32) && reader.enumeration(operation.state, &deliveryStateFromString);
        if (name == "attempts")
            return once(64) && reader.integer(operation.attempts);
        if (name == "rumlogID")
            return once(128) && reader.optionalString(operation.rumlogID);
        if (name == "wavelogID")
            return once(256) && reader.optionalInteger(operation.wavelogID);
        if (name == "lastError")
            return once(512) && reader.optionalString(operation.lastError);
        if (name == "stationID")
            return once(1024) && reader.optionalInteger(operation.stationID);
        return false;
    });
    return read && once.all(127);
}

std::optional<Uuid> optionalUuid(const ObjectReader& reader, const char* key) {
    const auto text = reader.optionalString(key);
    if (!text)
        return std::nullopt;
    const auto uuid = Uuid::parse(*text);
    if (!uuid)
        reader.fail(key, "Attempted to decode UUID from invalid UUID string.");
    return uuid;
}

// One journal line's change: a link, or an outbox entry and its index.
struct JournalChange {
    std::optional<ContactLink> link;
    std::int64_t index = -1;
    PendingOperation operation;
    // Absent in the lines of older agents.
    std::optional<Uuid> ledgerID;
};

bool readJournalChange(std::string_view json, JournalChange& change) {
    FastReader reader(json);
    Once once;
    const bool read = reader.object([&](std::string_view name) {
        if (name == "link")
            return once(1) && readLink(reader, change.link.emplace());
        if (name == "outbox")
            return once(2) && reader.integer(change.index);
        if (name == "operation")
            return once(4) && readOperation(reader, change.operation);
        if (name == "ledgerID")
            return once(8) && reader.uuid(change.ledgerID.emplace());
        return false;
    });
    return read && reader.atEnd() && (once.all(1) ? !once.all(2) && !once.all(4) : once.all(2 | 4));
}

JournalChange decodeJournalChange(std::string_view json) {
    JournalChange change;
    if (readJournalChange(json, change))
        return change;
    change = JournalChange{};
    const Json value = json::parse(json);
    const ObjectReader entry(value);
    change.ledgerID = optionalUuid(entry, "ledgerID");
    if (entry.has("link")) {
        change.link = ContactLink::fromJSON(entry.require("link"), "link");
    } else {
        change.index = entry.int64("outbox");
        change.operation = PendingOperation::fromJSON(entry.require("operation"), "operation");
    }
    return change;
}

// Reads any ledger document entry by entry: each link and each outbox
// entry becomes a small JSON value that is decoded and dropped, so a large
// ledger never exists as one document tree in memory.
class LedgerDocumentReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    std::function<void(const std::string& key, const Json& value, const std::string& path)> onLink;
    std::function<void(const Json& value, const std::string& path)> onOperation;
    // A "links" object or an "outbox" array begins; a repeated key replaces
    // the earlier member whole.
    std::function<void()> onLinksStart;
    std::function<void()> onOutboxStart;

    // The members of the root other than the streamed "links" object and
    // "outbox" array, for the checks at the end.
    Json topLevel = Json::object();
    bool sawLinks = false;
    bool sawOutbox = false;

    bool null() { return scalar(Json()); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
    bool string(string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(binary_t&) { return false; }
    bool key(string_t& name) {
        if (building_)
            builderKey_ = std::move(name);
        else if (depth_ == 1)
            topKey_ = std::move(name);
        else
            entryKey_ = std::move(name);
        return true;
    }
    bool start_object(std::size_t) { return start(Json::object()); }
    bool start_array(std::size_t) { return start(Json::array()); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Target { root, top, entry };

    bool start(Json container) {
        if (building_) {
            stack_.push_back(put(std::move(container)));
            return true;
        }
        if (depth_ == 0 && container.is_object()) {
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && topKey_ == "links" && container.is_object()) {
            beginSection(sawLinks, inLinks_);
            return true;
        }
        if (depth_ == 1 && topKey_ == "outbox" && container.is_array()) {
            beginSection(sawOutbox, inOutbox_);
            return true;
        }
        building_ = true;
        target_ = depth_ == 0 ? Target::root : depth_ == 1 ? Target::top : Target::entry;
        value_ = std::move(container);
        stack_.assign(1, &value_);
        return true;
    }

    void beginSection(bool& seen, bool& inside) {
        // A repeated key replaces the earlier member, as it would in a tree.
        topLevel.erase(topKey_);
        seen = true;
        inside = true;
        depth_ = 2;
        if (topKey_ == "outbox") {
            operationCount_ = 0;
            onOutboxStart();
        } else {
            onLinksStart();
        }
    }

    bool end() {
        if (building_) {
            stack_.pop_back();
            if (stack_.empty())
                finish();
            return true;
        }
        if (depth_ == 2) {
            inLinks_ = inOutbox_ = false;
            depth_ = 1;
        } else {
            depth_ = 0;
        }
        return true;
    }

    bool scalar(Json value) {
        if (building_) {
            put(std::move(value));
            return true;
        }
        building_ = true;
        target_ = depth_ == 0 ? Target::root : depth_ == 1 ? Target::top : Target::entry;
        value_ = std::move(value);
        finish();
        return true;
    }

    Json* put(Json value) {
        Json& container = *stack_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& slot = container[builderKey_];
        slot = std::move(value);
        return &slot;
    }

    void finish() {
        building_ = false;
        switch (target_) {
        case Target::root:
            ObjectReader{value_}; // throws: the document is not an object
            break;
        case Target::top:
            sawLinks = sawLinks && topKey_ != "links";
            sawOutbox = sawOutbox && topKey_ != "outbox";
            topLevel[topKey_] = std::move(value_);
            break;
        case Target::entry:
            if (inLinks_)
                onLink(entryKey_, value_, "links." + entryKey_);
            else
                onOperation(value_, "outbox[" + std::to_string(operationCount_++) + "]");
            break;
        }
        value_ = Json();
    }

    int depth_ = 0;
    bool inLinks_ = false;
    bool inOutbox_ = false;
    bool building_ = false;
    Target target_ = Target::root;
    std::string topKey_;
    std::string entryKey_;
    std::string builderKey_;
    std::size_t operationCount_ = 0;
    Json value_;
    std::vector<Json*> stack_;
};

// Direction, kind and payload hash make a repeat, within one station (an
// entry without a station matches any); the outbox keeps chains of the
// entries by a hash of the three, walked comparing them.
std::uint64_t repeatHash(const PendingOperation& operation) noexcept {
    const std::uint64_t payload = std::hash<std::string_view>{}(operation.payloadHash);
    return payload * 8 + static_cast<std::uint64_t>(operation.direction) * 4 +
           static_cast<std::uint64_t>(operation.kind);
}

bool isRepeat(const PendingOperation& a, const PendingOperation& b) noexcept {
    return a.direction == b.direction && a.kind == b.kind && a.payloadHash == b.payloadHash &&
           (!a.stationID || !b.stationID || *a.stationID == *b.stationID);
}

std::filesystem::path journalPathOf(const std::filesystem::path& document) {
    std::filesystem::path journal = document;
    journal.replace_extension(".journal");
    if (journal == document)
        journal += ".journal";
    return journal;
}

[[noreturn]] void failDocument(const std::filesystem::path& path, std::string_view reason) {
    throw json::DecodingError("The document \"" + path.filename().string() +
                              "\" could not be read: " + std::string(reason));
}

} // namespace

std::string_view toString(SyncDirection direction) noexcept {
    return directionTexts[static_cast<int>(direction)];
}
std::string_view toString(SyncOperationKind kind) noexcept {
    return kindTexts[static_cast<int>(kind)];
}
std::string_view toString(DeliveryState state) noexcept {
    return stateTexts[static_cast<int>(state)];
}

std::optional<SyncDirection> syncDirectionFromString(std::string_view text) noexcept {
    return fromText<SyncDirection>(directionTexts, text);
}
std::optional<SyncOperationKind> syncOperationKindFromString(std::string_view text) noexcept {
    return fromText<SyncOperationKind>(kindTexts, text);
}
std::optional<DeliveryState> deliveryStateFromString(std::string_view text) noexcept {
    return fromText<DeliveryState>(stateTexts, text);
}

ContactLink ContactLink::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    ContactLink link;
    link.rumlogID = reader.string("rumlogID");
    link.wavelogID = reader.optionalInt64("wavelogID");
    link.semanticIdentityHash = reader.string("semanticIdentityHash");
    link.rumlogContentHash = reader.optionalString("rumlogContentHash");
    link.wavelogContentHash = reader.optionalString("wavelogContentHash");
    link.lastSeenInRumlog = optionalTime(reader, "lastSeenInRumlog");
    link.lastSeenInWavelog = optionalTime(reader, "lastSeenInWavelog");
    return link;
}

Json ContactLink::toJSON() const {
    std::string text;
    appendLinkObject(text, *this, documentLayout);
    return json::parse(text);
}

PendingOperation PendingOperation::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    PendingOperation operation;
    const std::string id = reader.string("id");
    const auto uuid = Uuid::parse(id);
    if (!uuid)
        reader.fail("id", "Attempted to decode UUID from invalid UUID string.");
    operation.id = *uuid;
    operation.direction = readEnum<SyncDirection>(reader, "direction", directionTexts, "SyncDirection");
    operation.kind = readEnum<SyncOperationKind>(reader, "kind", kindTexts, "SyncOperationKind");
    operation.rumlogID = reader.optionalString("rumlogID");
    operation.wavelogID = reader.optionalInt64("wavelogID");
    operation.payloadHash = reader.string("payloadHash");
    operation.createdAt = isodate::fromJSON(reader.require("createdAt"), reader.pathOf("createdAt"));
    operation.state = readEnum<DeliveryState>(reader, "state", stateTexts, "DeliveryState");
    operation.attempts = reader.int64("attempts");
    operation.lastError = reader.optionalString("lastError");
    operation.stationID = reader.optionalInt64("stationID");
    return operation;
}

Json PendingOperation::toJSON() const {
    std::string text;
    appendOperationObject(text, *this, documentLayout);
    return json::parse(text);
}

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
    if (!files::exists(fileURL_))
        return;
    decodeDocument(files::readAll(fileURL_));
    if (auto text = journal_.read())
        replayJournal(*text);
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

void SyncLedger::clear() {
    schemaVersion_ = 1;
    documentHasID_ = false;
    links_.clear();
    outbox_.clear();
    firstEntryByID_.clear();
    repeats_.clear();
    nextRepeat_.clear();
}

void SyncLedger::decodeDocument(std::string_view text) {
    documentExists_ = true;
    documentSize_ = text.size();
    // An upload's entry and link take some 800 bytes of the document.
    firstEntryByID_.reserve(text.size() / 800);
    repeats_.reserve(text.size() / 800);
    {
        FastReader reader(text);
        Once once;
        const bool read = reader.object([&](std::string_view name) {
            if (name == "schemaVersion")
                return once(1) && reader.integer(schemaVersion_);
            if (name == "ledgerID")
                return once(8) && (documentHasID_ = true, reader.uuid(ledgerID_));
            if (name == "links") {
                if (!once(2) || !reader.consume('{'))
                    return false;
                if (reader.consume('}'))
                    return true;
                std::string key;
                do {
                    ContactLink link;
                    if (!reader.string(key) || !reader.consume(':') || !readLink(reader, link))
                        return false;
                    links_.insert_or_assign(links_.end(), key, std::move(link));
                } while (reader.consume(','));
                return reader.consume('}');
            }
            if (name == "outbox") {
                if (!once(4) || !reader.consume('['))
                    return false;
                if (reader.consume(']'))
                    return true;
                do {
                    PendingOperation operation;
                    if (!readOperation(reader, operation))
                        return false;
                    appendToOutbox(std::move(operation));
                } while (reader.consume(','));
                return reader.consume(']');
            }
            return false;
        });
        if (read && once.all(7) && reader.atEnd())
            return;
    }
    // Anything the quick reader does not take goes through the general one.
    clear();
    try {
        LedgerDocumentReader reader;
        reader.onLink = [this](const std::string& key, const Json& value, const std::string& path) {
            links_.insert_or_assign(key, ContactLink::fromJSON(value, path));
        };
        reader.onOperation = [this](const Json& value, const std::string& path) {
            appendToOutbox(PendingOperation::fromJSON(value, path));
        };
        reader.onLinksStart = [this] { links_.clear(); };
        reader.onOutboxStart = [this] {
            outbox_.clear();
            firstEntryByID_.clear();
            repeats_.clear();
            nextRepeat_.clear();
        };
        bool parsed = false;
        try {
            parsed = Json::sax_parse(text.begin(), text.end(), &reader,
                                     nlohmann::detail::input_format_t::json, true);
        } catch (const nlohmann::json::exception&) {
            parsed = false;
        }
        if (!parsed)
            throw json::DecodingError("The given data was not valid JSON.");
        // Missing or mistyped members fail here, in the order of the fields.
        const ObjectReader top(reader.topLevel);
        schemaVersion_ = top.int64("schemaVersion");
        if (const auto id = optionalUuid(top, "ledgerID")) {
            ledgerID_ = *id;
            documentHasID_ = true;
        }
        if (!reader.sawLinks)
            top.object("links");
        if (!reader.sawOutbox)
            top.array("outbox");
    } catch (const json::DecodingError& error) {
        failDocument(fileURL_, error.what());
    }
}

void SyncLedger::replayJournal(std::string_view text) {
    std::size_t at = 0;
    std::size_t lineNumber = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const auto json =
            end == std::string_view::npos ? std::nullopt : journalJSON(text.substr(at, end - at));
        if (!json) {
            // A crash while a line was appended leaves it torn, and nothing
            // after it: a whole line beyond a bad one is damage, not a tear.
            for (std::size_t next = end; next != std::string_view::npos && next + 1 < text.size();) {
                const std::size_t after = text.find('\n', next + 1);
                if (after == std::string_view::npos)
                    break;
                if (journalJSON(text.substr(next + 1, after - next - 1)))
                    failDocument(journalURL(), "line " + std::to_string(lineNumber + 1) + " is damaged.");
                next = after;
            }
            break;
        }
        ++lineNumber;
        JournalChange change;
        try {
            change = decodeJournalChange(*json);
        } catch (const json::DecodingError& error) {
            failDocument(journalURL(), "line " + std::to_string(lineNumber) + ": " + error.what());
        }
        // A journal copied from another state folder must never be merged.
        // Lines without an id come from older agents, which wrote no other
        // kind.
        if (change.ledgerID && (!documentHasID_ || *change.ledgerID != ledgerID_)) {
            throw json::DecodingError("The journal \"" + journalURL().filename().string() +
                                      "\" belongs to another ledger than \"" + fileURL_.filename().string() +
                                      "\"; neither file was changed.");
        }
        try {
            if (change.link) {
                std::string key = change.link->rumlogID;
                links_.insert_or_assign(std::move(key), std::move(*change.link));
            } else if (change.index < 0 ||
                       !putOutboxEntry(static_cast<std::size_t>(change.index), std::move(change.operation))) {
                throw json::DecodingError("The outbox of the document holds no such entry.");
            }
        } catch (const json::DecodingError& error) {
            failDocument(journalURL(), "line " + std::to_string(lineNumber) + ": " + error.what());
        }
        at = end + 1;
    }
    journalSize_ = at;
    journalHasTail_ = at < text.size();
}

std::optional<ContactLink> SyncLedger::contactLink(const std::string& rumlogID) const {
    std::lock_guard lock(mutex_);
    auto found = links_.find(rumlogID);
    if (found == links_.end())
        return std::nullopt;
    return found->second;
}

std::optional<ContactLink> SyncLedger::contactLink(std::int64_t wavelogID) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, link] : links_) {
        if (link.wavelogID == wavelogID)
            return link;
    }
    return std::nullopt;
}

void SyncLedger::upsert(const ContactLink& link) {
    std::lock_guard lock(mutex_);
    links_.insert_or_assign(link.rumlogID, link);
    persist(linkLine(link, ledgerID_));
}

void SyncLedger::appendToOutbox(PendingOperation operation) {
    const std::size_t index = outbox_.size();
    firstEntryByID_.try_emplace(operation.id, index);
    nextRepeat_.push_back(SIZE_MAX);
    auto [chain, inserted] = repeats_.try_emplace(repeatHash(operation), RepeatChain{index, index});
    if (!inserted) {
        nextRepeat_[chain->second.last] = index;
        chain->second.last = index;
    }
    outbox_.push_back(std::move(operation));
}

bool SyncLedger::putOutboxEntry(std::size_t index, PendingOperation operation) {
    if (index == outbox_.size()) {
        appendToOutbox(std::move(operation));
        return true;
    }
    // A line that the document already holds: the same operation, maybe in
    // an earlier state.
    if (index > outbox_.size() || outbox_[index].id != operation.id || !isRepeat(outbox_[index], operation))
        return false;
    outbox_[index] = std::move(operation);
    return true;
}

Uuid SyncLedger::enqueue(const PendingOperation& operation) {
    std::lock_guard lock(mutex_);
    if (auto found = repeats_.find(repeatHash(operation)); found != repeats_.end()) {
        for (std::size_t index = found->second.first; index != SIZE_MAX; index = nextRepeat_[index]) {
            if (isRepeat(outbox_[index], operation) && outbox_[index].state != DeliveryState::deadLetter)
                return outbox_[index].id;
        }
    }
    const std::size_t index = outbox_.size();
    appendToOutbox(operation);
    persist(outboxLine(index, operation, ledgerID_));
    return operation.id;
}

std::vector<PendingOperation> SyncLedger::pendingOperations() const {
    std::lock_guard lock(mutex_);
    std::vector<PendingOperation> pending;
    for (const auto& operation : outbox_) {
        if (operation.state == DeliveryState::pending || operation.state == DeliveryState::deliveryUnknown)
            pending.push_back(operation);
    }
    return pending;
}

void SyncLedger::mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
                      bool incrementAttempts) {
    std::lock_guard lock(mutex_);
    auto found = firstEntryByID_.find(operationID);
    if (found == firstEntryByID_.end())
        return;
    PendingOperation& operation = outbox_[found->second];
    operation.state = state;
    operation.lastError = std::move(error);
    if (incrementAttempts)
        ++operation.attempts;
    persist(outboxLine(found->second, operation, ledgerID_));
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
    const std::string text = documentText();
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

std::string SyncLedger::documentText() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(documentSize_) + 4096);
    out += "{\n  \"ledgerID\" : \"";
    out += ledgerID_.text();
    out += "\",\n  \"links\" : ";
    if (links_.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [key, link] : links_) {
            if (!first)
                out += ",\n";
            first = false;
            out += entryIndent;
            appendString(out, key);
            out += " : ";
            appendLinkObject(out, link, documentLayout);
        }
        out += "\n  }";
    }
    out += ",\n  \"outbox\" : ";
    if (outbox_.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        bool first = true;
        for (const auto& operation : outbox_) {
            if (!first)
                out += ",\n";
            first = false;
            out += entryIndent;
            appendOperationObject(out, operation, documentLayout);
        }
        out += "\n  ]";
    }
    out += ",\n  \"schemaVersion\" : " + std::to_string(schemaVersion_) + "\n}";
    return out;
}

} // namespace tolvan
