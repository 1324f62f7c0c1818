#pragma once

// An in-memory Wavelog API v2 server on 127.0.0.1 for tests: users, tokens
// with scopes, station profiles and contacts, the JSON list, the ADIF export
// and import, single-contact reads, edits and deletes, with injectable faults
// and a log of every request received.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/HttpTransport.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tolvan::testing {

class FakeWavelogServer {
public:
    struct Options {
        // Prefix of every API path, such as "/index.php"; empty for a bare host.
        std::string basePath;
        // Serve HTTPS with a self-signed certificate for 127.0.0.1 made at start.
        bool https = false;
    };

    struct Station {
        std::int64_t id = 0;
        std::int64_t userID = 0;
        std::string uuid;
        std::string name;
        std::string callsign;
        std::optional<std::string> gridsquare;
        std::optional<std::string> city;
        std::optional<std::string> country;
        bool active = true;
    };

    // A contact in the server's own columns, keyed by the JSON key Wavelog
    // uses: "call", "band", "mode", "qso_date" ("YYYY-MM-DD HH:MM:SS"),
    // "freq" (hertz), "tx_pwr", "cqz", ... An absent column is null.
    struct Contact {
        std::int64_t id = 0;
        std::int64_t stationID = 0;
        std::map<std::string, std::string> columns;

        const std::string* column(const std::string& key) const;
    };

    struct LoggedRequest {
        std::string method;
        // Path as sent, without the query.
        std::string path;
        // The raw query text after "?", empty when there was none.
        std::string query;
        bool hasQueryMark = false;
        // Header names as received (cpp-httplib keeps them sorted by name).
        tolvan::HttpHeaders headers;
        std::string body;

        const std::string* header(const std::string& name) const;
        // The query as (name, value) pairs, in order, percent-decoded.
        std::vector<std::pair<std::string, std::string>> queryItems() const;
    };

    // One answer of the server (status, body, content type).
    struct Reply;

    static inline const std::set<std::string> allScopes{"qso:read", "qso:write", "qso:delete",
                                                        "station:read"};

    FakeWavelogServer();
    explicit FakeWavelogServer(Options options);
    ~FakeWavelogServer();
    FakeWavelogServer(const FakeWavelogServer&) = delete;
    FakeWavelogServer& operator=(const FakeWavelogServer&) = delete;

    int port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by the base path.
    std::string baseURL() const;
    // The certificate of the HTTPS variant (PEM), empty for plain HTTP.
    const std::string& certificatePEM() const noexcept { return certificatePEM_; }

    // Accounts.
    std::int64_t addUser();
    void addToken(const std::string& token, std::int64_t userID, std::set<std::string> scopes = allScopes,
                  bool expired = false);
    // Assigns the id when `station.id` is 0; returns the id.
    std::int64_t addStation(Station station);

    // Contacts. Assigns the next id when `contact.id` is 0; returns the id.
    std::int64_t addContact(Contact contact);
    // Convenience: a contact with call, band, mode, "YYYY-MM-DD HH:MM:SS" and hertz.
    std::int64_t addContact(std::int64_t stationID, const std::string& call, const std::string& band,
                            const std::string& mode, const std::string& qsoDate,
                            std::optional<std::string> frequencyHz = std::nullopt);
    std::optional<Contact> contact(std::int64_t id) const;
    // A station's contacts, id ascending.
    std::vector<Contact> contacts(std::int64_t stationID) const;
    // Changes a contact behind the client's back (a web edit).
    void setColumn(std::int64_t id, const std::string& key, std::optional<std::string> value);
    void removeContact(std::int64_t id);

    // Faults, each used by one request, first in first out.
    void injectReply(int status, std::string body, std::string contentType = "application/json");
    void injectMalformedJSON(int status = 200);
    // Waits this long before answering; with `afterHeaders` the headers and
    // part of the body go out first.
    void injectStall(std::chrono::milliseconds duration, bool afterHeaders = false);
    // Sends the headers and part of the body, then closes the connection.
    void injectDroppedConnection();
    // The same faults for the next request of one method only ("POST"): the
    // requests of other methods pass them by.
    void injectReplyFor(std::string method, int status, std::string body,
                        std::string contentType = "application/json");
    void injectStallFor(std::string method, std::chrono::milliseconds duration);

    std::vector<LoggedRequest> requests() const;
    void clearRequests();

private:
    struct Token {
        std::int64_t userID = 0;
        std::set<std::string> scopes;
        bool expired = false;
    };
    struct Fault {
        enum class Kind { reply, stall, stallAfterHeaders, drop } kind = Kind::reply;
        int status = 200;
        std::string body;
        std::string contentType;
        std::chrono::milliseconds duration{0};
        // Empty: any request.
        std::string method;
    };
    void start();
    void handle(const httplib::Request& request, httplib::Response& response);
    Reply route(const httplib::Request& request);
    Reply routeQSO(const httplib::Request& request, std::int64_t userID,
                   const std::optional<std::int64_t>& id);
    Reply listQSOs(const httplib::Request& request, std::int64_t userID);
    Reply exportADIF(const httplib::Request& request, std::int64_t userID);
    Reply postQSO(const httplib::Request& request, std::int64_t userID);
    Reply patchQSO(const httplib::Request& request, std::int64_t userID, std::int64_t id);
    bool stationBelongsTo(std::int64_t stationID, std::int64_t userID) const;
    // The account's contacts that a list or export request selects ("station_id",
    // "since_id"), in id order; `error` is set for a bad or foreign station.
    // Callers hold mutex_.
    std::vector<const Contact*> selectContacts(const httplib::Request& request, std::int64_t userID,
                                               std::int64_t& sinceID, std::optional<Reply>& error) const;
    void applyFault(const Fault& fault, httplib::Response& response);
    bool waitUnlessStopping(std::chrono::milliseconds duration);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string certificatePEM_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopRequested_ = false;
    std::int64_t nextUserID_ = 1;
    std::int64_t nextStationID_ = 1;
    std::int64_t nextContactID_ = 1;
    std::map<std::string, Token> tokens_;
    std::map<std::int64_t, Station> stations_;
    std::map<std::int64_t, std::pair<std::int64_t, Contact>> contacts_; // id -> (user, contact)
    std::deque<Fault> faults_;
    std::vector<LoggedRequest> log_;
};

} // namespace tolvan::testing
