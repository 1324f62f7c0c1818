#pragma once

// A checked way to reach one Wavelog server: HTTPS, or plain HTTP to a
// loopback host, with a token of the API v2 form.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Url.hpp"
#include "Wavelog/WavelogClientError.hpp"

namespace tolvan {

class WavelogConfiguration {
public:
    // The prefix Wavelog gives its API v2 tokens.
    static constexpr std::string_view tokenPrefix = "wl2_";

    // For every use that reads or writes a station's contacts; the station
    // must be 1 or more. Throws WavelogClientError.
    WavelogConfiguration(Url baseURL, std::string token, std::int64_t stationID);
    // For listing the station profiles; the station id is 0.
    WavelogConfiguration(Url baseURL, std::string token);

    // The endpoint and token check both constructors run first.
    static void validateEndpoint(const Url& url, std::string_view token);

    const Url& baseURL() const noexcept { return baseURL_; }
    const std::string& token() const noexcept { return token_; }
    std::int64_t stationID() const noexcept { return stationID_; }

private:
    Url baseURL_;
    std::string token_;
    std::int64_t stationID_ = 0;
};

} // namespace tolvan
