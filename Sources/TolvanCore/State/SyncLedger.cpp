#include "State/SyncLedger.hpp"

#include <functional>

#include "Platform/AtomicFile.hpp"
#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"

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

// Document text in the layout of json::writePretty, built directly so that
// a ledger of many entries is written quickly.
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

class MemberWriter {
public:
    MemberWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) { out_ += '{'; }
    std::string& key(std::string_view name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_ += indent_;
        appendString(out_, name);
        out_ += " : ";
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
    // Closes the object at the indent one level out.
    void close(std::string_view outerIndent) {
        out_ += '\n';
        out_ += outerIndent;
        out_ += '}';
    }

private:
    std::string& out_;
    std::string_view indent_;
    bool first_ = true;
};

constexpr std::string_view entryIndent = "    ";
constexpr std::string_view fieldIndent = "      ";

// A link object, keys in sorted order.
void appendLinkObject(std::string& out, const ContactLink& link) {
    MemberWriter writer(out, fieldIndent);
    writer.optional("lastSeenInRumlog", link.lastSeenInRumlog);
    writer.optional("lastSeenInWavelog", link.lastSeenInWavelog);
    writer.optional("rumlogContentHash", link.rumlogContentHash);
    writer.string("rumlogID", link.rumlogID);
    writer.string("semanticIdentityHash", link.semanticIdentityHash);
    writer.optional("wavelogContentHash", link.wavelogContentHash);
    writer.optional("wavelogID", link.wavelogID);
    writer.close(entryIndent);
}

// A member of "links".
std::string linkText(const std::string& key, const ContactLink& link) {
    std::string out;
    out.reserve(512);
    out += entryIndent;
    appendString(out, key);
    out += " : ";
    appendLinkObject(out, link);
    return out;
}

// An element of "outbox", keys in sorted order.
std::string operationText(const PendingOperation& operation) {
    std::string out;
    out.reserve(512);
    out += entryIndent;
    MemberWriter writer(out, fieldIndent);
    writer.integer("attempts", operation.attempts);
    writer.time("createdAt", operation.createdAt);
    writer.string("direction", toString(operation.direction));
    writer.string("id", operation.id.text());
    writer.string("kind", toString(operation.kind));
    writer.optional("lastError", operation.lastError);
    writer.string("payloadHash", operation.payloadHash);
    writer.optional("rumlogID", operation.rumlogID);
    writer.string("state", toString(operation.state));
    writer.optional("wavelogID", operation.wavelogID);
    writer.close(entryIndent);
    return out;
}

// Reads the ledger document entry by entry: each link and each outbox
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
    // An "outbox" array begins; a repeated key replaces the earlier one.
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

std::string repeatKey(const PendingOperation& operation) {
    std::string key;
    key.reserve(operation.payloadHash.size() + 2);
    key += static_cast<char>('0' + static_cast<int>(operation.direction));
    key += static_cast<char>('0' + static_cast<int>(operation.kind));
    key += operation.payloadHash;
    return key;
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
    appendLinkObject(text, *this);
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
    return operation;
}

Json PendingOperation::toJSON() const {
    return json::parse(operationText(*this));
}

SyncLedger::SyncLedger(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
    if (!files::exists(fileURL_))
        return;
    files::ChunkedReader input(fileURL_);
    try {
        LedgerDocumentReader reader;
        reader.onLink = [this](const std::string& key, const Json& value, const std::string& path) {
            ContactLink link = ContactLink::fromJSON(value, path);
            std::string text = linkText(key, link);
            links_.insert_or_assign(key, LinkEntry{std::move(link), std::move(text)});
        };
        reader.onOperation = [this](const Json& value, const std::string& path) {
            appendToOutbox(PendingOperation::fromJSON(value, path));
        };
        reader.onOutboxStart = [this] {
            outbox_.clear();
            firstEntryByID_.clear();
            entriesByRepeatKey_.clear();
        };
        bool parsed = false;
        try {
            parsed = Json::sax_parse(input.begin(), input.end(), &reader,
                                     nlohmann::detail::input_format_t::json, true);
        } catch (const nlohmann::json::exception&) {
            parsed = false;
        }
        if (!parsed)
            throw json::DecodingError("The given data was not valid JSON.");
        // Missing or mistyped members fail here, in the order of the fields.
        const ObjectReader top(reader.topLevel);
        schemaVersion_ = top.int64("schemaVersion");
        if (!reader.sawLinks)
            top.object("links");
        if (!reader.sawOutbox)
            top.array("outbox");
    } catch (const json::DecodingError& error) {
        throw json::DecodingError("The document \"" + fileURL_.filename().string() +
                                  "\" could not be read: " + error.what());
    }
}

std::optional<ContactLink> SyncLedger::contactLink(const std::string& rumlogID) const {
    std::lock_guard lock(mutex_);
    auto found = links_.find(rumlogID);
    if (found == links_.end())
        return std::nullopt;
    return found->second.link;
}

std::optional<ContactLink> SyncLedger::contactLink(std::int64_t wavelogID) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : links_) {
        if (entry.link.wavelogID == wavelogID)
            return entry.link;
    }
    return std::nullopt;
}

void SyncLedger::upsert(const ContactLink& link) {
    std::lock_guard lock(mutex_);
    links_.insert_or_assign(link.rumlogID, LinkEntry{link, linkText(link.rumlogID, link)});
    persist();
}

void SyncLedger::appendToOutbox(PendingOperation operation) {
    const std::size_t index = outbox_.size();
    firstEntryByID_.try_emplace(operation.id, index);
    entriesByRepeatKey_[repeatKey(operation)].push_back(index);
    std::string text = operationText(operation);
    outbox_.push_back(OutboxEntry{std::move(operation), std::move(text)});
}

Uuid SyncLedger::enqueue(const PendingOperation& operation) {
    std::lock_guard lock(mutex_);
    if (auto found = entriesByRepeatKey_.find(repeatKey(operation)); found != entriesByRepeatKey_.end()) {
        for (std::size_t index : found->second) {
            if (outbox_[index].operation.state != DeliveryState::deadLetter)
                return outbox_[index].operation.id;
        }
    }
    appendToOutbox(operation);
    persist();
    return operation.id;
}

std::vector<PendingOperation> SyncLedger::pendingOperations() const {
    std::lock_guard lock(mutex_);
    std::vector<PendingOperation> pending;
    for (const auto& entry : outbox_) {
        if (entry.operation.state == DeliveryState::pending ||
            entry.operation.state == DeliveryState::deliveryUnknown)
            pending.push_back(entry.operation);
    }
    return pending;
}

void SyncLedger::mark(const Uuid& operationID, DeliveryState state, std::optional<std::string> error,
                      bool incrementAttempts) {
    std::lock_guard lock(mutex_);
    auto found = firstEntryByID_.find(operationID);
    if (found == firstEntryByID_.end())
        return;
    OutboxEntry& entry = outbox_[found->second];
    entry.operation.state = state;
    entry.operation.lastError = std::move(error);
    if (incrementAttempts)
        ++entry.operation.attempts;
    entry.text = operationText(entry.operation);
    persist();
}

void SyncLedger::persist() {
    // The document goes out as its pieces: the entries keep their own text,
    // so a change costs one entry's rendering and the writing of the rest.
    std::vector<std::string_view>& pieces = documentPieces_;
    pieces.clear();
    pieces.reserve(2 * (links_.size() + outbox_.size()) + 8);
    auto addAll = [&pieces](auto begin, auto end, std::string_view empty, std::string_view open,
                            std::string_view close, auto textOf) {
        if (begin == end) {
            pieces.push_back(empty);
            return;
        }
        pieces.push_back(open);
        for (auto it = begin; it != end; ++it) {
            if (it != begin)
                pieces.push_back(",\n");
            pieces.push_back(textOf(*it));
        }
        pieces.push_back(close);
    };
    pieces.push_back("{\n  \"links\" : ");
    addAll(links_.begin(), links_.end(), "{}", "{\n", "\n  }",
           [](const auto& member) -> std::string_view { return member.second.text; });
    pieces.push_back(",\n  \"outbox\" : ");
    addAll(outbox_.begin(), outbox_.end(), "[]", "[\n", "\n  ]",
           [](const OutboxEntry& entry) -> std::string_view { return entry.text; });
    const std::string tail = ",\n  \"schemaVersion\" : " + std::to_string(schemaVersion_) + "\n}";
    pieces.push_back(tail);

    if (!fileURL_.parent_path().empty())
        files::createDirectories(fileURL_.parent_path());
    files::writeAtomically(fileURL_, pieces, files::Protection::standard);
}

} // namespace tolvan
