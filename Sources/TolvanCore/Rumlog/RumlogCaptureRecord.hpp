#pragma once

// The JSON record of one received RUMlog datagram.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Rumlog/RumlogPeerMessage.hpp"

namespace tolvan {

struct RumlogCaptureRecord {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point receivedAt;
    std::string sourceAddress;
    std::uint16_t sourcePort = 0;
    std::int64_t byteCount = 0;
    std::optional<RumlogPeerMessage> message;
    std::optional<std::string> parseError;
    std::optional<std::string> rawXML;

    // "receivedAt" in the state documents' date form (ISO 8601 UTC, whole
    // seconds); absent optional members are left out.
    static RumlogCaptureRecord fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;

    bool operator==(const RumlogCaptureRecord&) const = default;
};

} // namespace tolvan
