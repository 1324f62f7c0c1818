#pragma once

// The ledger's entries, contact links and outbox operations, as text: written
// in the document's pretty layout or the journal's compact one, and read
// with simdjson On-Demand the way the general decoder reads them (members in
// any order, a repeated key's later member winning, unknown members skipped
// whatever they hold, null for an absent optional; the general decoder's
// error texts, the first failing field in field order).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "Platform/Uuid.hpp"
#include "State/LedgerLinks.hpp"
#include "State/LedgerRecords.hpp"

namespace tolvan::ledger {

enum class Layout { document, journal };

// A JSON string in Foundation's escaping ("/" as "\/", non-ASCII as is).
void appendString(std::string& out, std::string_view text);
// Keys in sorted order; the document layout indents the fields by six
// spaces and the closing brace by four.
void appendLink(std::string& out, const ContactLink& link, Layout layout);
void appendOperation(std::string& out, const PendingOperation& operation, Layout layout);

// Where an entry sits, for error texts ("links.KEY", "outbox[N]", "link");
// made only when an error is reported.
struct EntryPath {
    std::string_view prefix;
    std::string_view key;
    std::optional<std::size_t> index;
    std::string text() const;
    std::string member(std::string_view name) const;
};

// Throw json::DecodingError.
[[noreturn]] void failInvalidJSON();
[[noreturn]] void failType(simdjson::ondemand::json_type found, std::string_view expected, const std::string& path);

// The JSON type, failing on text that is no JSON value.
simdjson::ondemand::json_type typeOf(simdjson::ondemand::value& value);
// An integer, as the general decoder reads one: whole-valued numbers such as
// 5.0 count.
std::int64_t readInteger(simdjson::ondemand::value& value, const std::string& path);
std::string_view readString(simdjson::ondemand::value& value, const std::string& path);
// The text of a string value, unescaped; valid while the document is parsed.
std::string_view stringText(simdjson::ondemand::value& value);
// Walks a value that is not kept, failing on anything that is not JSON.
void checkSkipped(simdjson::ondemand::value value);
// A member's name, unescaped only when it holds escapes.
std::string_view nameOf(simdjson::ondemand::field& member);
std::optional<Uuid> readOptionalUuid(simdjson::ondemand::value& value, const std::string& path);

// The object an entry holds; any other value fails at the entry's path.
simdjson::ondemand::object entryObject(simdjson::ondemand::value& entry, const EntryPath& path);
// The object a document or journal line holds; any other value fails.
simdjson::ondemand::object rootObject(simdjson::ondemand::document& document);

// Calls visit(name, content) for each member of `object` in order; a member
// that cannot be read fails as invalid JSON.
template <typename Visit> void forEachMember(simdjson::ondemand::object& object, Visit&& visit) {
    for (auto result : object) {
        simdjson::ondemand::field member;
        if (std::move(result).get(member))
            failInvalidJSON();
        const std::string_view name = nameOf(member);
        simdjson::ondemand::value content = member.value();
        visit(name, content);
    }
}

// The texts stay valid while the document is parsed.
ContactLinkView readLinkView(simdjson::ondemand::value value, const EntryPath& path);
ContactLink readLink(simdjson::ondemand::value value, const EntryPath& path);
PendingOperation readOperation(simdjson::ondemand::value value, const EntryPath& path);

} // namespace tolvan::ledger
