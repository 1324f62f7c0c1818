#include "Platform/CurlHttpTransport.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Cancellation.hpp"
#include "Platform/Clock.hpp"

namespace tolvan {

namespace {

const char* const serverPrefix = "Could not connect to the Wavelog server: ";

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct UrlPartDeleter {
    void operator()(char* part) const { curl_free(part); }
};

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

std::string lowercasedASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Scheme, host and port of a URL (port filled in from the scheme when
// absent), or nullopt when it does not parse.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) {
            return std::nullopt;
        }
        std::unique_ptr<char, UrlPartDeleter> owned(raw);
        return std::string(raw);
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return Origin{lowercasedASCII(*scheme), lowercasedASCII(*host), *port};
}

struct Exchange {
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    HttpResponse response;
    // Idle tracking: the time-out counts from the last moment bytes moved.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool idleTimedOut = false;
    // The thread's stop token: the request ends as soon as it is requested.
    std::stop_token stop;
};

// The sockets of one request, so that a stop can shut them down from the
// stopping thread: the transfer then wakes at once instead of at curl's next
// progress call. Sockets leave the set under the lock before they close, so
// a shutdown never reaches a number the system has handed out again.
struct Sockets {
    std::mutex mutex;
    std::set<curl_socket_t> open;
    bool stopped = false;

    void shutdownAll() {
        std::lock_guard guard(mutex);
        stopped = true;
        for (const curl_socket_t socket : open)
            ::shutdown(socket, SHUT_RDWR);
    }
};

curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address) {
    auto* sockets = static_cast<Sockets*>(context);
    std::lock_guard guard(sockets->mutex);
    if (sockets->stopped)
        return CURL_SOCKET_BAD;
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD)
        sockets->open.insert(socket);
    return socket;
}

int closeSocket(void* context, curl_socket_t socket) {
    auto* sockets = static_cast<Sockets*>(context);
    std::lock_guard guard(sockets->mutex);
    sockets->open.erase(socket);
    return ::close(socket);
}

// An easy handle kept between requests so that its connection cache serves
// the next request to the same server. The connections it keeps close
// through its socket registry, so the registry outlives the handle.
struct KeptHandle {
    Sockets sockets;
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    // The server its connection goes to, once it has served a request.
    std::optional<Origin> served;
};

// curl calls this at least once a second, also while nothing arrives.
int watchIdle(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(context);
    if (exchange->stop.stop_requested())
        return 1;
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != exchange->lastDown || uploaded != exchange->lastUp) {
        exchange->lastDown = downloaded;
        exchange->lastUp = uploaded;
        exchange->lastActivity = now;
        return 0;
    }
    if (now - exchange->lastActivity >= exchange->idleLimit) {
        exchange->idleTimedOut = true;
        return 1;
    }
    return 0;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    if (length > exchange->maxBytes - std::min(exchange->maxBytes, exchange->response.body.size())) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->response.body.append(data, length);
    return length;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim 1xx): keep only the last one's fields.
        exchange->response.headers.clear();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == line.npos) {
        return length;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    std::string name(line.substr(0, colon));
    if (lowercasedASCII(name) == "content-length") {
        // A size hint only; never reserve beyond the limit.
        try {
            const auto declared = std::stoull(std::string(value));
            if (declared <= exchange->maxBytes) {
                exchange->response.body.reserve(static_cast<std::size_t>(declared) + HttpResponse::roomAfterBody);
            }
        } catch (const std::exception&) {
        }
    }
    exchange->response.headers.emplace_back(std::move(name), std::string(value));
    return length;
}

[[noreturn]] void throwFailure(CURLcode code, const char* errorBuffer, const HttpRequest& request,
                               const Exchange& exchange, std::size_t maxBytes) {
    using Kind = HttpTransportError::Kind;
    const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    if (exchange.idleTimedOut) {
        code = CURLE_OPERATION_TIMEDOUT;
    }
    if (exchange.tooLarge) {
        throw HttpTransportError(Kind::responseTooLarge, "The Wavelog server's reply is larger than " +
                                                             std::to_string(maxBytes / (1024 * 1024)) +
                                                             " MB and was not read.");
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
        const auto seconds = std::max<long long>(1, (request.timeout.count() + 999) / 1000);
        throw HttpTransportError(Kind::timedOut, std::string(serverPrefix) + "no data arrived for " +
                                                     std::to_string(seconds) + " seconds.");
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
        throw HttpTransportError(Kind::tlsFailure, std::string(serverPrefix) +
                                                       "the secure connection failed (" + detail + ").");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        throw HttpTransportError(Kind::connectionLost,
                                 std::string(serverPrefix) +
                                     "the connection closed before the reply was complete (" + detail + ").");
    case CURLE_URL_MALFORMAT:
        throw HttpTransportError(Kind::invalidRequest, std::string(serverPrefix) + detail);
    default:
        throw HttpTransportError(Kind::connectionFailed, std::string(serverPrefix) + detail);
    }
}

struct Hop {
    HttpResponse response;
    // Where a 3xx reply points, resolved against the request's URL.
    std::optional<std::string> redirectURL;
};

} // namespace

// Handles that finished a request whole, each used by one request at a time.
struct CurlHttpTransport::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<KeptHandle>> idle;

    // A kept handle of that server, else a fresh one. A kept handle of
    // another server is closed with its connection rather than left to
    // curl, which may keep either connection when both were used within
    // the same millisecond.
    std::unique_ptr<KeptHandle> take(const Origin& origin) {
        std::unique_ptr<KeptHandle> other;
        {
            std::lock_guard guard(mutex);
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if ((*it)->served == origin) {
                    auto kept = std::move(*it);
                    idle.erase(std::next(it).base());
                    return kept;
                }
            }
            if (!idle.empty()) {
                other = std::move(idle.back());
                idle.pop_back();
            }
        }
        other.reset(); // outside the lock: closing may wait on the socket
        return fresh();
    }

    static std::unique_ptr<KeptHandle> fresh() {
        auto fresh = std::make_unique<KeptHandle>();
        if (!fresh->easy) {
            throw HttpTransportError(HttpTransportError::Kind::connectionFailed,
                                     std::string(serverPrefix) + "the HTTP library could not start a request.");
        }
        return fresh;
    }

    void give(std::unique_ptr<KeptHandle> kept) {
        // Drops every pointer into the finished request's memory.
        curl_easy_reset(kept->easy.get());
        // Each idle connection holds one of the server's workers until it
        // times out, so only a couple are kept.
        std::lock_guard guard(mutex);
        if (idle.size() < 2)
            idle.push_back(std::move(kept));
    }
};

namespace {

// One hop, no redirect followed.
Hop perform(const HttpRequest& request, const CurlHttpTransport::Options& options,
            CurlHttpTransport::Pool& pool) {
    const auto origin = originOf(request.url);
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
        throw HttpTransportError(HttpTransportError::Kind::invalidRequest,
                                 std::string(serverPrefix) + "the address is not an HTTP or HTTPS URL.");
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    if (request.replyRoom != nullptr) {
        exchange.response.body = std::move(*request.replyRoom);
        exchange.response.body.clear();
    }
    exchange.maxBytes = options.maxResponseBytes;
    exchange.stop = cancellation::current();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto appendHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            throw std::bad_alloc();
        }
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
            name.find(':') != std::string::npos) {
            // Never put an unchecked value on the wire, and never echo it.
            throw HttpTransportError(HttpTransportError::Kind::invalidRequest,
                                     std::string(serverPrefix) + "the header \"" +
                                         (hasLineBreakOrNul(name) ? std::string("?") : name) +
                                         "\" is not a valid header line and was not sent.");
        }
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        appendHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl's own additions that the caller did not ask for.
    appendHeader("Expect:");
    if (request.body && request.header("Content-Type") == nullptr) {
        appendHeader("Content-Type:");
    }

    if (request.method != "GET" && request.method != "HEAD" &&
        (request.method.empty() || hasLineBreakOrNul(request.method) ||
         request.method.find(' ') != std::string::npos)) {
        throw HttpTransportError(HttpTransportError::Kind::invalidRequest,
                                 std::string(serverPrefix) + "the request method is not valid.");
    }
    curl_blob trusted{};

    // Only reads reuse a connection: curl sends a request again when a kept
    // connection turns out closed before any reply, harmless for a read, a
    // second write otherwise. A write's handle and connection end with it.
    const bool read = request.method == "GET" || request.method == "HEAD";
    // Taken last so that it goes first: on any failure the handle and its
    // connection are closed, never kept half-used or cut by a stop.
    std::unique_ptr<KeptHandle> kept = read ? pool.take(*origin) : CurlHttpTransport::Pool::fresh();
    kept->served = *origin;
    CURL* handle = kept->easy.get();
    Sockets& sockets = kept->sockets;
    exchange.idleLimit = request.timeout;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (origin->scheme == "http") {
        // A proxy would read the bearer token in clear text and could answer
        // in Wavelog's name; HTTPS may use the environment's proxy.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // One connection a handle: one to the server last asked, none idle beside it.
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A page of contacts is megabytes: received in pieces of 256 KB, not
    // curl's 16 KB, it takes a sixteenth of the reads and callbacks.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchIdle);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (!options.trustedCertificatesPEM.empty()) {
        trusted.data = const_cast<char*>(options.trustedCertificatesPEM.data());
        trusted.len = options.trustedCertificatesPEM.size();
        trusted.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &trusted);
    }

    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }

    if (exchange.stop.stop_requested())
        throw CancellationError();
    CURLcode code = CURLE_OK;
    {
        std::stop_callback onStop(exchange.stop, [&sockets] { sockets.shutdownAll(); });
        code = curl_easy_perform(handle);
    }
    // Whatever a stop cut short is a cancellation, not a failure of the server.
    if (code != CURLE_OK && exchange.stop.stop_requested())
        throw CancellationError();
    // A stop that came as the reply ended may have cut the connection.
    const bool keep = read && code == CURLE_OK && !exchange.stop.stop_requested();
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) {
        // The scheme was checked before: the peer answered, but not in HTTP.
        return Hop{HttpResponse{std::nullopt, {}, {}}, std::nullopt};
    }
    if (code != CURLE_OK) {
        throwFailure(code, errorBuffer, request, exchange, options.maxResponseBytes);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
        exchange.response.status = static_cast<int>(status);
    }
    Hop hop{std::move(exchange.response), std::nullopt};
    if (status >= 300 && status < 400) {
        char* location = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            hop.redirectURL = location;
        }
    }
    if (keep)
        pool.give(std::move(kept));
    return hop;
}

} // namespace

CurlHttpTransport::CurlHttpTransport() : CurlHttpTransport(Options{}) {}

CurlHttpTransport::CurlHttpTransport(Options options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    initializeCurlOnce();
}

CurlHttpTransport::~CurlHttpTransport() = default;

HttpResponse CurlHttpTransport::send(const HttpRequest& request) const {
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        auto [response, redirectURL] = perform(current, options_, *pool_);
        // A write is sent once: a redirected POST, PATCH or DELETE is handed
        // back for the caller to refuse, never repeated nor turned into a GET.
        if (!redirectURL || current.method != "GET") {
            return std::move(response);
        }
        std::string target = std::move(*redirectURL);
        const auto from = originOf(current.url);
        const auto to = originOf(target);
        // Another scheme, host or port would receive the token: hand the
        // redirect reply back instead of following it.
        if (hop >= options_.maxRedirects || !from || !to || *from != *to) {
            return std::move(response);
        }
        const int status = response.status.value_or(0);
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
            return std::move(response);
        }
        current.url = std::move(target);
    }
}

} // namespace tolvan
