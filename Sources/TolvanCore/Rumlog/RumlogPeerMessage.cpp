/*
 * Maps message kinds to and from their stored texts and to RUMlog XML root-element names, and
 * converts peer messages to and from JSON. kindTexts is the single table that both rawValue and
 * rumlogMessageKindFromRawValue scan. Root names are matched separately, after lower-casing. The
 * constructor lower-cases the root element and field names so that operator[], which lower-cases
 * its argument, finds a field whatever case the XML used. fromJSON stores all three values as
 * given.
 */
#include "Rumlog/RumlogPeerMessage.hpp"

#include <array>
#include <utility>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

namespace {

// This table serves both directions, so adding a kind means adding a row here and raising the
// array size.
constexpr std::array<std::pair<RumlogMessageKind, std::string_view>, 5> kindTexts{{
    {RumlogMessageKind::appInfo, "app_info"},
    {RumlogMessageKind::contactInfo, "contact_info"},
    {RumlogMessageKind::contactReplace, "contact_replace"},
    {RumlogMessageKind::contactDelete, "contact_delete"},
    {RumlogMessageKind::unknown, "unknown"},
}};

} // namespace

std::string_view rawValue(RumlogMessageKind kind) noexcept {
    for (const auto& [candidate, text] : kindTexts) {
        if (candidate == kind) {
            return text;
        }
    }
    // This line is reached only for a value outside the five enumerators.
    return "unknown";
}

// The match is exact and case-sensitive. For example, "App_Info" gives nullopt.
std::optional<RumlogMessageKind> rumlogMessageKindFromRawValue(std::string_view text) noexcept {
    for (const auto& [kind, candidate] : kindTexts) {
        if (candidate == text) {
            return kind;
        }
    }
    return std::nullopt;
}

RumlogMessageKind rumlogMessageKindForRootElement(std::string_view rootElement) {
    // For example, "ContactReplace" lower-cases to "contactreplace" and gives contactReplace.
    // "Contact_Info" gives unknown, because underscores are kept.
    const std::string name = text::lowercased(rootElement);
    if (name == "appinfo") {
        return RumlogMessageKind::appInfo;
    }
    if (name == "contactinfo") {
        return RumlogMessageKind::contactInfo;
    }
    if (name == "contactreplace") {
        return RumlogMessageKind::contactReplace;
    }
    if (name == "contactdelete") {
        return RumlogMessageKind::contactDelete;
    }
    return RumlogMessageKind::unknown;
}

RumlogPeerMessage::RumlogPeerMessage(std::string_view root, const Fields& givenFields)
    : kind(rumlogMessageKindForRootElement(root)), rootElement(text::lowercased(root)) {
    for (const auto& [name, value] : givenFields) {
        // insert_or_assign lets the later of two colliding names win. For example, with {"CALL":
        // "a", "call": "b"}, "CALL" sorts first in byte order, so "b" is kept.
        fields.insert_or_assign(text::lowercased(name), value);
    }
}

std::optional<std::string> RumlogPeerMessage::operator[](std::string_view name) const {
    // Only the argument is lower-cased here. Field names that came through fromJSON are stored as
    // given, so a mixed-case key from JSON is not found.
    const auto found = fields.find(text::lowercased(name));
    if (found == fields.end()) {
        return std::nullopt;
    }
    return found->second;
}

RumlogPeerMessage RumlogPeerMessage::fromJSON(const nlohmann::json& json) {
    const json::ObjectReader reader(json);
    // The private default constructor leaves the kind and root element to be set as read, without
    // deriving the kind or lower-casing.
    RumlogPeerMessage message;
    const std::string kindText = reader.string("kind");
    const auto kind = rumlogMessageKindFromRawValue(kindText);
    if (!kind) {
        reader.fail("kind", "Unknown RUMlog message kind \"" + kindText + "\"");
    }
    message.kind = *kind;
    message.rootElement = reader.string("rootElement");
    const json::ObjectReader fieldsReader = reader.object("fields");
    for (const auto& [name, value] : fieldsReader.value().items()) {
        // JSON object keys are unique, so emplace never meets a duplicate. Each value must be a
        // string, and asString is given the field's path for its error.
        message.fields.emplace(name, json::asString(value, fieldsReader.pathOf(name)));
    }
    return message;
}

nlohmann::json RumlogPeerMessage::toJSON() const {
    // Starting from an empty object makes a message with no fields write {} instead of null.
    nlohmann::json fieldsJSON = nlohmann::json::object();
    for (const auto& [name, value] : fields) {
        fieldsJSON[name] = value;
    }
    return nlohmann::json{
        {"kind", std::string(rawValue(kind))}, {"rootElement", rootElement}, {"fields", fieldsJSON}};
}

} // namespace tolvan
