/*
 * Builds, sends and decodes requests to a Wavelog server's HTTP API v2. Each public operation
 * gathers query items or a JSON body, makeRequest turns them into a checked URL under "/api/v2/"
 * with bearer-token headers, and send hands the request to the shared transport. The reply then
 * goes to one of three decoders: decodeEnvelope for replies wrapped in a data or error envelope,
 * decodeDirect and decodePage for bare page documents. A refusal becomes
 * WavelogClientError::rejected, with any copy of the token in its code and message replaced by
 * "[token]".
 */
#include "Wavelog/WavelogClient.hpp"

#include <chrono>

#include "Platform/Json.hpp"
#include "Wavelog/WavelogQSOPageReader.hpp"

namespace tolvan {

namespace {

// Raised by makeRequest for every resource but "station" while the configured station id is below
// 1.
const char* const stationRequiredText = "Select a Wavelog station profile before synchronizing contacts.";

// Any status from 200 to 299 inclusive counts as success.
bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// Query text as URLComponents writes it: everything but the unreserved
// characters and the sub-delimiters a query may hold is percent-encoded.
std::string percentEncoded(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and "-._~!$'()*,;:@/?" pass; "&", "=", "+", space and every non-ASCII
        // byte are encoded, so "a b&c" becomes "a%20b%26c" and a value can never split a query
        // item.
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("-._~!$'()*,;:@/?").find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            // High nibble first, in upper case: the UTF-8 bytes C3 A9 of "é" become "%C3%A9".
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// A server that echoes the token in its error text must not put it on screen.
std::optional<std::string> maskingToken(std::optional<std::string> text, const std::string& token) {
    // The text is returned unchanged when absent or when the token is no longer than the prefix;
    // an empty token would match at every position and keep the loop below inserting forever.
    if (!text || token.size() <= WavelogConfiguration::tokenPrefix.size()) {
        return text;
    }
    std::string::size_type at = 0;
    while ((at = text->find(token, at)) != std::string::npos) {
        text->replace(at, token.size(), "[token]");
        // Skips the 7 characters of "[token]", so "xabcabc" with token "abc" becomes
        // "x[token][token]".
        at += 7;
    }
    return text;
}

} // namespace

// The transport is shared; by default it is HttpTransport::shared().
WavelogClient::WavelogClient(WavelogConfiguration configuration, std::shared_ptr<const HttpTransport> session)
    : configuration_(std::move(configuration)), session_(std::move(session)) {}

HttpRequest WavelogClient::makeRequest(std::string_view method, std::string_view resource,
                                       std::optional<std::int64_t> resourceID, const QueryItems& queryItems,
                                       std::optional<std::string> body) const {
    // The station check runs before any URL work, so a missing station reports that first even
    // when the URL is also bad.
    if (resource != "station" && configuration_.stationID() < 1) {
        throw WavelogClientError::invalidConfiguration(stationRequiredText);
    }
    std::string_view base = configuration_.baseURL().text();
    while (!base.empty() && base.front() == '/') {
        base.remove_prefix(1);
    }
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    std::string text(base);
    text += "/api/v2/";
    text += resource;
    if (resourceID) {
        text += '/';
        text += std::to_string(*resourceID);
    }
    // The check runs on the path alone; query items are added after it, so their own "?" never
    // trips it.
    const auto parsed = Url::parse(text);
    // A query or fragment in the base would swallow the API path.
    if (!parsed || !parsed->scheme() || !parsed->host() || parsed->host()->empty() ||
        text.find_first_of("?#") != std::string::npos) {
        throw WavelogClientError::invalidURL();
    }
    std::string url = std::move(text);
    for (std::size_t i = 0; i < queryItems.size(); ++i) {
        // The first item starts the query with "?", each later one with "&".
        url += i == 0 ? "?" : "&";
        url += percentEncoded(queryItems[i].first) + "=" + percentEncoded(queryItems[i].second);
    }

    HttpRequest request;
    request.method = std::string(method);
    request.url = std::move(url);
    // Every request gets the same 15-second timeout.
    request.timeout = std::chrono::seconds(15);
    request.headers = {
        {"Authorization", "Bearer " + configuration_.token()},
        {"Accept", "application/json"},
        {"Cache-Control", "no-cache"},
        {"User-Agent", std::string(userAgent)},
    };
    // Content-Type is sent only when a body is.
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.body = std::move(body);
    return request;
}

HttpResponse WavelogClient::send(const HttpRequest& request) const {
    return session_->send(request);
}

// The body of a 2xx reply is decoded as T itself, not an envelope, so decode errors reach the
// caller; throwRefusal never returns, so no return is needed after it.
template <typename T> T WavelogClient::decodeDirect(const HttpResponse& response) const {
    if (!response.status) {
        throw WavelogClientError::invalidResponse();
    }
    if (isSuccess(*response.status)) {
        return T::fromJSON(json::parse(response.body));
    }
    throwRefusal(response);
}

void WavelogClient::decodePage(HttpResponse& response, WavelogQSOPage& into) const {
    if (!response.status) {
        throw WavelogClientError::invalidResponse();
    }
    // throwRefusal dereferences the status, which the check above guarantees.
    if (!isSuccess(*response.status)) {
        throwRefusal(response);
    }
    // Whole logbooks pass through here: read the plain case without a document.
    if (!WavelogQSOPageReader::readInPlace(response.body, into)) {
        into = WavelogQSOPage::fromJSON(json::parse(response.body));
    }
}

void WavelogClient::throwRefusal(const HttpResponse& response) const {
    // rejection pulls code and message from an error envelope, and the refusal is rebuilt with
    // both masked.
    const WavelogClientError refusal = rejection(response.body, *response.status);
    throw WavelogClientError::rejected(refusal.status(), maskingToken(refusal.code(), configuration_.token()),
                                       maskingToken(refusal.message(), configuration_.token()));
}

template <typename T> T WavelogClient::decodeEnvelope(const HttpResponse& response) const {
    if (!response.status) {
        throw WavelogClientError::invalidResponse();
    }
    std::optional<WavelogEnvelope<T>> envelope;
    try {
        // A body that throws json::DecodingError leaves `envelope` empty, and the reply counts as
        // a refusal below.
        envelope = WavelogEnvelope<T>::fromJSON(json::parse(response.body));
    } catch (const json::DecodingError&) {
        // Not an envelope of T: a refusal without code and message.
    }
    // Success needs a 2xx status and a data member; a 2xx envelope without data is thrown as a
    // refusal carrying that 2xx status.
    if (isSuccess(*response.status) && envelope && envelope->data) {
        return std::move(*envelope->data);
    }
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (envelope && envelope->error) {
        code = envelope->error->code;
        message = envelope->error->message;
    }
    throw WavelogClientError::rejected(*response.status,
                                       maskingToken(std::move(code), configuration_.token()),
                                       maskingToken(std::move(message), configuration_.token()));
}

WavelogClientError WavelogClient::rejection(std::string_view data, int status) {
    try {
        // The body is decoded as an envelope of WavelogQSO; if that throws json::DecodingError, or
        // there is no error member, the refusal carries the status alone.
        const auto envelope = WavelogEnvelope<WavelogQSO>::fromJSON(json::parse(data));
        if (envelope.error) {
            return WavelogClientError::rejected(status, envelope.error->code, envelope.error->message);
        }
    } catch (const json::DecodingError&) {
        // Not an error envelope: the status alone.
    }
    return WavelogClientError::rejected(status, std::nullopt, std::nullopt);
}

WavelogQSOPage WavelogClient::listQSOs(std::int64_t page, std::int64_t perPage,
                                       std::optional<std::int64_t> sinceID) const {
    WavelogQSOPage result;
    listQSOsInto(page, perPage, sinceID, result);
    return result;
}

void WavelogClient::listQSOsInto(std::int64_t page, std::int64_t perPage, std::optional<std::int64_t> sinceID,
                                 WavelogQSOPage& into, std::string* replyRoom) const {
    QueryItems items{{"station_id", std::to_string(configuration_.stationID())},
                     {"page", std::to_string(page)},
                     {"per_page", std::to_string(perPage)}};
    // since_id is added only when given; the first three items are always sent.
    if (sinceID) {
        items.emplace_back("since_id", std::to_string(*sinceID));
    }
    HttpRequest request = makeRequest("GET", "qso", std::nullopt, items, std::nullopt);
    // The reply text room goes to the transport, and afterwards the body is moved back into it so
    // the next page can reuse its capacity.
    request.replyRoom = replyRoom;
    HttpResponse response = send(request);
    decodePage(response, into);
    if (replyRoom != nullptr) {
        *replyRoom = std::move(response.body);
    }
}

WavelogQSO WavelogClient::getQSO(std::int64_t id) const {
    // The id becomes a path segment: "/api/v2/qso/42".
    return decodeEnvelope<WavelogQSO>(send(makeRequest("GET", "qso", id, {}, std::nullopt)));
}

std::vector<WavelogStation> WavelogClient::listStations() const {
    // "station" is the one resource makeRequest allows without a station id, so profiles can be
    // listed before one is chosen.
    return decodeEnvelope<std::vector<WavelogStation>>(
        send(makeRequest("GET", "station", std::nullopt, {}, std::nullopt)));
}

WavelogADIFPage WavelogClient::exportADIF(std::int64_t page, std::int64_t perPage,
                                          std::optional<std::int64_t> sinceID) const {
    QueryItems items{{"format", "adif"},
                     {"station_id", std::to_string(configuration_.stationID())},
                     {"page", std::to_string(page)},
                     {"per_page", std::to_string(perPage)}};
    if (sinceID) {
        items.emplace_back("since_id", std::to_string(*sinceID));
    }
    // Export pages come back bare, so decodeDirect is used instead of decodeEnvelope.
    return decodeDirect<WavelogADIFPage>(send(makeRequest("GET", "qso", std::nullopt, items, std::nullopt)));
}

WavelogQSO WavelogClient::createQSO(const WavelogQSOCreate& qso) const {
    // The configured station id goes in the body alongside the contact.
    const std::string body = json::writeCompact(WavelogCreateBody{configuration_.stationID(), qso}.toJSON());
    return decodeEnvelope<WavelogQSO>(send(makeRequest("POST", "qso", std::nullopt, {}, body)));
}

WavelogImportSummary WavelogClient::importADIF(std::string_view adif) const {
    WavelogADIFImportBody fields;
    fields.stationProfileID = configuration_.stationID();
    fields.adif = std::string(adif);
    const std::string body = json::writeCompact(fields.toJSON());
    return decodeEnvelope<WavelogImportSummary>(send(makeRequest("POST", "qso", std::nullopt, {}, body)));
}

WavelogADIFValidation WavelogClient::validateADIF(std::string_view adif) const {
    WavelogADIFImportBody fields;
    fields.stationProfileID = configuration_.stationID();
    fields.adif = std::string(adif);
    // Same body as importADIF but flagged as a dry run.
    fields.dryrun = true;
    const std::string body = json::writeCompact(fields.toJSON());
    return decodeEnvelope<WavelogADIFValidation>(send(makeRequest("POST", "qso", std::nullopt, {}, body)));
}

WavelogQSO WavelogClient::updateQSO(std::int64_t id, const WavelogQSOUpdate& fields) const {
    // The contact id goes in the path; the body holds only the fields to change.
    const std::string body = json::writeCompact(fields.toJSON());
    return decodeEnvelope<WavelogQSO>(send(makeRequest("PATCH", "qso", id, {}, body)));
}

void WavelogClient::deleteQSO(std::int64_t id) const {
    const HttpResponse response = send(makeRequest("DELETE", "qso", id, {}, std::nullopt));
    if (!response.status) {
        throw WavelogClientError::invalidResponse();
    }
    // Any status but 204, 200 included, is a refusal with the status alone; the body is not read.
    if (*response.status != 204) {
        throw WavelogClientError::rejected(*response.status, std::nullopt, std::nullopt);
    }
}

} // namespace tolvan
