// The client against the fake Wavelog server over real HTTP on 127.0.0.1,
// and the facts of the real server that the fake reproduces for later suites.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/CurlHttpTransport.hpp"
#include "Support/FakeWavelogServer.hpp"
#include "Wavelog/WavelogClient.hpp"

namespace tolvan {
namespace {

using testing::FakeWavelogServer;

// The one account token; refusal() checks that no error message ever contains it.
const std::string token = "wl2_test_token";

// One account with station 7 on a fresh server.
struct Account {
    // Each Account starts its own fake server with one user, the token bound to that user, and
    // station 7 owned by that user, which matches the default station of client().
    explicit Account(FakeWavelogServer::Options options = {}) : server(options) {
        user = server.addUser();
        server.addToken(token, user);
        FakeWavelogServer::Station home;
        home.id = 7;
        home.userID = user;
        home.name = "Home";
        home.callsign = "DL1ABC";
        home.gridsquare = "JO62QM";
        home.country = "Germany";
        server.addStation(home);
    }

    // The server's base URL is dereferenced after Url::parse without a check, so the test assumes
    // that this URL always parses.
    WavelogClient client(std::int64_t station = 7, const std::string& tokenText = token) const {
        return WavelogClient(WavelogConfiguration(*Url::parse(server.baseURL()), tokenText, station));
    }

    // A raw GET with the account's token, for checking the server's own wire forms.
    HttpResponse get(const std::string& pathAndQuery,
                     const std::string& authorization = "Bearer " + token) const {
        // Goes through the shared transport directly, without the client, so tests can see the
        // server's raw replies and send headers the client never sends.
        HttpRequest request;
        request.url = server.baseURL() + pathAndQuery;
        // An empty authorization sends no header at all, which the token test uses for its
        // no-token case.
        if (!authorization.empty()) {
            request.headers.emplace_back("Authorization", authorization);
        }
        // The response is returned whatever its status, so the caller inspects the error body
        // itself.
        return HttpTransport::shared()->send(request);
    }

    FakeWavelogServer server;
    std::int64_t user = 0;
};

// Builds one ADIF record whose field lengths are value.size(), a byte count, e.g. field("CALL",
// "DL1AB") gives "<CALL:5>DL1AB"; the band, mode and frequency are fixed, and extra is inserted
// raw before <EOR>, so it must carry its own lengths.
std::string adifRecord(const std::string& call, const std::string& date, const std::string& time,
                       const std::string& extra = "") {
    auto field = [](const std::string& name, const std::string& value) {
        return "<" + name + ":" + std::to_string(value.size()) + ">" + value;
    };
    return field("CALL", call) + field("QSO_DATE", date) + field("TIME_ON", time) + field("BAND", "20M") +
           field("MODE", "FT8") + field("FREQ", "14.074") + extra + "<EOR>\r\n";
}

// The refusal's text, checked never to carry the token.
std::string refusal(const std::function<void()>& call) {
    // Returns the exception's message, or "ok" when the call returns normally; only exceptions
    // derived from std::exception are caught.
    try {
        call();
    } catch (const std::exception& error) {
        const std::string text = error.what();
        // This expectation is checked on every refusal, so no error text in these tests may echo
        // the token.
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        return text;
    }
    return "ok";
}

// Runs the round trip once for each base path prefix given by INSTANTIATE_TEST_SUITE_P.
class WavelogRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(WavelogRoundTrip, ImportListExportEditAndDelete) {
    // Plain HTTP here; the HTTPS case is tested separately with its certificate.
    Account account(FakeWavelogServer::Options{.basePath = GetParam(), .https = false});
    const WavelogClient client = account.client();

    const auto stations = client.listStations();
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].id, 7);
    EXPECT_EQ(stations[0].callsign, "DL1ABC");
    // A station created without a city must read as nullopt, not as an empty string.
    EXPECT_EQ(stations[0].city, std::nullopt);
    EXPECT_TRUE(stations[0].active);

    // NAME counted in bytes, as RUMlog's own writer does.
    const std::string adif = "<ADIF_VER:5>3.1.7<EOH>\r\n" + adifRecord("DL1AB", "20240131", "123000") +
                             adifRecord("OE3XYZ", "20240201", "0815", "<NAME:7>Müller<TX_PWR:3>100<CQZ:2>15");
    // The second record's NAME length of 7 counts the bytes of "Müller", since ü takes two bytes
    // in UTF-8; validation is a dry run and must store nothing, as the empty contact list below
    // confirms.
    const auto validation = client.validateADIF(adif);
    EXPECT_TRUE(validation.dryrun);
    EXPECT_EQ(validation.parsed, 2);
    EXPECT_TRUE(account.server.contacts(7).empty());

    const auto initial = client.importADIF(adif);
    EXPECT_EQ(initial.parsed, 2);
    EXPECT_EQ(initial.imported, 2);
    EXPECT_EQ(initial.skipped, 0);
    // The same contacts again, one with other seconds in the same minute: both skipped.
    const auto again = client.importADIF(adifRecord("DL1AB", "20240131", "123059") +
                                         adifRecord("OE3XYZ", "20240201", "0815"));
    // Both records are skipped: the first differs from a stored contact only in its seconds
    // (123059 against 123000), the second matches exactly, and each skip adds one message.
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(again.messages.size(), 2u);

    // The list comes newest first, so data[0] is the OE3XYZ contact of February and data[1] the
    // DL1AB one.
    const auto page = client.listQSOs(1, 50, std::nullopt);
    ASSERT_EQ(page.data.size(), 2u);
    EXPECT_EQ(page.data[0].call, "OE3XYZ"); // newest first
    // The date and the four-digit TIME_ON "0815" are joined into one timestamp with seconds 00.
    EXPECT_EQ(page.data[0].qsoDate, "2024-02-01 08:15:00");
    EXPECT_EQ(page.data[0].name, "Müller");
    EXPECT_EQ(page.data[0].power, "100");
    EXPECT_EQ(page.data[0].cqZone, "15");
    EXPECT_EQ(page.data[1].band, "20m");
    // ADIF FREQ 14.074 (in MHz) is stored and listed as the hertz text "14074000".
    EXPECT_EQ(page.data[1].frequency, "14074000");
    EXPECT_EQ(page.data[1].stationID, 7);
    EXPECT_EQ(page.meta.total, 2);
    EXPECT_FALSE(page.meta.hasMore);

    // With no lower id given, the export covers both contacts; its lastFetchedID is the highest id
    // exported.
    const auto exported = client.exportADIF(1, 1000, std::nullopt);
    EXPECT_EQ(exported.data.exported, 2);
    const std::int64_t lastID = std::max(page.data[0].id, page.data[1].id);
    EXPECT_EQ(exported.data.lastFetchedID, lastID);
    const std::string& text = exported.data.adif;
    const auto first = text.find("<CALL:5>DL1AB\r\n");
    ASSERT_NE(first, std::string::npos) << text;
    // The export runs in ascending id order, the opposite of the list, so DL1AB comes first.
    EXPECT_LT(first, text.find("<CALL:6>OE3XYZ\r\n")); // id ascending
    // On export FREQ is written in MHz with six decimals, and NAME's length becomes 6, a count of
    // characters, where the import used 7 bytes.
    for (const char* field : {"<FREQ:9>14.074000\r\n", "<TIME_ON:6>123000\r\n", "<NAME:6>Müller\r\n"}) {
        EXPECT_NE(text.find(field), std::string::npos) << field;
    }
    // Asking only for ids past lastID exports nothing, gives empty ADIF text and leaves
    // lastFetchedID where it was.
    const auto none = client.exportADIF(1, 1000, lastID);
    EXPECT_EQ(none.data.exported, 0);
    EXPECT_EQ(none.data.adif, "");
    EXPECT_EQ(none.data.lastFetchedID, lastID);

    const std::int64_t id = page.data[1].id;
    // Only the fields set on the update are sent; the frequency is given as a number and comes
    // back as text.
    WavelogQSOUpdate update;
    update.comment = "edited";
    update.frequency = 14075000;
    const auto updated = client.updateQSO(id, update);
    EXPECT_EQ(updated.comment, "edited");
    EXPECT_EQ(updated.frequency, "14075000");
    // A fresh read must equal what the update returned.
    EXPECT_EQ(client.getQSO(id), updated);

    // The station is not given here; the created contact takes station 7 from the client's
    // configuration, and "0102" becomes 01:02:00.
    const auto created = client.createQSO(WavelogQSOCreate("K1ABC", "40m", "CW", "2024-03-01", "0102"));
    EXPECT_EQ(created.qsoDate, "2024-03-01 01:02:00");
    EXPECT_EQ(created.stationID, 7);

    // After the delete, reading the contact gives the not_found message, while deleting it again
    // gives a 404 whose text falls back to code unknown and "no message".
    client.deleteQSO(id);
    EXPECT_EQ(refusal([&] { client.getQSO(id); }),
              "Wavelog rejected the request (HTTP 404, not_found): QSO " + std::to_string(id) +
                  " was not found.");
    EXPECT_EQ(refusal([&] { client.deleteQSO(id); }),
              "Wavelog rejected the request (HTTP 404, unknown): no message");

    // Every request the client made must sit under the base path followed by /api/v2/.
    for (const auto& request : account.server.requests()) {
        EXPECT_TRUE(request.path.starts_with(GetParam() + "/api/v2/")) << request.path;
    }
}

// The empty base path is named BareHost and "/index.php" IndexPhp, because test names cannot
// contain slashes.
INSTANTIATE_TEST_SUITE_P(BasePaths, WavelogRoundTrip, ::testing::Values("", "/index.php"),
                         [](const ::testing::TestParamInfo<std::string>& base) {
                             return base.param.empty() ? "BareHost" : "IndexPhp";
                         });

TEST(WavelogServer, TokensAndScopesAreChecked) {
    Account account;
    // The trailing true marks this token as expired; the read-only token gets only two read
    // scopes.
    account.server.addToken("wl2_expired", account.user, FakeWavelogServer::allScopes, true);
    account.server.addToken("wl2_readonly", account.user, {"qso:read", "station:read"});
    EXPECT_EQ(refusal([&] { account.client(7, "wl2_unknown").listStations(); }),
              "Wavelog rejected the request (HTTP 401, invalid_token): The API token is not valid.");
    EXPECT_EQ(refusal([&] { account.client(7, "wl2_expired").listQSOs(1, 10, std::nullopt); }),
              "Wavelog rejected the request (HTTP 401, token_expired): The API token has expired.");
    const WavelogClient readOnly = account.client(7, "wl2_readonly");
    EXPECT_NO_THROW(readOnly.listQSOs(1, 10, std::nullopt));
    // Import needs qso:write, which the read-only token lacks; delete is refused with 403 as well,
    // but with no code or message in the text.
    EXPECT_EQ(refusal([&] { readOnly.importADIF(adifRecord("DL1AB", "20240131", "1230")); }),
              "Wavelog rejected the request (HTTP 403, insufficient_scope): The API token lacks the scope "
              "qso:write.");
    EXPECT_EQ(refusal([&] { readOnly.deleteQSO(1); }),
              "Wavelog rejected the request (HTTP 403, unknown): no message");

    // What the client never sends: no token, another scheme, another prefix.
    for (const auto& [authorization, code] :
         std::vector<std::pair<std::string, std::string>>{{"", "unauthorized"},
                                                          {"Basic abc", "unauthorized"},
                                                          {"Bearer abc_test_token", "invalid_token"}}) {
        // Missing and non-Bearer headers give unauthorized, while a Bearer value of the wrong form
        // gives invalid_token.
        const HttpResponse response = account.get("/api/v2/station", authorization);
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(json::parse(response.body)["error"]["code"], code) << authorization;
    }
}

TEST(WavelogServer, StationsAndContactsOfAnotherUserAreOutOfReach) {
    // A second user owns station 9 and a contact on it; the account's token must reach neither.
    Account account;
    const auto stranger = account.server.addUser();
    FakeWavelogServer::Station away;
    away.id = 9;
    away.userID = stranger;
    away.name = "Away";
    away.callsign = "K1XX";
    account.server.addStation(away);
    const auto foreign = account.server.addContact(9, "W1AW", "20m", "CW", "2024-01-01 00:00:00");
    const WavelogClient other = account.client(9);
    EXPECT_EQ(refusal([&] { other.importADIF(adifRecord("DL1AB", "20240131", "1230")); }),
              "Wavelog rejected the request (HTTP 403, forbidden): The station profile does not belong to "
              "this account.");
    EXPECT_EQ(refusal([&] { other.listQSOs(1, 10, std::nullopt); }),
              "Wavelog rejected the request (HTTP 403, forbidden): The station profile does not belong to "
              "this account.");
    // Another user's contact reads exactly like a missing one, with the same 404 not_found text.
    EXPECT_EQ(refusal([&] { account.client().getQSO(foreign); }),
              "Wavelog rejected the request (HTTP 404, not_found): QSO " + std::to_string(foreign) +
                  " was not found.");
    // The station list holds only the account's own station, not station 9.
    EXPECT_EQ(account.client().listStations().size(), 1u);
}

TEST(WavelogServer, PagingOfListAndExport) {
    Account account;
    // Seven contacts at minutes 0 to 6 get ids 1 to 7, as the order checked below shows.
    for (int minute = 0; minute < 7; ++minute) {
        account.server.addContact(7, "DL" + std::to_string(minute) + "AB", "20m", "FT8",
                                  "2024-01-31 12:0" + std::to_string(minute) + ":00", "14074000");
    }
    const WavelogClient client = account.client();
    std::vector<std::int64_t> seen;
    // With 3 per page, 7 contacts make pages of 3, 3 and 1; total_pages is 3, and has_more is
    // false only on the last page.
    for (std::int64_t page = 1; page <= 3; ++page) {
        const auto result = client.listQSOs(page, 3, std::nullopt);
        EXPECT_EQ(result.meta.page, page);
        EXPECT_EQ(result.meta.total, 7);
        EXPECT_EQ(result.meta.totalPages, 3);
        EXPECT_EQ(result.meta.count, page < 3 ? 3 : 1);
        EXPECT_EQ(result.meta.hasMore, page < 3);
        for (const auto& qso : result.data) {
            seen.push_back(qso.id);
        }
    }
    // Newest first across pages, from id 7 down to id 1, with none repeated or lost.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1}));
    // With 5 as the third argument, only 2 of the 7 contacts come back.
    EXPECT_EQ(client.listQSOs(1, 50, 5).data.size(), 2u);

    // Reads just the meta of a raw list request, to show how the server clamps its query values.
    const auto meta = [&](const std::string& query) {
        return json::parse(account.get("/api/v2/qso?" + query).body)["meta"];
    };
    // Page 0 becomes 1; a per_page that is missing a number or is 0 becomes 50, one above the
    // limit becomes 5000, and the ADIF format defaults to 1000.
    EXPECT_EQ(meta("page=0")["page"], 1);
    EXPECT_EQ(meta("per_page=abc")["per_page"], 50);
    EXPECT_EQ(meta("per_page=0")["per_page"], 50);
    EXPECT_EQ(meta("per_page=99999")["per_page"], 5000);
    EXPECT_EQ(meta("format=adif")["per_page"], 1000);

    // Ids past 1 leave six contacts (ids 2 to 7); page 2 of size 3 holds ids 5, 6 and 7, so the
    // last id is 7 and nothing more follows.
    const auto exportPage = client.exportADIF(2, 3, 1);
    EXPECT_EQ(exportPage.data.exported, 3);
    EXPECT_EQ(exportPage.data.lastFetchedID, 7);
    EXPECT_EQ(exportPage.meta.total, 6);
    EXPECT_FALSE(exportPage.meta.hasMore);
}

TEST(WavelogServer, WritesJSONAsPHPDoes) {
    Account account;
    FakeWavelogServer::Contact contact;
    contact.stationID = 7;
    contact.columns = {
        {"call", "DL1AB"},    {"band", "20m"},   {"mode", "FT8"}, {"qso_date", "2024-01-31 12:30:00"},
        {"freq", "14074000"}, {"tx_pwr", "100"}, {"cqz", "14"},   {"comment", "QSL via https://x/y ü"}};
    // The ids and the number forms below are fixed by the expected fragments: id and cqz as
    // integers, freq as text, an empty freq_rx as null, and tx_pwr as the float 100.0.
    const auto id = account.server.addContact(contact);
    const std::string body = account.get("/api/v2/qso/" + std::to_string(id)).body;
    for (const char* expected :
         {"\"id\":1,", "\"station_id\":7,", "\"freq\":\"14074000\"", "\"freq_rx\":null", "\"tx_pwr\":100.0",
          "\"cqz\":14", "QSL via https:\\/\\/x\\/y \\u00fc"}) {
        EXPECT_NE(body.find(expected), std::string::npos) << expected << " in " << body;
    }
    EXPECT_NE(body.find("\"meta\":{\"timestamp\":"), std::string::npos) << body;
    EXPECT_EQ(account.client().getQSO(id).comment, "QSL via https://x/y ü");
}

TEST(WavelogServer, ExportWritesOneFieldPerLineWithCharacterLengths) {
    Account account;
    FakeWavelogServer::Contact contact;
    contact.stationID = 7;
    contact.columns = {
        {"call", "OE3XYZ"},   {"band", "20m"},    {"mode", "FT8"}, {"qso_date", "2024-02-01 08:15:00"},
        {"freq", "14074123"}, {"name", "Müller"}, {"qth", ""}};
    account.server.addContact(contact);
    const auto page = account.client().exportADIF(1, 10, std::nullopt);
    // Exact text of the export: a fixed header, one field per line, the empty qth left out, and
    // the name's length counted in characters (6 for "Müller").
    EXPECT_EQ(page.data.adif, "Wavelog ADIF export\r\n<ADIF_VER:5>3.1.7\r\n<PROGRAMID:7>Wavelog\r\n"
                              "<PROGRAMVERSION:5>2.0.4\r\n<EOH>\r\n\r\n"
                              "<CALL:6>OE3XYZ\r\n<QSO_DATE:8>20240201\r\n<TIME_ON:6>081500\r\n<BAND:3>20m\r\n"
                              "<MODE:3>FT8\r\n<FREQ:9>14.074123\r\n<NAME:6>Müller\r\n<EOR>\r\n\r\n");
}

TEST(WavelogServer, ImportRules) {
    Account account;
    const WavelogClient client = account.client();
    // An empty ADIF body is refused outright, before any record is read.
    EXPECT_EQ(refusal([&] { client.importADIF(""); }),
              "Wavelog rejected the request (HTTP 400, validation_error): The adif field is required.");
    // Three records are parsed: the first lacks CALL and the third repeats the second; this gives
    // one import, one skip and a message for each of the two.
    const auto summary =
        client.importADIF("<QSO_DATE:8>20240131<TIME_ON:4>1230<BAND:3>20m<MODE:3>FT8<EOR>" +
                          adifRecord("DL1AB", "20240131", "1230") + adifRecord("DL1AB", "20240131", "1230"));
    EXPECT_EQ(summary.parsed, 3);
    EXPECT_EQ(summary.imported, 1);
    EXPECT_EQ(summary.skipped, 1);
    ASSERT_EQ(summary.messages.size(), 2u);
    EXPECT_NE(summary.messages[0].find("no CALL"), std::string::npos) << summary.messages[0];
    // Another minute, band or mode is another contact.
    const auto distinct = client.importADIF(adifRecord("DL1AB", "20240131", "1231") +
                                            adifRecord("DL1AB", "20240131", "1230", "<SUBMODE:3>FT4"));
    // The record one minute later is imported, while the one with only a SUBMODE added is skipped
    // as a duplicate.
    EXPECT_EQ(distinct.imported, 1);
    EXPECT_EQ(distinct.skipped, 1); // SUBMODE does not make it another mode
}

TEST(WavelogServer, SingleContactRules) {
    Account account;
    const auto id = account.server.addContact(7, "DL1AB", "20m", "FT8", "2024-01-31 12:30:00");
    const WavelogClient client = account.client();
    WavelogQSOUpdate dateOnly;
    dateOnly.qsoDate = "2024-02-01";
    // Changing only the date is refused; date and time have to be sent together.
    EXPECT_EQ(refusal([&] { client.updateQSO(id, dateOnly); }),
              "Wavelog rejected the request (HTTP 400, validation_error): qso_date and time_on must be "
              "changed together.");
    WavelogQSOUpdate both = dateOnly;
    both.timeOn = "081500";
    EXPECT_EQ(client.updateQSO(id, both).qsoDate, "2024-02-01 08:15:00");
    // Updating a contact that does not exist gives 404 with its id in the message.
    EXPECT_EQ(refusal([&] { client.updateQSO(id + 100, both); }),
              "Wavelog rejected the request (HTTP 404, not_found): QSO " + std::to_string(id + 100) +
                  " was not found.");

    // PUT and POST on a single contact's path give 405 method_not_allowed, even with a valid token
    // and JSON body.
    for (const char* method : {"PUT", "POST"}) {
        HttpRequest request;
        request.method = method;
        request.url = account.server.baseURL() + "/api/v2/qso/" + std::to_string(id);
        request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        request.body = "{}";
        const HttpResponse response = HttpTransport::shared()->send(request);
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(json::parse(response.body)["error"]["code"], "method_not_allowed");
    }
    // A path the API does not know gives 404.
    const HttpResponse unknown = account.get("/api/v2/logbook");
    EXPECT_EQ(unknown.status, 404);
}

TEST(WavelogServer, InjectedFaultsReachTheCallerAsReadableErrors) {
    Account account;
    const WavelogClient client = account.client();
    // A malformed body on a list throws the decoder's own DecodingError, while on getQSO the next
    // line shows it becoming a refusal with HTTP 200.
    account.server.injectMalformedJSON();
    EXPECT_THROW(client.listQSOs(1, 10, std::nullopt), json::DecodingError);
    account.server.injectMalformedJSON();
    EXPECT_EQ(refusal([&] { client.getQSO(1); }),
              "Wavelog rejected the request (HTTP 200, unknown): no message");
    // An injected error document passes its status, code and message into the refusal text.
    account.server.injectReply(503, R"({"error":{"code":"maintenance","message":"Back soon"}})");
    EXPECT_EQ(refusal([&] { client.listStations(); }),
              "Wavelog rejected the request (HTTP 503, maintenance): Back soon");
    account.server.injectDroppedConnection();
    EXPECT_TRUE(refusal([&] {
                    client.exportADIF(1, 10, std::nullopt);
                }).starts_with("Could not connect to the Wavelog server: the connection closed"));
    // Each fault is used once; the log holds every request with what was sent.
    EXPECT_NO_THROW(client.listStations());
    const auto log = account.server.requests();
    // The log keeps all five requests, including those that met an injected fault: list, get,
    // stations, export, stations.
    ASSERT_EQ(log.size(), 5u);
    // The export's query items are sent in this order: format, station_id, page, per_page.
    EXPECT_EQ(log[3].queryItems(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"format", "adif"}, {"station_id", "7"}, {"page", "1"}, {"per_page", "10"}}));
    ASSERT_NE(log[4].header("user-agent"), nullptr);
    EXPECT_EQ(*log[4].header("user-agent"), "Drelmo-xTolvan/0.3.1");
    // The stations request has no query at all, not even an empty "?".
    EXPECT_FALSE(log[4].hasQueryMark);
}

// Only Wavelog's own validation refusal of a record says the record will
// never be taken; any other refusal may pass.
TEST(WavelogServer, ARecordRefusalIsWavelogsValidationErrorDocumentOnly) {
    // Only a 422 carrying a validation_error document counts as a record refusal; the same
    // document with another status, or another body with 400, does not.
    Account account;
    const WavelogClient client = account.client();
    // Imports one record whose CALL contains '#', which the server refuses on its own, and returns
    // the client error if one is thrown.
    const auto refusalOfImport = [&]() -> std::optional<WavelogClientError> {
        try {
            client.importADIF("<CALL:5>K2A#C<QSO_DATE:8>20240301<TIME_ON:4>1200<BAND:3>20m<MODE:3>SSB<EOR>");
        } catch (const WavelogClientError& error) {
            return error;
        }
        return std::nullopt;
    };
    // The server's own refusal of the record.
    const auto invalid = refusalOfImport();
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->isRecordRefusal()) << invalid->what();

    const std::string validation = R"({"error":{"code":"validation_error","message":"band is required."}})";
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        bool recordRefusal;
    };
    for (const Case& c : std::vector<Case>{
             {422, validation, "application/json", true},
             {400, "<html><body>400 Bad Request</body></html>", "text/html", false},
             {400, R"({"message":"Bad Request"})", "application/json", false},
             {400, R"({"error":{"code":"bad_request","message":"Try later."}})", "application/json", false},
             {429, validation, "application/json", false},
             {408, validation, "application/json", false},
             {403, validation, "application/json", false},
             {500, validation, "application/json", false},
         }) {
        // Each injected reply answers only the next import.
        account.server.injectReply(c.status, c.body, c.contentType);
        const auto error = refusalOfImport();
        ASSERT_TRUE(error) << c.status << " " << c.body;
        EXPECT_EQ(error->isRecordRefusal(), c.recordRefusal) << c.status << " " << c.body;
    }
}

TEST(WavelogServer, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
    // An HTTPS server with its own certificate, which the shared transport does not trust.
    Account account(FakeWavelogServer::Options{.basePath = "", .https = true});
    const WavelogClient client = account.client();
    // The TLS handshake fails, and the server's empty request log shows that nothing reached it.
    EXPECT_TRUE(refusal([&] {
                    client.listStations();
                }).starts_with("Could not connect to the Wavelog server: the secure connection failed"));
    EXPECT_TRUE(account.server.requests().empty());
    // With the certificate trusted, the same server answers.
    CurlHttpTransport::Options trusting;
    // A transport given the server's certificate PEM trusts it, and the same server then answers.
    trusting.trustedCertificatesPEM = account.server.certificatePEM();
    const WavelogClient trusted(WavelogConfiguration(*Url::parse(account.server.baseURL()), token, 7),
                                std::make_shared<CurlHttpTransport>(trusting));
    EXPECT_EQ(trusted.listStations().size(), 1u);
}

TEST(WavelogServer, OneClientServesSeveralThreadsAtOnce) {
    Account account;
    const WavelogClient client = account.client();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Six threads each import 10 records with distinct calls through the one client, so 60
    // contacts must exist at the end.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                try {
                    // Each import must add exactly one contact, and the station list read right
                    // after it must still hold one station.
                    const auto summary = client.importADIF(
                        adifRecord("DL" + std::to_string(t) + "X" + std::to_string(i), "20240131", "1230"));
                    if (summary.imported != 1 || client.listStations().size() != 1) {
                        // The failure counter is atomic because every thread increments it.
                        ++failures;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(account.server.contacts(7).size(), 60u);
}

} // namespace
} // namespace tolvan
