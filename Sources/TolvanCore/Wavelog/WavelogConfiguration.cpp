/*
 * Checks and stores how to reach one Wavelog server. Both constructors first run validateEndpoint,
 * which throws WavelogClientError for a token without tokenPrefix, a missing or empty host, or a
 * scheme that is neither HTTPS nor loopback HTTP. Only after those checks pass do they move the
 * URL and token into the members. The three-argument form also requires a station id of 1 or more.
 */
#include "Wavelog/WavelogConfiguration.hpp"

#include <algorithm>

namespace tolvan {
namespace {

// Shifts only the bytes A to Z, leaving every other byte as it is, so "LocalHost" becomes
// "localhost" while UTF-8 bytes pass through unchanged.
std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

} // namespace

void WavelogConfiguration::validateEndpoint(const Url& url, std::string_view token) {
    if (!token.starts_with(tokenPrefix))
        throw WavelogClientError::invalidConfiguration("A Wavelog API v2 token must start with " +
                                                       std::string(tokenPrefix) + ".");
    if (!url.host() || url.host()->empty())
        throw WavelogClientError::invalidConfiguration("Enter a valid Wavelog server URL.");
    // Only these exact names count as loopback; plain HTTP anywhere else
    // would send the token in the clear.
    const std::string host = asciiLowercased(*url.host());
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    // A URL with no scheme compares as an empty string, which matches neither case below and so
    // throws.
    const std::string scheme = url.scheme() ? asciiLowercased(*url.scheme()) : std::string();
    if (scheme == "https")
        return;
    if (scheme == "http" && loopback)
        return;
    throw WavelogClientError::invalidConfiguration(
        "Use HTTPS for Wavelog, except for loopback development URLs.");
}

WavelogConfiguration::WavelogConfiguration(Url baseURL, std::string token, std::int64_t stationID) {
    validateEndpoint(baseURL, token);
    if (stationID <= 0)
        throw WavelogClientError::invalidConfiguration(
            "Select a Wavelog station profile before synchronizing contacts.");
    baseURL_ = std::move(baseURL);
    token_ = std::move(token);
    stationID_ = stationID;
}

WavelogConfiguration::WavelogConfiguration(Url baseURL, std::string token) {
    validateEndpoint(baseURL, token);
    baseURL_ = std::move(baseURL);
    token_ = std::move(token);
    stationID_ = 0;
}

} // namespace tolvan
