// Feeds arbitrary reply bodies, under a status picked by the first byte, to
// every operation of the Wavelog client, and checks the fast contact-page
// reader (simdjson) against the general decoder (nlohmann). A refusal or a decoding error is the
// only acceptable outcome of a bad reply; anything else escapes and fails.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/HttpTransport.hpp"
#include "Platform/Json.hpp"
#include "Wavelog/WavelogClient.hpp"
#include "Wavelog/WavelogQSOPageReader.hpp"

namespace {

class CannedTransport final : public tolvan::HttpTransport {
public:
    explicit CannedTransport(tolvan::HttpResponse reply) : reply_(std::move(reply)) {}
    tolvan::HttpResponse send(const tolvan::HttpRequest&) const override { return reply_; }

private:
    tolvan::HttpResponse reply_;
};

template <typename Call> void expectOnlyWavelogErrors(Call&& call) {
    try {
        call();
    } catch (const tolvan::WavelogClientError&) {
    } catch (const tolvan::json::DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int statuses[] = {200, 201, 204, 299, 300, 400, 401, 403, 404, 500};
    tolvan::HttpResponse reply;
    if (data[0] != 0xFF) {
        reply.status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    }
    reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    // The fast page reader may give up, but a page it reads must be the one
    // the general decoder reads (which must then not fail).
    const auto fast = tolvan::WavelogQSOPageReader::read(reply.body);
    if (fast) {
        if (!(tolvan::WavelogQSOPage::fromJSON(tolvan::json::parse(reply.body)) == *fast)) {
            __builtin_trap();
        }
    }
    // Read where it lies, it is the same page, and the text stays as it was.
    std::string inPlace = reply.body;
    tolvan::WavelogQSOPage into;
    if (tolvan::WavelogQSOPageReader::readInPlace(inPlace, into) != fast.has_value() || (fast && !(into == *fast)) ||
        inPlace != reply.body) {
        __builtin_trap();
    }

    static const auto url = tolvan::Url::parse("https://log.example.test/index.php");
    const tolvan::WavelogClient client(tolvan::WavelogConfiguration(*url, "wl2_fuzz_token", 7),
                                       std::make_shared<CannedTransport>(reply));
    expectOnlyWavelogErrors([&] { client.listQSOs(1, 50, std::nullopt); });
    expectOnlyWavelogErrors([&] { client.exportADIF(1, 50, 10); });
    expectOnlyWavelogErrors([&] { client.getQSO(17); });
    expectOnlyWavelogErrors([&] { client.listStations(); });
    expectOnlyWavelogErrors(
        [&] { client.createQSO(tolvan::WavelogQSOCreate("DL1AB", "20m", "FT8", "2024-01-31", "1230")); });
    expectOnlyWavelogErrors([&] { client.importADIF("<CALL:5>DL1AB<EOR>"); });
    expectOnlyWavelogErrors([&] { client.validateADIF("<CALL:5>DL1AB<EOR>"); });
    expectOnlyWavelogErrors([&] { client.updateQSO(17, tolvan::WavelogQSOUpdate{}); });
    expectOnlyWavelogErrors([&] { client.deleteQSO(17); });
    return 0;
}
