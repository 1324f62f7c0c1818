// Decoding speed of the Wavelog contact list: the reconciliation run reads
// every Wavelog contact through this path.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "../Tests/Support/FakeWavelogFormat.hpp"
#include "Platform/HttpTransport.hpp"
#include "Wavelog/WavelogClient.hpp"

namespace {

using namespace tolvan;
using testing::wavelog_wire::OJson;

// A listQSOs page of `count` contacts as the fake Wavelog server writes it.
std::string qsoPage(int count) {
    static const char* const bands[] = {"160m", "80m", "40m", "20m", "15m", "10m"};
    static const char* const modes[] = {"FT8", "CW", "SSB", "RTTY"};
    OJson data = OJson::array();
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        std::map<std::string, std::string> columns{
            {"call",
             "DL" + std::to_string(i % 10) + "A" + std::string(1, static_cast<char>('A' + i % 26)) + "B"},
            {"band", bands[i % 6]},
            {"mode", modes[i % 4]},
            {"freq", std::to_string(14074000 + i)},
            {"qso_date", "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
                             " 12:" + std::to_string(10 + i % 50) + ":00"},
            {"time_off", "2024-01-01 12:30:00"},
            {"rst_sent", "-10"},
            {"rst_rcvd", "599"},
            {"gridsquare", "JO62QM"},
            {"name", i % 7 == 0 ? "Jürgen Müller" : "Operator " + n},
            {"comment", "QSL via https://example.test/qsl/" + n},
            {"qth", "Berlin"},
            {"tx_pwr", i % 3 == 0 ? "100" : "5.5"},
            {"cqz", "14"},
            {"ituz", "28"},
            {"country", "Federal Republic of Germany"},
            {"dxcc", "230"},
            {"cont", "EU"},
            {"station_callsign", "DL1ABC"},
            {"my_gridsquare", "JO62QM"},
            {"qsl_sent", "N"},
            {"qsl_rcvd", "N"},
            {"lotw_qsl_sent", "Y"},
            {"lotw_qslsdate", "2024-01-02"},
            {"eqsl_qsl_sent", "Y"},
            {"clublog_qso_upload_status", "Y"},
            {"qrzcom_qso_upload_status", "N"},
            {"operator", "DL1ABC"},
            {"my_city", "Berlin"},
            {"my_country", "Federal Republic of Germany"},
            {"my_dxcc", "230"},
            {"my_cq_zone", "14"},
            {"my_itu_zone", "28"},
        };
        if (i % 4 == 2) {
            columns["submode"] = "USB";
        }
        data.push_back(testing::wavelog_wire::contactJSON(i + 1, 7, columns));
    }
    OJson meta = OJson::object();
    meta["timestamp"] = "2024-02-01T00:00:00Z";
    meta["resource"] = "qso";
    meta["method"] = "GET";
    meta["page"] = 1;
    meta["per_page"] = 5000;
    meta["count"] = count;
    meta["total"] = count;
    meta["total_pages"] = 1;
    meta["has_more"] = false;
    OJson body = OJson::object();
    body["data"] = std::move(data);
    body["meta"] = std::move(meta);
    return testing::wavelog_wire::phpJSON(body);
}

class CannedTransport final : public HttpTransport {
public:
    explicit CannedTransport(std::string body) : body_(std::move(body)) {}
    // Into the request's room when it has one, with the room a received
    // reply has after its body, as the HTTP transport gives it.
    HttpResponse send(const HttpRequest& request) const override {
        HttpResponse response{200, {}, {}};
        if (request.replyRoom != nullptr)
            response.body = std::move(*request.replyRoom);
        response.body.reserve(body_.size() + HttpResponse::roomAfterBody);
        response.body.assign(body_);
        return response;
    }

private:
    std::string body_;
};

// kept:0, each page into fresh memory (its reply, its contacts); kept:1, page
// after page into one page and one reply buffer, as a reconciliation run
// reads a station. A page's fresh memory can cost more than reading it.
void BM_DecodeQSOPage(benchmark::State& state) {
    const std::string body = qsoPage(5000);
    const WavelogClient client(
        WavelogConfiguration(*Url::parse("https://log.example.test"), "wl2_bench_token", 7),
        std::make_shared<CannedTransport>(body));
    const bool kept = state.range(0) != 0;
    WavelogQSOPage page;
    std::string replyRoom;
    for (auto _ : state) {
        if (kept) {
            client.listQSOsInto(1, 5000, std::nullopt, page, &replyRoom);
        } else {
            page = client.listQSOs(1, 5000, std::nullopt);
        }
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
    state.counters["page_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeQSOPage)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
