// What the client sends and how it reads replies, against a transport double
// that records each request and answers with a canned reply.

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "Wavelog/WavelogClient.hpp"

namespace tolvan {
namespace {

// Records every request under a lock and answers each one with the same reply. Both members are
// mutable because send is const.
class CannedTransport : public HttpTransport {
public:
    // Tests set this reply (status, headers, body) before making a call, and every later send
    // returns it.
    HttpResponse reply{200, {}, "{}"};

    HttpResponse send(const HttpRequest& request) const override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return reply;
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<HttpRequest> requests_;
};

// A station of 0 selects the constructor without a station, which is how tests reach the
// unconfigured path. Any other value is passed as the station. A base that does not parse is
// reported with its text.
WavelogConfiguration configuration(const std::string& base, std::int64_t station = 7) {
    auto url = Url::parse(base);
    EXPECT_TRUE(url.has_value()) << base;
    return station == 0 ? WavelogConfiguration(*url, "wl2_test_token")
                        : WavelogConfiguration(*url, "wl2_test_token", station);
}

const std::string contactJSON = R"({"id":17,"station_id":7,"call":"DL1AB","band":"20m","mode":"FT8",)"
                                R"("qso_date":"2024-01-31 12:30:00","freq":"14074000"})";
const std::string metaJSON =
    R"({"page":1,"per_page":50,"count":0,"total":0,"total_pages":0,"has_more":false})";

// Each row is one client call with its expected method and URL after the host. The reply is one
// the call decodes without error, and status is the status it is answered with.
struct Operation {
    const char* name;
    std::function<void(const WavelogClient&)> call;
    const char* method;
    const char* url; // after the base
    std::string reply;
    int status = 200;
};

// "listQSOs since 0" shows that a since of 0 still adds since_id=0, while std::nullopt leaves the
// parameter out. Query parameters appear in a fixed order, with format first for ADIF export.
std::vector<Operation> operations() {
    const std::string envelope = R"({"data":)" + contactJSON + "}";
    return {
        {"listQSOs", [](const WavelogClient& c) { c.listQSOs(2, 5000, std::nullopt); }, "GET",
         "/api/v2/qso?station_id=7&page=2&per_page=5000", R"({"data":[],"meta":)" + metaJSON + "}"},
        {"listQSOs since", [](const WavelogClient& c) { c.listQSOs(2, 5000, 120); }, "GET",
         "/api/v2/qso?station_id=7&page=2&per_page=5000&since_id=120",
         R"({"data":[],"meta":)" + metaJSON + "}"},
        {"listQSOs since 0", [](const WavelogClient& c) { c.listQSOs(1, 50, 0); }, "GET",
         "/api/v2/qso?station_id=7&page=1&per_page=50&since_id=0", R"({"data":[],"meta":)" + metaJSON + "}"},
        {"exportADIF", [](const WavelogClient& c) { c.exportADIF(1, 500, std::nullopt); }, "GET",
         "/api/v2/qso?format=adif&station_id=7&page=1&per_page=500",
         R"({"data":{"exported":0},"meta":)" + metaJSON + "}"},
        {"exportADIF since", [](const WavelogClient& c) { c.exportADIF(3, 10, 99); }, "GET",
         "/api/v2/qso?format=adif&station_id=7&page=3&per_page=10&since_id=99",
         R"({"data":{"exported":0},"meta":)" + metaJSON + "}"},
        {"getQSO", [](const WavelogClient& c) { c.getQSO(17); }, "GET", "/api/v2/qso/17", envelope},
        {"listStations", [](const WavelogClient& c) { c.listStations(); }, "GET", "/api/v2/station",
         R"({"data":[]})"},
        {"createQSO",
         [](const WavelogClient& c) {
             c.createQSO(WavelogQSOCreate("DL1AB", "20m", "FT8", "2024-01-31", "1230"));
         },
         "POST", "/api/v2/qso", envelope, 201},
        {"importADIF", [](const WavelogClient& c) { c.importADIF("<CALL:5>DL1AB<EOR>"); }, "POST",
         "/api/v2/qso", R"({"data":{"parsed":1,"imported":1,"skipped":0,"messages":[]}})", 201},
        {"validateADIF", [](const WavelogClient& c) { c.validateADIF("<CALL:5>DL1AB<EOR>"); }, "POST",
         "/api/v2/qso", R"({"data":{"dryrun":true,"parsed":1}})"},
        {"updateQSO",
         [](const WavelogClient& c) {
             WavelogQSOUpdate update;
             update.comment = "hello";
             update.frequency = 14074000;
             c.updateQSO(17, update);
         },
         "PATCH", "/api/v2/qso/17", envelope},
        {"deleteQSO", [](const WavelogClient& c) { c.deleteQSO(17); }, "DELETE", "/api/v2/qso/17", "", 204},
    };
}

// Every operation sends exactly one request with a 15-second timeout and the same four headers in
// this order. Content-Type is added only for POST and PATCH. A body is present exactly then, so
// GET and DELETE send none.
TEST(WavelogClientRequests, EveryOperationSendsItsMethodPathQueryHeadersAndBody) {
    for (const auto& operation : operations()) {
        SCOPED_TRACE(operation.name);
        auto transport = std::make_shared<CannedTransport>();
        transport->reply = {operation.status, {}, operation.reply};
        const WavelogClient client(configuration("https://log.example.test/"), transport);
        ASSERT_NO_THROW(operation.call(client));
        const auto sent = transport->requests();
        ASSERT_EQ(sent.size(), 1u);
        const HttpRequest& request = sent[0];
        EXPECT_EQ(request.method, operation.method);
        EXPECT_EQ(request.url, std::string("https://log.example.test") + operation.url);
        EXPECT_EQ(request.timeout, std::chrono::seconds(15));
        HttpHeaders expected{{"Authorization", "Bearer wl2_test_token"},
                             {"Accept", "application/json"},
                             {"Cache-Control", "no-cache"},
                             {"User-Agent", "Drelmo-xTolvan/0.3.1"}};
        const bool hasBody = request.method == "POST" || request.method == "PATCH";
        if (hasBody) {
            expected.emplace_back("Content-Type", "application/json");
        }
        EXPECT_EQ(request.headers, expected);
        EXPECT_EQ(request.body.has_value(), hasBody);
    }
}

TEST(WavelogClientRequests, BodiesCarryTheConfiguredStation) {
    auto transport = std::make_shared<CannedTransport>();
    const WavelogClient client(configuration("https://log.example.test"), transport);
    // Sets the reply the call needs to succeed, runs the call, and parses the body of the last
    // recorded request.
    auto bodyOf = [&](const std::function<void()>& call, const std::string& reply) {
        transport->reply = {200, {}, reply};
        call();
        return json::parse(*transport->requests().back().body);
    };
    const auto imported = bodyOf([&] { client.importADIF("<CALL:5>DL1AB<EOR>"); },
                                 R"({"data":{"parsed":1,"imported":1,"skipped":0,"messages":[]}})");
    EXPECT_EQ(imported,
              json::parse(R"({"station_profile_id":7,"import_type":"adif","adif":"<CALL:5>DL1AB<EOR>"})"));
    const auto validated =
        bodyOf([&] { client.validateADIF("<EOR>"); }, R"({"data":{"dryrun":true,"parsed":0}})");
    EXPECT_EQ(validated["dryrun"], true);
    const auto created =
        bodyOf([&] { client.createQSO(WavelogQSOCreate("DL1AB", "20m", "FT8", "2024-01-31", "1230")); },
               R"({"data":)" + contactJSON + "}");
    EXPECT_EQ(created["station_profile_id"], 7);
    EXPECT_EQ(created["import_type"], "json");
    EXPECT_EQ(created["call"], "DL1AB");
    WavelogQSOUpdate update;
    update.comment = "hello";
    update.frequency = 14074000;
    const auto patched = bodyOf([&] { client.updateQSO(17, update); }, R"({"data":)" + contactJSON + "}");
    // The update body holds only the fields that were set, with the frequency sent as a number
    // under "freq".
    EXPECT_EQ(patched, json::parse(R"({"comment":"hello","freq":14074000})"));
}

TEST(WavelogClientRequests, BaseURLLosesTrailingSlashesAndKeepsItsPath) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://log.example.test", "https://log.example.test/api/v2/qso/17"},
        {"https://log.example.test/", "https://log.example.test/api/v2/qso/17"},
        {"https://log.example.test///", "https://log.example.test/api/v2/qso/17"},
        {"https://log.example.test/wavelog/", "https://log.example.test/wavelog/api/v2/qso/17"},
        {"https://log.example.test:8443/index.php", "https://log.example.test:8443/index.php/api/v2/qso/17"},
        {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/api/v2/qso/17"},
    };
    for (const auto& [base, expected] : cases) {
        auto transport = std::make_shared<CannedTransport>();
        transport->reply = {200, {}, R"({"data":)" + contactJSON + "}"};
        WavelogClient(configuration(base), transport).getQSO(17);
        EXPECT_EQ(transport->requests().at(0).url, expected) << base;
    }
}

// A base with a query or fragment cannot take the API path. The call fails before any request is
// sent, which is why the request list stays empty.
TEST(WavelogClientRequests, BaseURLWithQueryOrFragmentFormsNoRequest) {
    for (const char* base : {"https://log.example.test/index.php?route=1", "https://log.example.test/#top"}) {
        auto transport = std::make_shared<CannedTransport>();
        const WavelogClient client(configuration(base), transport);
        try {
            client.listQSOs(1, 50, std::nullopt);
            ADD_FAILURE() << base;
        } catch (const WavelogClientError& error) {
            EXPECT_STREQ(error.what(), "Could not construct the Wavelog API URL.") << base;
        }
        EXPECT_TRUE(transport->requests().empty());
    }
}

// Without a station, only listStations reaches the transport. Every other operation fails as
// invalidConfiguration, and the single request recorded at the end is the station list.
TEST(WavelogClientRequests, WithoutAStationOnlyTheStationListIsSent) {
    auto transport = std::make_shared<CannedTransport>();
    transport->reply = {200, {}, R"({"data":[]})"};
    const WavelogClient client(configuration("https://log.example.test", 0), transport);
    EXPECT_TRUE(client.listStations().empty());
    EXPECT_EQ(transport->requests().at(0).url, "https://log.example.test/api/v2/station");

    for (const auto& operation : operations()) {
        if (std::string(operation.name) == "listStations") {
            continue;
        }
        try {
            operation.call(client);
            ADD_FAILURE() << operation.name << " did not fail";
        } catch (const WavelogClientError& error) {
            EXPECT_EQ(error.errorCase(), WavelogClientError::Case::invalidConfiguration) << operation.name;
            EXPECT_STREQ(error.what(), "Select a Wavelog station profile before synchronizing contacts.");
        }
    }
    EXPECT_EQ(transport->requests().size(), 1u);
}

// The outcome of one reply, as the user would read it.
std::string outcome(const std::function<void(const WavelogClient&)>& call, HttpResponse reply) {
    // Each call gets a fresh transport and client. Success becomes "ok", a client error becomes
    // its text, and a decoding error becomes "decoding error". Any other exception leaves the
    // test.
    auto transport = std::make_shared<CannedTransport>();
    transport->reply = std::move(reply);
    try {
        call(WavelogClient(configuration("https://log.example.test"), transport));
        return "ok";
    } catch (const WavelogClientError& error) {
        return error.what();
    } catch (const json::DecodingError&) {
        return "decoding error";
    }
}

// A 2xx reply succeeds whenever "data" decodes as a contact, even alongside an error object.
// Otherwise code and message are read only when both are strings, including empty ones. A numeric
// code gives "unknown" and "no message".
TEST(WavelogClientReplies, EnvelopeReplies) {
    const auto getQSO = [](const WavelogClient& c) { c.getQSO(17); };
    const std::string contact = R"({"data":)" + contactJSON + "}";
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {200, contact, "ok"},
        {201, contact, "ok"},
        {299, contact + " ", "ok"},
        {200, R"({"data":)" + contactJSON + R"(,"error":{"code":"x","message":"y"}})", "ok"},
        {300, contact, "Wavelog rejected the request (HTTP 300, unknown): no message"},
        {200, R"({"data":null,"error":{"code":"x","message":"y"}})",
         "Wavelog rejected the request (HTTP 200, x): y"},
        {200, R"({"data":null})", "Wavelog rejected the request (HTTP 200, unknown): no message"},
        {200, "not json", "Wavelog rejected the request (HTTP 200, unknown): no message"},
        {200, "", "Wavelog rejected the request (HTTP 200, unknown): no message"},
        {200, R"({"data":{"id":17}})", "Wavelog rejected the request (HTTP 200, unknown): no message"},
        {200, "[1,2]", "Wavelog rejected the request (HTTP 200, unknown): no message"},
        {404, R"({"error":{"code":"not_found","message":"QSO 17 was not found."}})",
         "Wavelog rejected the request (HTTP 404, not_found): QSO 17 was not found."},
        {404, R"({"error":{"code":"","message":""}})", "Wavelog rejected the request (HTTP 404, ): "},
        {401, R"({"error":{"code":401,"message":"y"}})",
         "Wavelog rejected the request (HTTP 401, unknown): no message"},
        {500, "<html>Internal Server Error</html>",
         "Wavelog rejected the request (HTTP 500, unknown): no message"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(outcome(getQSO, {item.status, {}, item.body}), item.expected)
            << item.status << " " << item.body;
    }
    // A station list with one bad station is refused whole.
    EXPECT_EQ(outcome([](const WavelogClient& c) { c.listStations(); },
                      {200, {}, R"({"data":[{"id":1,"name":"a","callsign":"b","active":1}]})"}),
              "Wavelog rejected the request (HTTP 200, unknown): no message");
}

// Page calls read their error object the same way. A 2xx page that fails to decode surfaces as the
// decoder's own error, not as a rejection.
TEST(WavelogClientReplies, PageReplies) {
    const auto exportADIF = [](const WavelogClient& c) { c.exportADIF(1, 10, std::nullopt); };
    const auto listQSOs = [](const WavelogClient& c) { c.listQSOs(1, 10, std::nullopt); };
    const std::string errorOnly =
        R"({"error":{"code":"invalid_token","message":"The API token is not valid."}})";
    EXPECT_EQ(outcome(exportADIF, {401, {}, errorOnly}),
              "Wavelog rejected the request (HTTP 401, invalid_token): The API token is not valid.");
    // The error object is read from an envelope of a contact: "data" that is
    // not a contact hides it.
    EXPECT_EQ(outcome(exportADIF, {401, {}, R"({"data":[],"error":{"code":"a","message":"b"}})"}),
              "Wavelog rejected the request (HTTP 401, unknown): no message");
    EXPECT_EQ(
        outcome(listQSOs, {403, {}, R"({"data":)" + contactJSON + R"(,"error":{"code":"a","message":"b"}})"}),
        "Wavelog rejected the request (HTTP 403, a): b");
    EXPECT_EQ(outcome(listQSOs, {503, {}, "busy"}),
              "Wavelog rejected the request (HTTP 503, unknown): no message");
    // A 2xx page that does not decode is the decoder's own error.
    EXPECT_EQ(outcome(listQSOs, {200, {}, R"({"data":[],"meta":{"page":1}})"}), "decoding error");
    EXPECT_EQ(outcome(listQSOs, {200, {}, "{\"data\":["}), "decoding error");
    EXPECT_EQ(outcome(exportADIF, {200, {}, R"({"data":{"exported":0},"meta":)" + metaJSON + "}"}), "ok");
}

// Only 204 counts as success, whatever its body. Even a 404 with a well-formed error object is
// reported as "unknown" with "no message".
TEST(WavelogClientReplies, DeleteSucceedsOn204Only) {
    const auto deleteQSO = [](const WavelogClient& c) { c.deleteQSO(17); };
    EXPECT_EQ(outcome(deleteQSO, {204, {}, ""}), "ok");
    EXPECT_EQ(outcome(deleteQSO, {204, {}, "anything at all"}), "ok");
    EXPECT_EQ(outcome(deleteQSO, {200, {}, R"({"data":{}})"}),
              "Wavelog rejected the request (HTTP 200, unknown): no message");
    EXPECT_EQ(outcome(deleteQSO, {404, {}, R"({"error":{"code":"not_found","message":"gone"}})"}),
              "Wavelog rejected the request (HTTP 404, unknown): no message");
}

// A reply with no status is an invalid response for every operation, even when its body would
// decode.
TEST(WavelogClientReplies, ReplyThatIsNotHTTPIsAnInvalidResponse) {
    for (const auto& operation : operations()) {
        EXPECT_EQ(outcome(operation.call, {std::nullopt, {}, operation.reply}),
                  "Wavelog returned an invalid response.")
            << operation.name;
    }
}

// An HttpTransportError from the transport reaches the caller as itself, not wrapped in a client
// error.
TEST(WavelogClientReplies, TransportFailurePassesThroughUnchanged) {
    class FailingTransport : public HttpTransport {
    public:
        HttpResponse send(const HttpRequest&) const override {
            throw HttpTransportError(HttpTransportError::Kind::timedOut, "Could not connect: slow");
        }
    };
    const WavelogClient client(configuration("https://log.example.test"),
                               std::make_shared<FailingTransport>());
    EXPECT_THROW(client.listStations(), HttpTransportError);
    EXPECT_THROW(client.deleteQSO(1), HttpTransportError);
}

// Both echoes of the token are removed from the server's message, while the code and the text
// before the token are kept.
TEST(WavelogClientReplies, ServerTextThatEchoesTheTokenIsMasked) {
    const std::string echo =
        R"json({"error":{"code":"invalid_token","message":"Token wl2_test_token is unknown (wl2_test_token)"}})json";
    const std::string text = outcome([](const WavelogClient& c) { c.listStations(); }, {401, {}, echo});
    EXPECT_EQ(text.find("wl2_test_token"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("Wavelog rejected the request (HTTP 401, invalid_token): Token ")) << text;
}

} // namespace
} // namespace tolvan
