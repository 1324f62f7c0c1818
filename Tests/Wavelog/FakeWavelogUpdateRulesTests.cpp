// The fake Wavelog server applies Wavelog's rules for a contact update, so
// that later suites meet the refusals and stored forms users meet.

#include <gtest/gtest.h>

#include "Support/FakeWavelogServer.hpp"
#include "Wavelog/WavelogClient.hpp"

namespace tolvan {
namespace {

using testing::FakeWavelogServer;

// Each instance builds its own server, holding one user with a token, one station, and one contact
// with known power and grid. Refusals and stored forms can then be compared with those starting
// values.
struct UpdateAccount {
    UpdateAccount() {
        const std::int64_t user = server.addUser();
        server.addToken("wl2_test_rules", user);
        FakeWavelogServer::Station home;
        home.userID = user;
        home.name = "Home";
        home.callsign = "DL1ABC";
        station = server.addStation(home);
        id = server.addContact(station, "K1ABC", "20m", "SSB", "2024-03-05 14:30:00", "14250000");
        server.setColumn(id, "tx_pwr", "50");
        server.setColumn(id, "gridsquare", "FN42");
    }
    WavelogClient client() const {
        // The client uses the same token and station as the raw requests.
        return WavelogClient(WavelogConfiguration(*Url::parse(server.baseURL()), "wl2_test_rules", station));
    }
    // The body sent raw, so that the server sees exactly this JSON.
    int patch(const std::string& body) const {
        HttpRequest request;
        request.method = "PATCH";
        request.url = server.baseURL() + "/api/v2/qso/" + std::to_string(id);
        request.headers = {{"Authorization", "Bearer wl2_test_rules"}, {"Content-Type", "application/json"}};
        request.body = body;
        // A response without an HTTP status yields 0, so such a request fails the 400 and 200
        // checks instead of throwing.
        return HttpTransport::shared()->send(request).status.value_or(0);
    }
    std::string column(const std::string& key) const {
        const auto contact = server.contact(id);
        const std::string* value = contact ? contact->column(key) : nullptr;
        // "<null>" marks an absent column or a missing contact, kept apart from a stored empty
        // string.
        return value ? *value : "<null>";
    }

    FakeWavelogServer server;
    std::int64_t station = 0;
    std::int64_t id = 0;
};

TEST(FakeWavelogUpdateRules, RefusedUpdatesChangeNothing) {
    UpdateAccount account;
    // The last body pairs a valid name with an invalid power, so the whole update must be refused
    // and not just the bad field.
    for (const char* body : {R"({"tx_pwr": ""})", R"({"tx_pwr": "100W"})", R"({"tx_pwr": true})",
                             R"({"submode": "FT4"})", R"({"gridsquare": "FN42A"})",
                             R"({"gridsquare": "FN42AB1"})", R"({"prop_mode": "SKY"})",
                             R"({"qso_date": "2024-03-06"})", R"({"name": "Al", "tx_pwr": ""})"}) {
        EXPECT_EQ(account.patch(body), 400) << body;
    }
    // After all the refusals, the starting values are still there and name was never written.
    EXPECT_EQ(account.column("tx_pwr"), "50");
    EXPECT_EQ(account.column("gridsquare"), "FN42");
    EXPECT_EQ(account.column("name"), "<null>");
}

TEST(FakeWavelogUpdateRules, AcceptedUpdatesAreStoredInWavelogsForms) {
    struct Case {
        const char* body;
        const char* key;
        const char* stored;
    };
    // Examples of stored forms: power is rounded to three decimals (12.34567 becomes 12.346), FT4
    // becomes mode MFSK with submode FT4, and most text fields are trimmed and uppercased. Name is
    // kept exactly as sent, and date and time_on merge into one stored timestamp.
    for (const Case& c : std::initializer_list<Case>{
             {R"({"tx_pwr": null})", "tx_pwr", "<null>"},
             {R"({"tx_pwr": 12.34567})", "tx_pwr", "12.346"},
             {R"({"tx_pwr": "100"})", "tx_pwr", "100"},
             {R"({"tx_pwr": " 7.5 "})", "tx_pwr", "7.5"},
             {R"({"mode": "FT4"})", "mode", "MFSK"},
             {R"({"mode": "FT4"})", "submode", "FT4"},
             {R"({"mode": "cw"})", "mode", "CW"},
             {R"({"mode": "CW"})", "submode", "<null>"},
             {R"({"gridsquare": " jo62 qm "})", "gridsquare", "JO62 QM"},
             {R"({"gridsquare": ""})", "gridsquare", ""},
             {R"({"call": " dl2xyz "})", "call", "DL2XYZ"},
             {R"({"sat_name": "ao-91"})", "sat_name", "AO-91"},
             {R"({"wwff_ref": "dlff-0001 "})", "wwff_ref", "DLFF-0001"},
             {R"({"prop_mode": "es"})", "prop_mode", "ES"},
             {R"({"name": " al "})", "name", " al "},
             {R"({"qso_date": "2024-03-06", "time_on": "0815"})", "qso_date", "2024-03-06 08:15:00"},
         }) {
        // A fresh account for each case, so every update starts from the same stored values.
        UpdateAccount account;
        EXPECT_EQ(account.patch(c.body), 200) << c.body;
        EXPECT_EQ(account.column(c.key), c.stored) << c.body;
    }
}

TEST(FakeWavelogUpdateRules, TheClientsEmptiedPowerClearsTheField) {
    UpdateAccount account;
    WavelogQSOUpdate update;
    update.power = "";
    update.comment = "";
    // Through the client, an emptied power comes back absent, while an emptied comment comes back
    // as an empty string.
    const WavelogQSO stored = account.client().updateQSO(account.id, update);
    EXPECT_EQ(stored.power, std::nullopt);
    EXPECT_EQ(stored.comment, "");
}

} // namespace
} // namespace tolvan
