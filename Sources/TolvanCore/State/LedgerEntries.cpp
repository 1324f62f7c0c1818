/*
 * Reads and writes the ledger's link and outbox entries. On the writing side, MemberWriter emits
 * an entry's members in the order the append functions call it, which is sorted key order, in
 * either the document's pretty layout or the journal's compact one. On the reading side,
 * readLinkView and readOperation walk an entry's members with forEachKnownMember and send each
 * known key to a typed reader that records its outcome in a Field. Failures are held back until
 * the whole entry is read, then thrown in field order by reportFirstFailure. Unknown members are
 * still walked by checkSkipped, so malformed JSON inside them fails.
 */
#include "State/LedgerEntries.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "Platform/Decimal.hpp"
#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "Platform/OnDemandJson.hpp"

namespace tolvan::ledger {
namespace {

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// Entry text in the layout of json::writePretty for the document, or
// compact for the journal, built directly so that a ledger of many entries
// is written quickly.
class MemberWriter {
public:
    MemberWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::document) { out_ += '{'; }
    // Writes a comma before every key but the first, then the name and separator, and returns the
    // text so the caller appends the value. Keys come out in call order and are not sorted here.
    std::string& key(std::string_view name) {
        if (!first_)
            out_ += ',';
        first_ = false;
        if (pretty_)
            out_ += "\n      ";
        appendString(out_, name);
        out_ += pretty_ ? " : " : ":";
        return out_;
    }
    void string(std::string_view name, std::string_view value) { appendString(key(name), value); }
    void integer(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
    void time(std::string_view name, TimePoint value) { appendString(key(name), isodate::format(value)); }
    // An empty optional writes nothing, so the member is absent rather than null. Any T other than
    // string or int64_t is written as a time.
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
    // In the pretty layout, the closing brace goes on its own line indented four spaces, two less
    // than the members.
    void close() {
        if (pretty_)
            out_ += "\n    ";
        out_ += '}';
    }

private:
    std::string& out_;
    bool pretty_;
    bool first_ = true;
};

using ondemand::isNumberToken;
using ondemand::tokenOf;

// Only json_type::object reaches the final return through the switch.
std::string_view describe(json_type type) {
    switch (type) {
    case json_type::null:
        return "null";
    case json_type::number:
        return "a number";
    case json_type::string:
        return "a string";
    case json_type::boolean:
        return "a boolean";
    case json_type::array:
        return "an array";
    case json_type::object:
        break;
    }
    return "an object";
}

// One field of an entry: the last member of its key wins, and its failure
// (if any) is reported once the whole entry is read, in field order.
struct Field {
    // Set only when the last member read for this key was not null; a null optional field stays
    // absent.
    bool present = false;
    std::string error;
};

// Reports failures in array order, which is the entry's field enum order, not the order the keys
// appear. For example, an operation with a bad "attempts" and a bad "id" reports the "id" failure
// first.
template <std::size_t N> void reportFirstFailure(const std::array<Field, N>& fields) {
    for (const Field& field : fields) {
        if (!field.error.empty())
            throw json::DecodingError(field.error);
    }
}

// For example, path "outbox[2].id" gives the message followed by ` (key "outbox[2].id")`.
std::string failureText(std::string_view message, const std::string& path) {
    return std::string(message) + " (key \"" + path + "\")";
}

// Reads a value of the field; `read` returns an error text or nothing.
// Null leaves an optional field absent and fails a required one.
template <typename Read>
void readField(value& member, Field& field, bool required, std::string_view kind, const EntryPath& path,
               std::string_view name, Read&& read) {
    // Resetting both means a repeated key's later member replaces the earlier outcome whole. A
    // failing first member followed by a good one leaves no error.
    field.present = false;
    field.error.clear();
    const json_type type = typeOf(member);
    // A required null records its own "found null" text, which requirePresent then leaves in
    // place.
    if (type == json_type::null) {
        if (required)
            field.error = failureText("Expected a JSON " + std::string(kind) + " but found null.", path.member(name));
        return;
    }
    field.present = true;
    read(type, field.error);
}

// Only when no non-null member was read and none failed; a failure already recorded keeps its own
// text.
void requirePresent(Field& field, const EntryPath& path, std::string_view name) {
    if (!field.present && field.error.empty())
        field.error = "The key \"" + path.member(name) + "\" is missing.";
}

// The text of a string member, or an error text for anything else.
bool stringOf(value& member, json_type type, std::string& error, const EntryPath& path, std::string_view name,
              std::string_view& out) {
    // Non-string values fail here with the general decoder's wording, naming the type found.
    if (type != json_type::string) {
        error = failureText("Expected a JSON string but found " + std::string(describe(type)) + ".", path.member(name));
        return false;
    }
    out = stringText(member);
    return true;
}

template <typename Enum>
void readEnumField(value& member, Field& field, const EntryPath& path, std::string_view name, Enum& out,
                   std::optional<Enum> (*fromString)(std::string_view), std::string_view typeName) {
    // Enum fields are always required. On a failed member, `out` keeps any earlier value, but the
    // recorded error is thrown before the entry is used.
    readField(member, field, true, "string", path, name, [&](json_type type, std::string& error) {
        std::string_view text;
        if (!stringOf(member, type, error, path, name, text))
            return;
        if (const auto parsed = fromString(text))
            out = *parsed;
        else
            error = failureText("Cannot initialize " + std::string(typeName) + " from invalid String value " +
                                    std::string(text) + ".",
                                path.member(name));
    });
}

void readTimeField(value& member, Field& field, bool required, const EntryPath& path, std::string_view name,
                   std::optional<TimePoint>& out) {
    // Cleared first so that a later null or failing member does not leave an earlier member's time
    // behind.
    out.reset();
    readField(member, field, required, "string", path, name, [&](json_type type, std::string& error) {
        std::string_view text;
        if (!stringOf(member, type, error, path, name, text))
            return;
        // The times of a ledger repeat (both of a link, the operations of
        // one run): the last one read is kept.
        thread_local std::string lastText;
        // Thread-local because links and outbox entries are read on different threads. A failed
        // parse is cached too, so a repeated bad text fails again without parsing.
        thread_local std::optional<TimePoint> lastTime;
        if (text != lastText) {
            lastTime = isodate::parse(text);
            lastText.assign(text);
        }
        out = lastTime;
        if (!out)
            error = failureText(isodate::invalidDateMessage, path.member(name));
    });
}

void readStringField(value& member, Field& field, bool required, const EntryPath& path, std::string_view name,
                     std::optional<std::string>& out) {
    out.reset();
    readField(member, field, required, "string", path, name, [&](json_type type, std::string& error) {
        std::string_view text;
        if (stringOf(member, type, error, path, name, text))
            out.emplace(text);
    });
}


// Calls visit(known, name, content) for each member of `object` in order,
// `known` being the member's place in `names` (or names.size()). The names
// are in the order the writer puts them: each key is first matched, by its
// raw text, against the name after the last one found.
template <std::size_t N, typename Visit>
void forEachKnownMember(simdjson::ondemand::object& object, const std::array<std::string_view, N>& names,
                        Visit&& visit) {
    // The place in `names` where the next key is expected. Unknown keys do not move it.
    std::size_t next = 0;
    for (auto result : object) {
        simdjson::ondemand::field member;
        if (std::move(result).get(member))
            failInvalidJSON();
        // The text is padded: reading a name's length past a shorter key
        // stays within it. The name holds no backslash, so the quote after
        // it ends the key.
        const char* raw = member.key().raw();
        std::size_t known = N;
        std::string_view name;
        // Fast path: the raw key bytes must equal the expected name and be followed by its closing
        // quote, so a longer key such as "idX" does not match "id".
        if (next < N && std::memcmp(raw, names[next].data(), names[next].size()) == 0 &&
            raw[names[next].size()] == '"') {
            known = next;
            name = names[known];
        } else {
            // Off the writer's order, or escaped, the key is unescaped and looked up in all names.
            // For example, with link names, "rumlogID" directly after "lastSeenInRumlog" fails the
            // fast path, is found at place 3, and sets `next` to 4, so "semanticIdentityHash" then
            // matches fast.
            name = nameOf(member);
            known = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        }
        if (known < N)
            next = known + 1;
        simdjson::ondemand::value content = member.value();
        visit(known, name, content);
    }
}

} // namespace

// Text with control bytes, non-ASCII bytes, quotes, backslashes or slashes is written whole by
// json::writeCompact, so its escaping matches the general writer. Other text is quoted as it
// stands.
void appendString(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\' || c == '/') {
            out += json::writeCompact(json::Json(std::string(text)));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void appendLink(std::string& out, const ContactLink& link, Layout layout) {
    // Keys are written in alphabetical order so the entry matches the document's sorted keys.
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

void appendOperation(std::string& out, const PendingOperation& operation, Layout layout) {
    // Alphabetical key order, as for links. The enum members are written by their toString text.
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

// Examples: prefix "links" with index 2 gives "links[2]"; prefix "outbox" with key "k" gives
// "outbox.k"; an empty prefix with key "k" gives "k"; both empty give "".
std::string EntryPath::text() const {
    std::string path(prefix);
    if (index)
        return path + "[" + std::to_string(*index) + "]";
    if (!key.empty() || !prefix.empty()) {
        if (!path.empty())
            path += '.';
        path += key;
    }
    return path;
}

// For example, "links[2]" and "rumlogID" give "links[2].rumlogID"; an empty path gives the name
// alone.
std::string EntryPath::member(std::string_view name) const {
    std::string path = text();
    if (!path.empty())
        path += '.';
    return path + std::string(name);
}

void failInvalidJSON() {
    throw json::DecodingError("The given data was not valid JSON.");
}

// Throws through json::failAt with the member's path, using the same wording as stringOf.
void failType(json_type found, std::string_view expected, const std::string& path) {
    const std::string message = "Expected a JSON " + std::string(expected) + " but found " +
                                std::string(describe(found)) + ".";
    json::failAt(path, message);
}

// A type simdjson cannot determine counts as invalid JSON.
json_type typeOf(value& member) {
    json_type type;
    if (member.type().get(type))
        failInvalidJSON();
    return type;
}

namespace {

// `path()` makes the member's path, only for an error.
template <typename Path> std::int64_t readIntegerAt(value& member, Path&& path) {
    // `path` is a callable so that the path text is only built when an error is raised.
    const json_type type = typeOf(member);
    if (type != json_type::number)
        failType(type, "integer", path());
    const std::string_view token = tokenOf(member);
    // Taking the token's text does not consume it; the number is read here
    // whole, also beyond a double.
    if (!isNumberToken(token))
        failInvalidJSON();
    std::int64_t result = 0;
    // Plain integers such as "42" or "-7" are taken here. A token such as "1e2" stops from_chars
    // at the 'e', so its end falls short and it goes on to the slower path.
    const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), result);
    if (status == std::errc() && end == token.data() + token.size())
        return result;
    const std::optional<std::string> text = decimal::plainText(token);
    if (!text)
        json::failAt(path(), "Expected a JSON integer but found a number with a fraction or out of range.");
    // A plain text still holding a decimal point is a fraction, not an integer.
    if (text->find('.') != std::string::npos)
        json::failAt(path(), "Expected a JSON integer but found a number with a fraction or out of range.");
    // Cleared because strtoll sets errno only on failure; a stale ERANGE would otherwise reject a
    // good value.
    errno = 0;
    char* parsedEnd = nullptr;
    const long long parsed = std::strtoll(text->c_str(), &parsedEnd, 10);
    if (errno == ERANGE || parsedEnd != text->c_str() + text->size())
        json::failAt(path(), "The number does not fit a 64-bit integer.");
    return parsed;
}

} // namespace

std::int64_t readInteger(value& member, const std::string& path) {
    // The path is already built, so the callable just returns it.
    return readIntegerAt(member, [&] { return path; });
}

namespace {

void readIntegerField(value& member, Field& field, bool required, const EntryPath& path, std::string_view name,
                      std::optional<std::int64_t>& out) {
    out.reset();
    // Failures thrown while reading the integer are caught and recorded as the field's error, so
    // they are reported in field order like the others.
    readField(member, field, required, "integer", path, name, [&](json_type, std::string& error) {
        try {
            out = readIntegerAt(member, [&] { return path.member(name); });
        } catch (const json::DecodingError& failure) {
            error = failure.what();
        }
    });
}

// The text of a string field, valid while the document is parsed.
void readTextField(value& member, Field& field, bool required, const EntryPath& path, std::string_view name,
                   std::optional<std::string_view>& out) {
    // `out` views the document text, or simdjson's unescaped copy, and is not copied.
    out.reset();
    readField(member, field, required, "string", path, name, [&](json_type type, std::string& error) {
        std::string_view text;
        if (stringOf(member, type, error, path, name, text))
            out = text;
    });
}

} // namespace

std::string_view readString(value& member, const std::string& path) {
    const json_type type = typeOf(member);
    if (type != json_type::string)
        failType(type, "string", path);
    return stringText(member);
}

std::string_view stringText(value& member) {
    // The first pass has checked every string (UTF-8, no control
    // characters); most have no escapes and are taken as they stand in the
    // text, only the others are unescaped.
    const std::string_view token = tokenOf(member);
    // A string token followed by a colon, or one without both quotes, fails as invalid JSON.
    if (token.size() < 2 || token.front() != '"' || token.back() != '"' || ondemand::isFollowedByColon(member))
        failInvalidJSON();
    const std::string_view inner = token.substr(1, token.size() - 2);
    // An empty string `""` yields an empty view from the document text.
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr)
        return inner;
    std::string_view text;
    if (member.get_string().get(text))
        failInvalidJSON();
    return text;
}

// Walks a skipped value fully, so malformed content in an unknown member still fails as the
// general decoder would. An object's members recurse through forEachMember, and each array element
// is checked in turn.
void checkSkipped(value member) {
    switch (typeOf(member)) {
    case json_type::object: {
        simdjson::ondemand::object object;
        if (member.get_object().get(object))
            failInvalidJSON();
        forEachMember(object, [](std::string_view, value& content) { checkSkipped(content); });
        return;
    }
    case json_type::array: {
        simdjson::ondemand::array array;
        if (member.get_array().get(array))
            failInvalidJSON();
        for (auto result : array) {
            value element;
            if (std::move(result).get(element))
                failInvalidJSON();
            checkSkipped(element);
        }
        return;
    }
    case json_type::string:
        stringText(member);
        return;
    case json_type::number:
        if (!isNumberToken(tokenOf(member)))
            failInvalidJSON();
        return;
    case json_type::boolean: {
        bool flag = false;
        if (member.get_bool().get(flag))
            failInvalidJSON();
        return;
    }
    case json_type::null: {
        bool null = false;
        // A token that simdjson reads as null but is not exactly null fails.
        if (member.is_null().get(null) || !null)
            failInvalidJSON();
        return;
    }
    }
}

std::string_view nameOf(simdjson::ondemand::field& member) {
    // The key's closing quote is the last one before its value (only white
    // space and the colon lie between); a key without escapes is its bytes.
    const char* raw = member.key().raw();
    const char* end = member.value().raw_json_token().data();
    while (end > raw && end[-1] != '"')
        --end;
    if (end > raw) {
        // For key `"id" : 5`, the scan back from '5' stops just after the closing quote; end - 1
        // is that quote, so the length is 2.
        const auto length = static_cast<std::size_t>(end - 1 - raw);
        if (std::memchr(raw, '\\', length) == nullptr)
            return std::string_view(raw, length);
    }
    std::string_view name;
    // Used for keys with escapes, and for the case where no quote is found.
    if (member.unescaped_key().get(name))
        failInvalidJSON();
    return name;
}

std::optional<Uuid> readOptionalUuid(value& member, const std::string& path) {
    // Null gives no UUID. Any other type fails through readString, and a string that Uuid::parse
    // rejects fails with the decoder's UUID message.
    if (typeOf(member) == json_type::null)
        return std::nullopt;
    const auto uuid = Uuid::parse(readString(member, path));
    if (!uuid)
        json::failAt(path, "Attempted to decode UUID from invalid UUID string.");
    return uuid;
}

simdjson::ondemand::object entryObject(value& entry, const EntryPath& path) {
    const json_type type = typeOf(entry);
    // The path text names the entry itself, such as "links[2]", in a type failure.
    if (type != json_type::object)
        failType(type, "object", path.text());
    simdjson::ondemand::object result;
    if (entry.get_object().get(result))
        failInvalidJSON();
    return result;
}

simdjson::ondemand::object rootObject(simdjson::ondemand::document& document) {
    json_type type;
    if (document.type().get(type))
        failInvalidJSON();
    // Root failures carry an empty path.
    if (type != json_type::object)
        failType(type, "object", "");
    simdjson::ondemand::object result;
    if (document.get_object().get(result))
        failInvalidJSON();
    return result;
}

ContactLinkView readLinkView(value entry, const EntryPath& path) {
    simdjson::ondemand::object object = entryObject(entry, path);
    // The enum is the order in which failures are reported and the order of ContactLink's fields.
    // `names` is alphabetical, as the writer emits, and the case labels below are places in
    // `names`.
    enum { rumlogID, wavelogID, semanticIdentityHash, rumlogContentHash, wavelogContentHash, lastSeenInRumlog,
           lastSeenInWavelog, count };
    static constexpr std::array<std::string_view, count> names{
        "lastSeenInRumlog", "lastSeenInWavelog", "rumlogContentHash", "rumlogID", "semanticIdentityHash",
        "wavelogContentHash", "wavelogID"};
    std::array<Field, count> fields;
    std::optional<std::string_view> rumlogIDText;
    std::optional<std::string_view> semanticText;
    ContactLinkView link;
    forEachKnownMember(object, names, [&](std::size_t known, std::string_view name, value& content) {
        switch (known) {
        case 0:
            readTimeField(content, fields[lastSeenInRumlog], false, path, name, link.lastSeenInRumlog);
            break;
        case 1:
            readTimeField(content, fields[lastSeenInWavelog], false, path, name, link.lastSeenInWavelog);
            break;
        case 2:
            readTextField(content, fields[rumlogContentHash], false, path, name, link.rumlogContentHash);
            break;
        case 3:
            readTextField(content, fields[rumlogID], true, path, name, rumlogIDText);
            break;
        case 4:
            readTextField(content, fields[semanticIdentityHash], true, path, name, semanticText);
            break;
        case 5:
            readTextField(content, fields[wavelogContentHash], false, path, name, link.wavelogContentHash);
            break;
        case 6:
            readIntegerField(content, fields[wavelogID], false, path, name, link.wavelogID);
            break;
        default:
            checkSkipped(content);
        }
    });
    // Only rumlogID and semanticIdentityHash are required; the others stay absent when missing or
    // null.
    requirePresent(fields[rumlogID], path, "rumlogID");
    requirePresent(fields[semanticIdentityHash], path, "semanticIdentityHash");
    reportFirstFailure(fields);
    // Safe after reportFirstFailure: a required field with no error was present and not null, so
    // its text is set. The view's texts point into the parsed document.
    link.rumlogID = *rumlogIDText;
    link.semanticIdentityHash = *semanticText;
    return link;
}

ContactLink readLink(value entry, const EntryPath& path) {
    const ContactLinkView view = readLinkView(entry, path);
    const auto text = [](const std::optional<std::string_view>& value) {
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    // Copies the views into owned strings before the parsed document goes away. Argument order
    // follows ContactLink's fields.
    return ContactLink{std::string(view.rumlogID),   view.wavelogID,        std::string(view.semanticIdentityHash),
                       text(view.rumlogContentHash), text(view.wavelogContentHash), view.lastSeenInRumlog,
                       view.lastSeenInWavelog};
}

PendingOperation readOperation(value entry, const EntryPath& path) {
    simdjson::ondemand::object object = entryObject(entry, path);
    // As in readLinkView, the enum sets the reporting order and the case labels are places in the
    // alphabetical `names`.
    enum { id, direction, kind, rumlogID, wavelogID, payloadHash, createdAt, state, attempts, lastError, stationID,
           count };
    std::array<Field, count> fields;
    PendingOperation operation;
    std::optional<std::string_view> idText;
    std::optional<Uuid> parsedID;
    std::optional<std::string> payload;
    std::optional<TimePoint> created;
    std::optional<std::int64_t> attemptCount;
    static constexpr std::array<std::string_view, count> names{
        "attempts", "createdAt", "direction", "id", "kind", "lastError", "payloadHash", "rumlogID", "state",
        "stationID", "wavelogID"};
    forEachKnownMember(object, names, [&](std::size_t known, std::string_view name, value& content) {
        switch (known) {
        case 0:
            readIntegerField(content, fields[attempts], true, path, name, attemptCount);
            break;
        case 1:
            readTimeField(content, fields[createdAt], true, path, name, created);
            break;
        case 2:
            readEnumField(content, fields[direction], path, name, operation.direction, &syncDirectionFromString,
                          "SyncDirection");
            break;
        case 3:
            readTextField(content, fields[id], true, path, name, idText);
            // Reset first so that a repeated "id" key whose later member is null or invalid does
            // not keep the earlier UUID.
            parsedID.reset();
            if (idText && !(parsedID = Uuid::parse(*idText)))
                fields[id].error =
                    failureText("Attempted to decode UUID from invalid UUID string.", path.member(name));
            break;
        case 4:
            readEnumField(content, fields[kind], path, name, operation.kind, &syncOperationKindFromString,
                          "SyncOperationKind");
            break;
        case 5:
            readStringField(content, fields[lastError], false, path, name, operation.lastError);
            break;
        case 6:
            readStringField(content, fields[payloadHash], true, path, name, payload);
            break;
        case 7:
            readStringField(content, fields[rumlogID], false, path, name, operation.rumlogID);
            break;
        case 8:
            readEnumField(content, fields[state], path, name, operation.state, &deliveryStateFromString,
                          "DeliveryState");
            break;
        case 9:
            readIntegerField(content, fields[stationID], false, path, name, operation.stationID);
            break;
        case 10:
            readIntegerField(content, fields[wavelogID], false, path, name, operation.wavelogID);
            break;
        default:
            checkSkipped(content);
        }
    });
    // The seven required operation fields. lastError, rumlogID, stationID and wavelogID may be
    // missing.
    for (const auto& [field, name] : {std::pair{id, "id"}, std::pair{direction, "direction"},
                                      std::pair{kind, "kind"}, std::pair{payloadHash, "payloadHash"},
                                      std::pair{createdAt, "createdAt"}, std::pair{state, "state"},
                                      std::pair{attempts, "attempts"}})
        requirePresent(fields[static_cast<std::size_t>(field)], path, name);
    reportFirstFailure(fields);
    // Safe after reportFirstFailure: each required field was present with no error, so its value
    // is set. The id parsed as a UUID, since a failed parse records an error.
    operation.id = *parsedID;
    operation.payloadHash = std::move(*payload);
    operation.createdAt = *created;
    operation.attempts = *attemptCount;
    return operation;
}

} // namespace tolvan::ledger
