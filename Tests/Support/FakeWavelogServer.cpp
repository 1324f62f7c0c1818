#include "FakeWavelogServer.hpp"
#include "FakeWavelogContacts.hpp"
#include "FakeWavelogFormat.hpp"
#include "FakeWavelogUpdateRules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvan::testing {

namespace {

using namespace wavelog_wire;

// A self-signed certificate for 127.0.0.1 with its key.
struct Certificate {
    // Owned by the caller on return; start hands both to the SSL server and then frees its own
    // references.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // PEM text of the certificate, kept so a test client can trust exactly this certificate.
    std::string pem;
};

Certificate makeCertificate() {
    Certificate made;
    // An EC key on the P-256 curve; signing below uses SHA-256 with it.
    made.key = EVP_EC_gen("P-256");
    made.cert = X509_new();
    if (made.key == nullptr || made.cert == nullptr) {
        throw std::runtime_error("could not make a test certificate");
    }
    // Version fields are zero-based, so 2 makes an X.509 v3 certificate, which the extensions
    // added below require.
    X509_set_version(made.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.cert), static_cast<long>(std::time(nullptr) & 0x7fffffff));
    // Valid from one hour before now until one day after now.
    X509_gmtime_adj(X509_getm_notBefore(made.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made.cert), 86400);
    X509_set_pubkey(made.cert, made.key);
    X509_NAME* name = X509_get_subject_name(made.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(made.cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject certificate are the same one, so the extensions resolve against this
    // certificate.
    X509V3_set_ctx(&context, made.cert, made.cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(made.cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(made.cert, made.key, EVP_sha256());
    // The PEM text is written to a memory BIO and copied out, since the BIO's buffer is gone after
    // BIO_free.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, made.cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    made.pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return made;
}

// The server library's stop waits for every worker, and a worker serving a
// kept connection waits for its next request until the keep-alive timeout.
// A real server's shutdown ends those connections at once; so does this:
// every socket of this process connected at the server's own port is one
// the server accepted.
void endKeptConnections(int port) {
    // Linux lists each open descriptor of the process as an entry named by its number; without
    // this directory nothing is shut down and stop waits out the keep-alive timeout.
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return;
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips ".", "..", any non-numeric name and the descriptor the directory listing itself
        // uses.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(descriptors))
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // Keeps only IPv4 sockets whose local port is the server's port and that have a peer; the
        // listening socket has no peer, so getpeername fails for it and it is left alone.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.ss_family != AF_INET ||
            ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) != port ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(descriptors);
}

} // namespace

// What a route produces; handle copies it into the library's response. A status of 204 sends no
// body.
struct FakeWavelogServer::Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

namespace {

using Reply = FakeWavelogServer::Reply;

// Builds a body of the form {"error": {"code", "message", optional "details"}}, serialized through
// phpJSON.
Reply errorReply(int status, const std::string& code, const std::string& message,
                 std::optional<OJson> details = std::nullopt) {
    OJson error = OJson::object();
    error["code"] = code;
    error["message"] = message;
    if (details) {
        error["details"] = *details;
    }
    OJson body = OJson::object();
    body["error"] = error;
    return {status, phpJSON(body)};
}

// The meta block every data reply carries: the current time, the resource name and the HTTP
// method.
OJson metaFor(const std::string& resource, const std::string& method) {
    OJson meta = OJson::object();
    meta["timestamp"] = isoNow();
    meta["resource"] = resource;
    meta["method"] = method;
    return meta;
}

Reply dataReply(int status, OJson data, OJson meta) {
    OJson body = OJson::object();
    // An ordered object grows by copying its members (their keys are
    // const): without the room, the second member would copy the first.
    body.get_ref<OJson::object_t&>().reserve(2);
    body["data"] = std::move(data);
    body["meta"] = std::move(meta);
    return {status, phpJSON(body)};
}

// Defaults of page 1 and 50 per page; pagingOf replaces perPage with the caller's default.
struct Paging {
    std::int64_t page = 1;
    std::int64_t perPage = 50;
};

// A missing or unparsable page gives 1 and anything below 1 is raised to 1. A per_page that is
// unparsable or below 1 keeps the default; larger values are capped at 5000, so per_page=9000
// gives 5000.
Paging pagingOf(const httplib::Request& request, std::int64_t defaultPerPage) {
    Paging paging;
    paging.perPage = defaultPerPage;
    if (request.has_param("page")) {
        paging.page = std::max<std::int64_t>(1, parseInteger(request.get_param_value("page")).value_or(1));
    }
    if (request.has_param("per_page")) {
        const auto perPage = parseInteger(request.get_param_value("per_page"));
        if (perPage && *perPage >= 1) {
            paging.perPage = std::min<std::int64_t>(*perPage, 5000);
        }
    }
    return paging;
}

// total_pages rounds up: 120 contacts at 50 per page gives (120 + 49) / 50 = 3 pages, so has_more
// is true on pages 1 and 2 and false on 3. With no contacts total_pages is 0 and has_more false.
void addPagingMeta(OJson& meta, const Paging& paging, std::size_t count, std::size_t total) {
    const auto totalPages = static_cast<std::int64_t>((total + static_cast<std::size_t>(paging.perPage) - 1) /
                                                      static_cast<std::size_t>(paging.perPage));
    meta["page"] = paging.page;
    meta["per_page"] = paging.perPage;
    meta["count"] = count;
    meta["total"] = total;
    meta["total_pages"] = totalPages;
    meta["has_more"] = paging.page < totalPages;
}

// Returns the page'th run of perPage elements; a page past the end gives an empty vector, and the
// last page may be shorter.
template <class T> std::vector<T> pageSlice(const std::vector<T>& all, const Paging& paging) {
    const auto start = static_cast<std::size_t>((paging.page - 1) * paging.perPage);
    if (start >= all.size()) {
        return {};
    }
    const auto end = std::min(all.size(), start + static_cast<std::size_t>(paging.perPage));
    return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(start),
                          all.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace

// Null when the contact has no value for the key.
const std::string* FakeWavelogServer::Contact::column(const std::string& key) const {
    auto found = columns.find(key);
    return found == columns.end() ? nullptr : &found->second;
}

// Header names compare case-insensitively; the first matching header wins.
const std::string* FakeWavelogServer::LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) {
            return &value;
        }
    }
    return nullptr;
}

// Splits the raw query on '&' and each item at its first '=', percent-decoding both sides. "a=1&b"
// gives (a, 1) and (b, ""); "a&&b" also yields an empty pair between them, while a trailing '&'
// adds nothing.
std::vector<std::pair<std::string, std::string>> FakeWavelogServer::LoggedRequest::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string_view item(query.data() + start, end - start);
        const auto equals = item.find('=');
        items.emplace_back(percentDecoded(item.substr(0, equals)),
                           equals == item.npos ? std::string() : percentDecoded(item.substr(equals + 1)));
        start = end + 1;
    }
    return items;
}

FakeWavelogServer::FakeWavelogServer() : FakeWavelogServer(Options{}) {}

// The server is already listening when the constructor returns.
FakeWavelogServer::FakeWavelogServer(Options options) : options_(std::move(options)) {
    start();
}

// stopRequested_ is set and stalled handlers woken first, so no worker is still inside
// waitUnlessStopping when stop waits for the workers.
FakeWavelogServer::~FakeWavelogServer() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    // After stop, the still-open kept connections are shut so their workers stop waiting for
    // another request and the thread can be joined.
    endKeptConnections(port_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FakeWavelogServer::start() {
    if (options_.https) {
        // Each HTTPS server gets a fresh self-signed certificate; certificatePEM_ gives tests its
        // text.
        Certificate certificate = makeCertificate();
        certificatePEM_ = certificate.pem;
        server_ = std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key);
        // The server context holds its own references.
        X509_free(certificate.cert);
        EVP_PKEY_free(certificate.key);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // A reply's headers and body go out as two writes; without this the
    // second waits for the client's delayed acknowledgement of the first on
    // a kept connection.
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // Every path and every method goes to handle, so unknown endpoints are answered by route
    // rather than by the library.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // Port 0 binding: the system picks a free port, read back into port_ and used by baseURL.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the fake Wavelog server could not bind to 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Spins until the listening thread is up, so a request sent right after construction is not
    // refused.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string FakeWavelogServer::baseURL() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           options_.basePath;
}

// Users are only numbers; this hands out the next one and stores nothing else.
std::int64_t FakeWavelogServer::addUser() {
    std::lock_guard lock(mutex_);
    return nextUserID_++;
}

// Replaces any token already stored under the same text.
void FakeWavelogServer::addToken(const std::string& token, std::int64_t userID, std::set<std::string> scopes,
                                 bool expired) {
    std::lock_guard lock(mutex_);
    tokens_[token] = Token{userID, std::move(scopes), expired};
}

// An id of 0 takes the next free id; an explicit id also moves nextStationID_ past it, so later
// automatic ids never collide with it. A station with an existing id replaces it.
std::int64_t FakeWavelogServer::addStation(Station station) {
    std::lock_guard lock(mutex_);
    if (station.id == 0) {
        station.id = nextStationID_;
    }
    nextStationID_ = std::max(nextStationID_, station.id + 1);
    // Without a uuid, one is made from the id padded to twelve digits: id 7 ends in
    // "000000000007".
    if (station.uuid.empty()) {
        station.uuid = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(station.id).size(), '0') +
                       std::to_string(station.id);
    }
    stations_[station.id] = station;
    return station.id;
}

// An id of 0 takes the next free id, and an explicit id moves nextContactID_ past it. The owning
// user is read from the station at insertion time and is 0 for an unknown station; later station
// changes do not reassign it.
std::int64_t FakeWavelogServer::addContact(Contact contact) {
    std::lock_guard lock(mutex_);
    if (contact.id == 0) {
        contact.id = nextContactID_;
    }
    nextContactID_ = std::max(nextContactID_, contact.id + 1);
    auto station = stations_.find(contact.stationID);
    const std::int64_t userID = station == stations_.end() ? 0 : station->second.userID;
    const std::int64_t id = contact.id;
    contacts_[id] = {userID, std::move(contact)};
    return id;
}

std::int64_t FakeWavelogServer::addContact(std::int64_t stationID, const std::string& call,
                                           const std::string& band, const std::string& mode,
                                           const std::string& qsoDate,
                                           std::optional<std::string> frequencyHz) {
    Contact contact;
    contact.stationID = stationID;
    // Only these four columns, plus freq when given, are set; the qso_date text is stored as
    // given.
    contact.columns = {{"call", call}, {"band", band}, {"mode", mode}, {"qso_date", qsoDate}};
    if (frequencyHz) {
        contact.columns["freq"] = *frequencyHz;
    }
    return addContact(std::move(contact));
}

// Returns a copy, so later changes through the server do not show in it.
std::optional<FakeWavelogServer::Contact> FakeWavelogServer::contact(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    auto found = contacts_.find(id);
    if (found == contacts_.end()) {
        return std::nullopt;
    }
    return found->second.second;
}

std::vector<FakeWavelogServer::Contact> FakeWavelogServer::contacts(std::int64_t stationID) const {
    std::lock_guard lock(mutex_);
    std::vector<Contact> found;
    for (const auto& [id, entry] : contacts_) {
        if (entry.second.stationID == stationID) {
            found.push_back(entry.second);
        }
    }
    return found;
}

// A value sets the column and nullopt removes it; an unknown contact id is ignored.
void FakeWavelogServer::setColumn(std::int64_t id, const std::string& key, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    auto found = contacts_.find(id);
    if (found == contacts_.end()) {
        return;
    }
    if (value) {
        found->second.second.columns[key] = *value;
    } else {
        found->second.second.columns.erase(key);
    }
}

void FakeWavelogServer::removeContact(std::int64_t id) {
    std::lock_guard lock(mutex_);
    contacts_.erase(id);
}

// Faults form a queue: handle takes the first one whose method matches, once. A reply fault
// answers in place of the route, so the request changes no stored state.
void FakeWavelogServer::injectReply(int status, std::string body, std::string contentType) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{Fault::Kind::reply, status, std::move(body), std::move(contentType), {}, {}});
}

void FakeWavelogServer::injectMalformedJSON(int status) {
    // A JSON body that ends before its closing brackets.
    injectReply(status, "{\"data\": [{\"id\": 1, \"call\": \"DL1AB\"", "application/json");
}

// afterHeaders sends headers and half the body before waiting; otherwise the whole reply is held
// back. In both cases the route has already run.
void FakeWavelogServer::injectStall(std::chrono::milliseconds duration, bool afterHeaders) {
    std::lock_guard lock(mutex_);
    faults_.push_back(
        Fault{afterHeaders ? Fault::Kind::stallAfterHeaders : Fault::Kind::stall, 0, {}, {}, duration, {}});
}

// Like injectReply, but only a request with this method takes the fault; requests with other
// methods pass it by.
void FakeWavelogServer::injectReplyFor(std::string method, int status, std::string body,
                                       std::string contentType) {
    std::lock_guard lock(mutex_);
    faults_.push_back(
        Fault{Fault::Kind::reply, status, std::move(body), std::move(contentType), {}, std::move(method)});
}

void FakeWavelogServer::injectStallFor(std::string method, std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{Fault::Kind::stall, 0, {}, {}, duration, std::move(method)});
}

// The route runs, then half the body is sent and the connection is cut.
void FakeWavelogServer::injectDroppedConnection() {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{Fault::Kind::drop, 0, {}, {}, {}, {}});
}

// A copy of the log, in arrival order.
std::vector<FakeWavelogServer::LoggedRequest> FakeWavelogServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void FakeWavelogServer::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Returns true when the whole duration passed and false as soon as the destructor asks to stop.
bool FakeWavelogServer::waitUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopping_.wait_for(lock, duration, [this] { return stopRequested_; });
}

// Runs on a server worker thread. Every request is logged before any fault is taken, so dropped
// and stalled requests appear in requests() too.
void FakeWavelogServer::handle(const httplib::Request& request, httplib::Response& response) {
    std::optional<Fault> fault;
    {
        LoggedRequest logged;
        logged.method = request.method;
        const auto mark = request.target.find('?');
        logged.path = request.target.substr(0, mark);
        // Tells "/x?" apart from "/x", which have the same empty query.
        logged.hasQueryMark = mark != std::string::npos;
        logged.query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
        for (const auto& [name, value] : request.headers) {
            // cpp-httplib adds these itself.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            logged.headers.emplace_back(name, value);
        }
        logged.body = request.body;
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(logged));
        // The first queued fault with no method or with this request's method is taken and
        // removed.
        const auto applies = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& candidate) {
            return candidate.method.empty() || candidate.method == request.method;
        });
        if (applies != faults_.end()) {
            fault = *applies;
            faults_.erase(applies);
        }
    }
    // A reply fault skips route entirely: nothing is stored, changed or deleted.
    if (fault && fault->kind == Fault::Kind::reply) {
        response.status = fault->status;
        response.set_content(fault->body, fault->contentType);
        return;
    }
    // For stall and drop faults the route runs before any delay, so a POST or DELETE has taken
    // effect even if the client gives up.
    Reply reply = route(request);
    response.status = reply.status;
    if (!fault) {
        if (reply.status != 204) {
            response.set_content(reply.body, reply.contentType);
        }
        return;
    }
    // An empty body, as for a 204, becomes "{}" so the halves below are never both empty.
    auto body = std::make_shared<std::string>(reply.body.empty() ? std::string("{}") : reply.body);
    switch (fault->kind) {
    case Fault::Kind::stall:
        waitUnlessStopping(fault->duration);
        response.set_content(*body, reply.contentType);
        break;
    case Fault::Kind::stallAfterHeaders:
    case Fault::Kind::drop: {
        const bool drop = fault->kind == Fault::Kind::drop;
        const auto duration = fault->duration;
        response.set_content_provider(
            body->size(), reply.contentType,
            [this, body, drop, duration](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = body->size() / 2;
                if (offset == 0) {
                    sink.write(body->data(), half);
                    if (drop) {
                        // Returning false makes the library abort the connection after the first
                        // half.
                        return false;
                    }
                    waitUnlessStopping(duration);
                    return true;
                }
                sink.write(body->data() + offset, body->size() - offset);
                return true;
            });
        break;
    }
    case Fault::Kind::reply:
        break;
    }
}

// Expects mutex_ to be held by the caller; a missing station belongs to no user.
bool FakeWavelogServer::stationBelongsTo(std::int64_t stationID, std::int64_t userID) const {
    auto found = stations_.find(stationID);
    return found != stations_.end() && found->second.userID == userID;
}

// Checks run in a fixed order: wrong prefix 404, then missing or bad token 401, then malformed id
// 404, then unknown resource 404 or wrong method 405, then missing scope 403. So an unknown
// resource under the prefix still answers 401 without a token.
FakeWavelogServer::Reply FakeWavelogServer::route(const httplib::Request& request) {
    const std::string prefix = options_.basePath + "/api/v2/";
    if (!request.path.starts_with(prefix)) {
        return errorReply(404, "not_found", "The requested endpoint does not exist.");
    }
    std::string rest = request.path.substr(prefix.size());
    // Trailing slashes are dropped: ".../qso/5/" routes as ".../qso/5".
    while (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    const auto slash = rest.find('/');
    const std::string resource = rest.substr(0, slash);
    const std::string idText = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    // Authentication comes before anything about the resource.
    const std::string authorization = request.get_header_value("Authorization");
    // "Bearer " with nothing after it counts as no token.
    if (!authorization.starts_with("Bearer ") || authorization.size() == 7) {
        return errorReply(401, "unauthorized", "A bearer token is required.");
    }
    const std::string token = authorization.substr(7);
    std::int64_t userID = 0;
    std::set<std::string> scopes;
    {
        std::lock_guard lock(mutex_);
        auto found = tokens_.find(token);
        // A token must both start with "wl2_" and be registered; either failing gives
        // invalid_token, checked before expiry.
        if (!token.starts_with("wl2_") || found == tokens_.end()) {
            return errorReply(401, "invalid_token", "The API token is not valid.");
        }
        if (found->second.expired) {
            return errorReply(401, "token_expired", "The API token has expired.");
        }
        userID = found->second.userID;
        scopes = found->second.scopes;
    }

    std::optional<std::int64_t> id;
    if (!idText.empty()) {
        id = parseInteger(idText);
        // Anything after the resource that is not a single integer, such as "5/x", is not an
        // endpoint.
        if (!id || idText.find('/') != std::string::npos) {
            return errorReply(404, "not_found", "The requested endpoint does not exist.");
        }
    }
    const std::string& method = request.method;
    std::string scope;
    if (resource == "station") {
        if (id) {
            return errorReply(404, "not_found", "The requested endpoint does not exist.");
        }
        if (method != "GET") {
            return errorReply(405, "method_not_allowed", "The method " + method + " is not allowed here.");
        }
        scope = "station:read";
    } else if (resource == "qso") {
        // The collection takes GET and POST; a single contact takes GET, PATCH and DELETE.
        const bool allowed = id ? (method == "GET" || method == "PATCH" || method == "DELETE")
                                : (method == "GET" || method == "POST");
        if (!allowed) {
            return errorReply(405, "method_not_allowed", "The method " + method + " is not allowed here.");
        }
        // GET needs qso:read, DELETE qso:delete, and POST and PATCH qso:write.
        scope = method == "GET" ? "qso:read" : method == "DELETE" ? "qso:delete" : "qso:write";
    } else {
        return errorReply(404, "not_found", "The requested endpoint does not exist.");
    }
    if (!scopes.contains(scope)) {
        OJson details = OJson::object();
        details["required_scope"] = scope;
        return errorReply(403, "insufficient_scope", "The API token lacks the scope " + scope + ".", details);
    }

    // Lists only the token user's stations, unpaged; dxcc, cqz and created_at are the same fixed
    // values for every station.
    if (resource == "station") {
        OJson list = OJson::array();
        std::lock_guard lock(mutex_);
        for (const auto& [stationID, station] : stations_) {
            if (station.userID != userID) {
                continue;
            }
            OJson item = OJson::object();
            item["id"] = station.id;
            item["uuid"] = station.uuid;
            item["name"] = station.name;
            item["callsign"] = station.callsign;
            item["gridsquare"] = station.gridsquare ? OJson(*station.gridsquare) : OJson(nullptr);
            item["city"] = station.city ? OJson(*station.city) : OJson(nullptr);
            item["country"] = station.country ? OJson(*station.country) : OJson(nullptr);
            item["active"] = station.active;
            item["dxcc"] = nullptr;
            item["cqz"] = 14;
            item["created_at"] = "2024-01-01 00:00:00";
            list.push_back(std::move(item));
        }
        return dataReply(200, std::move(list), metaFor("station", "GET"));
    }
    return routeQSO(request, userID, id);
}

// Without an id: POST creates, GET lists as JSON or exports as ADIF by the format parameter (json
// when absent). With an id: PATCH edits; GET and DELETE are handled here under the lock.
FakeWavelogServer::Reply FakeWavelogServer::routeQSO(const httplib::Request& request, std::int64_t userID,
                                                     const std::optional<std::int64_t>& id) {
    const std::string& method = request.method;
    if (!id) {
        if (method == "POST") {
            return postQSO(request, userID);
        }
        const std::string format = request.has_param("format") ? request.get_param_value("format") : "json";
        if (format == "adif") {
            return exportADIF(request, userID);
        }
        if (format != "json") {
            return errorReply(400, "validation_error", "The format must be json or adif.");
        }
        return listQSOs(request, userID);
    }
    if (method == "PATCH") {
        return patchQSO(request, userID, *id);
    }
    std::lock_guard lock(mutex_);
    auto found = contacts_.find(*id);
    // A contact of another user answers 404 just like a missing one.
    if (found == contacts_.end() || found->second.first != userID) {
        return errorReply(404, "not_found", "QSO " + std::to_string(*id) + " was not found.");
    }
    if (method == "DELETE") {
        contacts_.erase(found);
        return {204, {}, {}};
    }
    return dataReply(
        200,
        contactJSON(found->second.second.id, found->second.second.stationID, found->second.second.columns),
        metaFor("qso", "GET"));
}

// Must be called with mutex_ held: the returned pointers point into contacts_ and stay valid only
// while the lock is kept. On a refusal it sets error and returns an empty list; sinceID is written
// back for exportADIF.
std::vector<const FakeWavelogServer::Contact*>
FakeWavelogServer::selectContacts(const httplib::Request& request, std::int64_t userID, std::int64_t& sinceID,
                                  std::optional<Reply>& error) const {
    std::optional<std::int64_t> stationID;
    if (request.has_param("station_id")) {
        stationID = parseInteger(request.get_param_value("station_id"));
        if (!stationID) {
            error = errorReply(400, "validation_error", "station_id must be a number.");
            return {};
        }
    }
    // A since_id that does not parse counts as 0, which filters nothing.
    sinceID =
        request.has_param("since_id") ? parseInteger(request.get_param_value("since_id")).value_or(0) : 0;
    // A station that is missing or owned by another user is refused with 403.
    if (stationID && !stationBelongsTo(*stationID, userID)) {
        error = errorReply(403, "forbidden", "The station profile does not belong to this account.");
        return {};
    }
    // Pointers into the store: a whole logbook is not copied for one page.
    std::vector<const Contact*> selected;
    // Iterates contacts_ in key order, so the result is by ascending id.
    for (const auto& [contactID, entry] : contacts_) {
        if (entry.first == userID && (!stationID || entry.second.stationID == *stationID) &&
            (sinceID <= 0 || contactID > sinceID)) {
            selected.push_back(&entry.second);
        }
    }
    return selected;
}

// Contacts are ordered by qso_date text, newest first, with the higher id first on equal dates; a
// contact without qso_date has an empty key and sorts last.
FakeWavelogServer::Reply FakeWavelogServer::listQSOs(const httplib::Request& request, std::int64_t userID) {
    const Paging paging = pagingOf(request, 50);
    std::int64_t sinceID = 0;
    std::optional<Reply> error;
    std::lock_guard lock(mutex_);
    std::vector<const Contact*> selected = selectContacts(request, userID, sinceID, error);
    if (error) {
        return std::move(*error);
    }
    // Newest first. Only the asked page is put in order: a whole logbook
    // sorted for every page would keep the server busier than its client.
    struct Keyed {
        // Points into the contact's columns; valid only while the lock is held.
        std::string_view date;
        std::int64_t id = 0;
        const Contact* contact = nullptr;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(selected.size());
    for (const Contact* contact : selected) {
        const std::string* date = contact->column("qso_date");
        keyed.push_back({date ? std::string_view(*date) : std::string_view(), contact->id, contact});
    }
    const auto newer = [](const Keyed& a, const Keyed& b) { return a.date != b.date ? a.date > b.date : a.id > b.id; };
    // For 120 contacts, page 2 at 50 per page: start 50, end 100. A page past the end gives start
    // = end = size and an empty page.
    const auto start = std::min(keyed.size(), static_cast<std::size_t>((paging.page - 1) * paging.perPage));
    const auto end = std::min(keyed.size(), start + static_cast<std::size_t>(paging.perPage));
    const auto at = [&keyed](std::size_t i) { return keyed.begin() + static_cast<std::ptrdiff_t>(i); };
    // nth_element puts the 51st newest at index 50 with every newer contact before it;
    // partial_sort then orders only indices 50 to 99.
    std::nth_element(keyed.begin(), at(start), keyed.end(), newer);
    std::partial_sort(at(start), at(end), keyed.end(), newer);
    OJson data = OJson::array();
    for (std::size_t i = start; i < end; ++i) {
        const Contact& contact = *keyed[i].contact;
        data.push_back(contactJSON(contact.id, contact.stationID, contact.columns));
    }
    const std::size_t pageSize = end - start;
    OJson meta = metaFor("qso", "GET");
    addPagingMeta(meta, paging, pageSize, selected.size());
    return dataReply(200, std::move(data), std::move(meta));
}

// Pages through contacts by ascending id, 1000 per page by default. The ADIF header is written
// only when the page has contacts; otherwise adif is null.
FakeWavelogServer::Reply FakeWavelogServer::exportADIF(const httplib::Request& request, std::int64_t userID) {
    const Paging paging = pagingOf(request, 1000);
    std::int64_t sinceID = 0;
    std::optional<Reply> error;
    std::lock_guard lock(mutex_);
    const std::vector<const Contact*> selected =
        selectContacts(request, userID, sinceID, error); // ids ascending
    if (error) {
        return std::move(*error);
    }
    const auto page = pageSlice(selected, paging);
    // lastfetchedid starts at since_id (or 0) and rises to the highest exported id, so an empty
    // page returns the since_id the client sent.
    std::int64_t lastFetched = std::max<std::int64_t>(0, sinceID);
    std::string adif;
    if (!page.empty()) {
        adif =
            "Wavelog ADIF export\r\n<ADIF_VER:5>3.1.7\r\n<PROGRAMID:7>Wavelog\r\n<PROGRAMVERSION:5>2.0.4\r\n"
            "<EOH>\r\n\r\n";
        for (const Contact* contact : page) {
            adif += contactADIF(*contact);
            lastFetched = std::max(lastFetched, contact->id);
        }
    }
    OJson data = OJson::object();
    data["exported"] = page.size();
    data["lastfetchedid"] = lastFetched;
    data["adif"] = page.empty() ? OJson(nullptr) : OJson(adif);
    OJson meta = metaFor("qso", "GET");
    meta["format"] = "adif";
    addPagingMeta(meta, paging, page.size(), selected.size());
    return dataReply(200, std::move(data), std::move(meta));
}

// Creates contacts from either an ADIF text (import_type "adif") or one JSON object (import_type
// "json"); any other or missing import_type is refused after the station check. Both need
// station_profile_id naming a station of the token's user.
FakeWavelogServer::Reply FakeWavelogServer::postQSO(const httplib::Request& request, std::int64_t userID) {
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception&) {
        return errorReply(400, "validation_error", "The request body is not valid JSON.");
    }
    if (!body.is_object()) {
        return errorReply(400, "validation_error", "The request body must be a JSON object.");
    }
    const auto stationID =
        body.contains("station_profile_id") ? integerValue(body["station_profile_id"]) : std::nullopt;
    if (!stationID) {
        return errorReply(400, "validation_error", "station_profile_id is required.");
    }
    {
        std::lock_guard lock(mutex_);
        if (!stationBelongsTo(*stationID, userID)) {
            return errorReply(403, "forbidden", "The station profile does not belong to this account.");
        }
    }
    const std::string importType = body.contains("import_type") && body["import_type"].is_string()
                                       ? body["import_type"].get<std::string>()
                                       : "";
    if (importType == "adif") {
        const std::string adif = body.contains("adif") && body["adif"].is_string()
                                     ? body["adif"].get<std::string>()
                                     : std::string();
        if (adif.empty()) {
            return errorReply(400, "validation_error", "The adif field is required.");
        }
        const auto records = readADIF(adif);
        // Accepts true, 1, "true" and "1" as a dry run; a dry run only counts parsed records and
        // stores nothing.
        const bool dryRun = body.contains("dryrun") && (body["dryrun"] == true || body["dryrun"] == 1 ||
                                                        body["dryrun"] == "true" || body["dryrun"] == "1");
        if (dryRun) {
            OJson data = OJson::object();
            data["dryrun"] = true;
            data["parsed"] = records.size();
            return dataReply(200, std::move(data), metaFor("qso", "POST"));
        }
        // Like Wavelog, one invalid record refuses the whole import.
        for (std::size_t index = 0; index < records.size(); ++index) {
            if (const std::string problem = validationProblem(records[index]); !problem.empty()) {
                OJson details = OJson::object();
                details["record"] = index;
                return errorReply(400, "validation_error", problem, details);
            }
        }
        std::int64_t imported = 0;
        std::int64_t skipped = 0;
        OJson messages = OJson::array();
        std::lock_guard lock(mutex_);
        for (const auto& record : records) {
            // A record that cannot become a contact is reported in messages but counted as neither
            // imported nor skipped.
            auto made = contactFromADIF(record);
            if (!made.contact) {
                messages.push_back("Not imported: " + made.problem + ".");
                continue;
            }
            made.contact->stationID = *stationID;
            // The duplicate check also sees contacts added earlier in this same request, so a
            // record repeated in one ADIF text is imported once and then skipped.
            const bool duplicate = std::any_of(contacts_.begin(), contacts_.end(), [&](const auto& entry) {
                return entry.second.second.stationID == *stationID &&
                       sameContact(entry.second.second, *made.contact);
            });
            if (duplicate) {
                ++skipped;
                messages.push_back("Skipped duplicate QSO with " + *made.contact->column("call") + " at " +
                                   made.contact->column("qso_date")->substr(0, 16) + ".");
                continue;
            }
            made.contact->id = nextContactID_++;
            contacts_[made.contact->id] = {userID, *made.contact};
            ++imported;
        }
        OJson data = OJson::object();
        data["parsed"] = records.size();
        data["imported"] = imported;
        data["skipped"] = skipped;
        data["messages"] = std::move(messages);
        // Answers 201 even when every record was skipped or refused.
        return dataReply(201, std::move(data), metaFor("qso", "POST"));
    }
    if (importType != "json") {
        return errorReply(400, "validation_error", "import_type must be adif or json.");
    }
    Contact contact;
    contact.stationID = *stationID;
    // Each of these five fields must be a non-empty string, checked in this order; the first
    // failure is named in details.field.
    for (const char* key : {"call", "band", "mode", "qso_date", "time_on"}) {
        if (!body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty()) {
            OJson details = OJson::object();
            details["field"] = key;
            return errorReply(400, "validation_error", std::string(key) + " is required.", details);
        }
    }
    const auto qsoDate =
        dateTimeFromJSON(body["qso_date"].get<std::string>(), body["time_on"].get<std::string>());
    if (!qsoDate) {
        return errorReply(400, "validation_error", "qso_date must be YYYY-MM-DD and time_on HHMM or HHMMSS.");
    }
    // qso_date and time_on are combined into the single qso_date column; dateTime columns are
    // skipped in the loop below so the combined value is kept.
    contact.columns["qso_date"] = *qsoDate;
    // Any other key naming a known column is stored by its column kind; unknown keys are ignored.
    for (const auto& [key, value] : body.items()) {
        const Column* column = columnNamed(key);
        if (column == nullptr || column->kind == ColumnKind::dateTime) {
            continue;
        }
        if (!setColumnFromJSON(contact, *column, value)) {
            return errorReply(400, "validation_error", key + " has the wrong type.");
        }
    }
    std::lock_guard lock(mutex_);
    contact.id = nextContactID_++;
    contacts_[contact.id] = {userID, contact};
    return dataReply(201, contactJSON(contact.id, contact.stationID, contact.columns),
                     metaFor("qso", "POST"));
}

// Edits a copy and writes it back only at the end, so any refusal leaves the stored contact as it
// was. A missing or foreign contact answers 404 before the body's fields are checked.
FakeWavelogServer::Reply FakeWavelogServer::patchQSO(const httplib::Request& request, std::int64_t userID,
                                                     std::int64_t id) {
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception&) {
        return errorReply(400, "validation_error", "The request body is not valid JSON.");
    }
    if (!body.is_object()) {
        return errorReply(400, "validation_error", "The request body must be a JSON object.");
    }
    std::lock_guard lock(mutex_);
    auto found = contacts_.find(id);
    if (found == contacts_.end() || found->second.first != userID) {
        return errorReply(404, "not_found", "QSO " + std::to_string(id) + " was not found.");
    }
    Contact edited = found->second.second;
    const bool hasDate = body.contains("qso_date");
    const bool hasTime = body.contains("time_on");
    // Changing only one of qso_date and time_on is refused.
    if (hasDate != hasTime) {
        return errorReply(400, "validation_error", "qso_date and time_on must be changed together.");
    }
    // applyUpdateRules returns a message when the body breaks one of its rules; the message
    // becomes the 400 error.
    if (const auto refusal = applyUpdateRules(body)) {
        return errorReply(400, "validation_error", *refusal);
    }
    if (hasDate) {
        if (!body["qso_date"].is_string() || !body["time_on"].is_string()) {
            return errorReply(400, "validation_error", "qso_date and time_on must be texts.");
        }
        const auto qsoDate =
            dateTimeFromJSON(body["qso_date"].get<std::string>(), body["time_on"].get<std::string>());
        if (!qsoDate) {
            return errorReply(400, "validation_error",
                              "qso_date must be YYYY-MM-DD and time_on HHMM or HHMMSS.");
        }
        edited.columns["qso_date"] = *qsoDate;
    }
    // Column values are set in the same way as for a JSON POST; a wrong type for any key refuses
    // the whole change.
    for (const auto& [key, value] : body.items()) {
        const Column* column = columnNamed(key);
        if (column == nullptr || column->kind == ColumnKind::dateTime) {
            continue;
        }
        if (!setColumnFromJSON(edited, *column, value)) {
            return errorReply(400, "validation_error", key + " has the wrong type.");
        }
    }
    found->second.second = edited;
    return dataReply(200, contactJSON(edited.id, edited.stationID, edited.columns), metaFor("qso", "PATCH"));
}

} // namespace tolvan::testing
