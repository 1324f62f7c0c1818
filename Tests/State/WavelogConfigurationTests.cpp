/*
 * Tests how Url splits a URL into scheme and host, how WavelogConfiguration checks the server URL,
 * token and station, and the message text of each WavelogClientError factory. The url and
 * endpointError helpers turn parse results and thrown errors into plain values, so each test can
 * run a table of cases and compare one field per case.
 */
#include <gtest/gtest.h>

#include "Platform/Url.hpp"
#include "Wavelog/WavelogConfiguration.hpp"

namespace tolvan {
namespace {

const char* const tokenText = "A Wavelog API v2 token must start with wl2_.";
const char* const hostText = "Enter a valid Wavelog server URL.";
const char* const httpsText = "Use HTTPS for Wavelog, except for loopback development URLs.";
const char* const stationText = "Select a Wavelog station profile before synchronizing contacts.";

// A parse failure is recorded as a non-fatal failure naming the text. The test then goes on with a
// default Url, so one bad fixture does not stop the rest of the table.
Url url(const char* text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Url{});
}

// The text of the error validateEndpoint throws, or "" when it passes.
std::string endpointError(const char* urlText, const char* token) {
    try {
        WavelogConfiguration::validateEndpoint(url(urlText), token);
        return "";
    } catch (const WavelogClientError& error) {
        // Every configuration error must carry the invalidConfiguration case. An exception of any
        // other type is not caught here, so it escapes and fails the test.
        EXPECT_EQ(error.errorCase(), WavelogClientError::Case::invalidConfiguration);
        return error.what();
    }
}

TEST(UrlParse, HostIsBareAndNeedsAnAuthority) {
    struct Case {
        const char* text;
        std::optional<std::string> scheme;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://log.example.org/index.php/", "https", "log.example.org"},
        {"http://[::1]:8086/wavelog", "http", "::1"},
        {"http://user:pw@localhost:80", "http", "localhost"},
        {"http://localhost@evil.example", "http", "evil.example"},
        {"log.example.org", std::nullopt, std::nullopt},
        {"log.example.org:8080", "log.example.org", std::nullopt},
        {"https:", "https", std::nullopt},
        {"https://", "https", ""},
    };
    for (const auto& c : cases) {
        auto parsed = Url::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->scheme(), c.scheme) << c.text;
        EXPECT_EQ(parsed->host(), c.host) << c.text;
        EXPECT_EQ(parsed->text(), c.text);
    }
    // Rejected inputs: a space in the host, a bad percent escape, an unclosed IPv6 bracket, a
    // non-digit port, non-ASCII bytes and a double quote.
    for (const char* bad : {"https://exa mple.org", "https://log.example.org/%zz", "http://[::1/",
                            "http://host:8o", "https://caf\xc3\xa9.example", "http://a\"b"})
        EXPECT_FALSE(Url::parse(bad)) << bad;
}

TEST(WavelogConfiguration, EndpointCheckOrderAndLoopbackRule) {
    struct Case {
        const char* url;
        const char* token;
        std::string expected;
    };
    const Case cases[] = {
        {"https://log.example.org", "wl2_abc", ""},
        {"HTTPS://log.example.org", "wl2_abc", ""},
        {"http://LocalHost:8080/x", "wl2_abc", ""},
        {"http://127.0.0.1", "wl2_", ""},
        {"http://[::1]:8086/api", "wl2_abc", ""},
        {"http://127.0.0.2", "wl2_abc", httpsText},
        {"http://wavelog.lan", "wl2_abc", httpsText},
        {"ftp://localhost", "wl2_abc", httpsText},
        {"log.example.org", "wl2_abc", hostText},
        {"https://", "wl2_abc", hostText},
        // The token is checked first, exactly and untrimmed.
        {"https://log.example.org", "WL2_abc", tokenText},
        {"https://log.example.org", " wl2_abc", tokenText},
        {"log.example.org", "wl_abc", tokenText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpointError(c.url, c.token), c.expected) << c.url << " / " << c.token;
}

// Leaving out the station gives station ID 0 with no error. A station given explicitly must be
// positive.
TEST(WavelogConfiguration, ConstructorsCheckEndpointBeforeStation) {
    const WavelogConfiguration withStation(url("https://log.example.org/"), "wl2_test_token", 7);
    EXPECT_EQ(withStation.stationID(), 7);
    EXPECT_EQ(withStation.baseURL().text(), "https://log.example.org/");
    EXPECT_EQ(withStation.token(), "wl2_test_token");
    EXPECT_EQ(WavelogConfiguration(url("https://log.example.org"), "wl2_test_token").stationID(), 0);

    for (std::int64_t station : {0, -1}) {
        try {
            WavelogConfiguration(url("https://log.example.org"), "wl2_test_token", station);
            ADD_FAILURE() << station;
        } catch (const WavelogClientError& error) {
            EXPECT_STREQ(error.what(), stationText);
        }
    }
    // Both the URL and the station are invalid here, and the endpoint error is the one reported.
    try {
        WavelogConfiguration(url("http://wavelog.lan"), "wl2_test_token", 0);
        ADD_FAILURE();
    } catch (const WavelogClientError& error) {
        EXPECT_STREQ(error.what(), httpsText);
    }
}

// A missing code prints as "unknown" and a missing message as "no message". Empty strings print as
// nothing, and the status is printed as given, even when negative.
TEST(WavelogClientError, DescriptionsCarryTheirPayloads) {
    EXPECT_STREQ(WavelogClientError::rejected(404, std::nullopt, std::nullopt).what(),
                 "Wavelog rejected the request (HTTP 404, unknown): no message");
    EXPECT_STREQ(WavelogClientError::rejected(422, "", "").what(),
                 "Wavelog rejected the request (HTTP 422, ): ");
    EXPECT_STREQ(WavelogClientError::rejected(-1, "bad_station", "No such station").what(),
                 "Wavelog rejected the request (HTTP -1, bad_station): No such station");
    EXPECT_STREQ(
        WavelogClientError::writeVerificationFailed(1234).what(),
        "Wavelog QSO 1234 did not match the requested edit after readback; the reconciliation baseline "
        "was not advanced.");
    EXPECT_STREQ(WavelogClientError::invalidURL().what(), "Could not construct the Wavelog API URL.");
    EXPECT_STREQ(WavelogClientError::invalidResponse().what(), "Wavelog returned an invalid response.");
    const auto configuration = WavelogClientError::invalidConfiguration("Any text.");
    EXPECT_EQ(configuration.text(), "Any text.");
    EXPECT_EQ(configuration.errorDescription(), "Any text.");
}

} // namespace
} // namespace tolvan
