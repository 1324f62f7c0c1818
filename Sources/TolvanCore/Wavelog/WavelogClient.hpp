#pragma once

// The agent's only way to a Wavelog server: nine operations of the HTTP API
// v2, each one request under "/api/v2/" authenticated by the bearer token.
// No cache, no retry, no state between requests: one client may be used
// from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/HttpTransport.hpp"
#include "Wavelog/WavelogConfiguration.hpp"
#include "Wavelog/WavelogReplies.hpp"
#include "Wavelog/WavelogRequests.hpp"

namespace tolvan {

class WavelogClient {
public:
    using QueryItems = std::vector<std::pair<std::string, std::string>>;

    // The text every request carries as "User-Agent".
    static constexpr std::string_view userAgent = "Drelmo-xTolvan/0.3.1";

    explicit WavelogClient(WavelogConfiguration configuration,
                           std::shared_ptr<const HttpTransport> session = HttpTransport::shared());
    virtual ~WavelogClient() = default;

    const WavelogConfiguration& configuration() const noexcept { return configuration_; }

    // Each throws WavelogClientError for refusals, HttpTransportError when no
    // reply came, and json::DecodingError for a page (listQSOs, exportADIF)
    // whose 2xx body does not decode.
    virtual WavelogQSOPage listQSOs(std::int64_t page, std::int64_t perPage,
                                    std::optional<std::int64_t> sinceID) const;
    // listQSOs into `into`, keeping the room of its contacts and of the
    // reply's text (`replyRoom`, its text unspecified after) for the next
    // page: a run reads a whole logbook page after page into one.
    void listQSOsInto(std::int64_t page, std::int64_t perPage, std::optional<std::int64_t> sinceID,
                      WavelogQSOPage& into, std::string* replyRoom = nullptr) const;
    virtual WavelogQSO getQSO(std::int64_t id) const;
    virtual std::vector<WavelogStation> listStations() const;
    virtual WavelogADIFPage exportADIF(std::int64_t page, std::int64_t perPage,
                                       std::optional<std::int64_t> sinceID) const;
    virtual WavelogQSO createQSO(const WavelogQSOCreate& qso) const;
    virtual WavelogImportSummary importADIF(std::string_view adif) const;
    virtual WavelogADIFValidation validateADIF(std::string_view adif) const;
    virtual WavelogQSO updateQSO(std::int64_t id, const WavelogQSOUpdate& fields) const;
    // Succeeds on 204 only.
    virtual void deleteQSO(std::int64_t id) const;

private:
    HttpRequest makeRequest(std::string_view method, std::string_view resource,
                            std::optional<std::int64_t> resourceID, const QueryItems& queryItems,
                            std::optional<std::string> body) const;
    HttpResponse send(const HttpRequest& request) const;
    template <typename T> T decodeDirect(const HttpResponse& response) const;
    void decodePage(HttpResponse& response, WavelogQSOPage& into) const;
    [[noreturn]] void throwRefusal(const HttpResponse& response) const;
    template <typename T> T decodeEnvelope(const HttpResponse& response) const;
    static WavelogClientError rejection(std::string_view data, int status);

    WavelogConfiguration configuration_;
    std::shared_ptr<const HttpTransport> session_;
};

} // namespace tolvan
