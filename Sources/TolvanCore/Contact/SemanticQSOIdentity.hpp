#pragma once

// Which real-world contact a record describes: call, time, band and mode,
// normalised. Its sha256 is the contact's fingerprint everywhere.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvan {

struct RumlogPeerMessage;

struct SemanticQSOIdentity {
    std::string call;
    std::string timestamp;
    std::string band;
    std::string mode;
    std::string frequency; // carried along, not part of the identity

    // Normalises the five texts.
    SemanticQSOIdentity(std::string_view call, std::string_view timestamp, std::string_view band,
                        std::string_view mode, std::string_view frequency);

    // Decoding takes the five values as they stand.
    static SemanticQSOIdentity fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;

    // From a RUMlog peer message's "call", "timestamp", "band" and "mode"
    // (absent when one is missing) and "txfreq", else "rxfreq", else "".
    static std::optional<SemanticQSOIdentity> fromMessage(const RumlogPeerMessage& message);

    // call, timestamp, band and mode joined by U+001F.
    std::string canonicalString() const;
    // SHA-256 of canonicalString's UTF-8 bytes, 64 lower-case hex characters.
    std::string sha256() const;
    // The sha256 of SemanticQSOIdentity(call, date followed by time, band,
    // mode, any frequency), without building the identity.
    static std::string fingerprint(std::string_view call, std::string_view date, std::string_view time,
                                   std::string_view band, std::string_view mode);
    // The digest whose hex text is that fingerprint.
    static std::array<unsigned char, 32> fingerprintDigest(std::string_view call, std::string_view date,
                                                           std::string_view time, std::string_view band,
                                                           std::string_view mode);

    // Equal when the canonical strings are equal (frequency ignored).
    bool operator==(const SemanticQSOIdentity& other) const;

private:
    struct Raw {};
    SemanticQSOIdentity(Raw, std::string call, std::string timestamp, std::string band, std::string mode,
                        std::string frequency);
};

} // namespace tolvan

template <> struct std::hash<tolvan::SemanticQSOIdentity> {
    std::size_t operator()(const tolvan::SemanticQSOIdentity& identity) const noexcept;
};
