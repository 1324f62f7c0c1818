#pragma once

// One XML message of RUMlog's network link: its root element, its kind and
// the text of each direct child element.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvan {

enum class RumlogMessageKind { appInfo, contactInfo, contactReplace, contactDelete, unknown };

// "app_info", "contact_info", "contact_replace", "contact_delete", "unknown".
std::string_view rawValue(RumlogMessageKind kind) noexcept;
// The kind of one of the five texts above, or nullopt.
std::optional<RumlogMessageKind> rumlogMessageKindFromRawValue(std::string_view text) noexcept;
// The kind named by a root element, without regard to case: "AppInfo",
// "ContactInfo", "ContactReplace", "ContactDelete"; anything else is unknown.
RumlogMessageKind rumlogMessageKindForRootElement(std::string_view rootElement);

struct RumlogPeerMessage {
    using Fields = std::map<std::string, std::string>;

    RumlogMessageKind kind = RumlogMessageKind::unknown;
    std::string rootElement;
    Fields fields;

    // Lower-cases the root element and every field name and takes the kind
    // from the root element. Of two names equal after lower-casing, the later
    // in the map's order wins.
    RumlogPeerMessage(std::string_view rootElement, const Fields& fields);

    // The field's value, looked up by its lower-cased name; nullopt when absent.
    std::optional<std::string> operator[](std::string_view name) const;

    std::optional<std::string> contactID() const { return (*this)["id"]; }
    std::optional<std::string> callsign() const { return (*this)["call"]; }
    std::optional<std::string> timestamp() const { return (*this)["timestamp"]; }
    std::optional<std::string> oldCallsign() const { return (*this)["oldcall"]; }
    std::optional<std::string> oldTimestamp() const { return (*this)["oldtimestamp"]; }

    // Decoding takes the three values as they stand; an unknown kind text fails.
    static RumlogPeerMessage fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;

    bool operator==(const RumlogPeerMessage&) const = default;

private:
    RumlogPeerMessage() = default;
};

} // namespace tolvan
