#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "Platform/Cancellation.hpp"
#include "Platform/Clock.hpp"
#include "Platform/CurlHttpTransport.hpp"
#include "Support/FakeWavelogServer.hpp"
#include "Wavelog/WavelogClient.hpp"

namespace tolvan {
namespace {

using testing::FakeWavelogServer;

// A plain server with routes of the test's own, for what the Wavelog fake
// does not do (redirects).
class LocalServer {
public:
    // Binding before the thread starts makes port_ known at once. The busy wait keeps a test from
    // sending before listen_after_bind has begun serving.
    LocalServer() {
        // The system picks a free port on loopback, so parallel tests do not collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // stop has to come before join because listen_after_bind only returns once the server is
    // stopped. When a scoped instance is destroyed its port stops listening, which the closed-port
    // case in FailuresAreTransportErrorsOfTheirKind depends on.
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A TCP listener on 127.0.0.1 that answers one connection with fixed bytes
// and counts the connections it took.
class RawServer {
public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
    // The thread accepts exactly one connection; any later client stays in the backlog and is
    // never answered.
    explicit RawServer(std::string reply) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(socket_, 1), 0);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, reply = std::move(reply)] {
            // If no client ever connects, the destructor's shutdown makes accept fail, and the
            // thread returns here without counting anything.
            const int client = ::accept(socket_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            // Counted before replying so the proxy test can tell that nothing connected at all.
            // The field is atomic because the test reads it from another thread.
            ++connections_;
            // One recv takes up to 4096 bytes of the request without parsing them, so the fixed
            // reply is sent only after the client has written. MSG_NOSIGNAL turns a send to a
            // closed peer into an error instead of a SIGPIPE that would end the test process.
            char buffer[4096];
            (void)::recv(client, buffer, sizeof buffer, 0);
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    // Shutting down the listening socket wakes a thread still blocked in accept, so join cannot
    // hang when no client came.
    ~RawServer() {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

private:
    int socket_ = -1;
    int port_ = 0;
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

// A keep-alive HTTP/1.1 listener on 127.0.0.1 that logs each request as
// "<connection> <method> <path>" and answers, drops the connection without a
// reply, or holds the request unanswered until the client hangs up, as the
// test's rule says.
class ScriptedServer {
public:
    // answer sends "reply to <path>" with an exact Content-Length so the connection can stay open.
    // drop closes it without a reply. hold reads until the peer or the destructor closes it.
    enum class Action { answer, drop, hold };
    using Rule = std::function<Action(int connection, const std::string& method, const std::string& path)>;

    // The listener uses a backlog of 8 so that a new connection opened while another is still held
    // can be accepted without waiting.
    explicit ScriptedServer(Rule rule) : rule_(std::move(rule)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Connections are numbered from 0 in the order they are accepted, and each one gets its
        // own handler thread, so a held connection never blocks another. The loop ends when accept
        // fails after the destructor shuts the listener down.
        acceptor_ = std::thread([this] {
            for (int connection = 0;; ++connection) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
                handlers_.emplace_back([this, client, connection] { serve(client, connection); });
            }
        });
    }
    // The order matters here. The acceptor is stopped and joined first, so no handler can be
    // appended while handlers_ is iterated. Every client socket is then shut down to wake handlers
    // blocked in recv, including held ones. The descriptors are closed only after the joins, so no
    // handler reads a descriptor that has been closed or reused.
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int client : clients_)
                ::shutdown(client, SHUT_RDWR);
        }
        for (auto& handler : handlers_)
            handler.join();
        for (const int client : clients_)
            ::close(client);
        ::close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Copies are made under the lock because handler threads append to the log while the test
    // reads it.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Connections the client closed between requests, in that order.
    std::vector<int> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Serves requests one after another on one connection. buffer keeps any bytes past the current
    // request, so requests sent back to back are each parsed in turn.
    void serve(int client, int connection) {
        std::string buffer;
        char chunk[4096];
        // Returns false on end of stream or error, which every caller treats as the client having
        // gone.
        auto more = [&] {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        };
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!more()) {
                    // Only a close with nothing pending counts as a close between requests. A
                    // connection cut in the middle of a head returns without being recorded in
                    // closed_.
                    if (buffer.empty()) {
                        std::lock_guard lock(mutex_);
                        closed_.push_back(connection);
                    }
                    return;
                }
            const std::string head = buffer.substr(0, end);
            std::size_t bodyLength = 0;
            // Header names are matched case-insensitively by searching a lowercased copy. tolower
            // keeps the length, so offsets found in lower index head directly. 17 is the length of
            // "\r\ncontent-length:", and stoul skips the space and stops at the CR. For example,
            // "Content-Length: 2" gives a bodyLength of 2.
            std::string lower = head;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                bodyLength = std::stoul(head.substr(at + 17));
            // Waits for the whole body. The 4 skips the blank line, so with end 100 and a 2-byte
            // body, 106 bytes must be buffered.
            while (buffer.size() < end + 4 + bodyLength)
                if (!more())
                    return;
            // Drops the request just read, so the next loop starts at the first byte of the
            // following request.
            buffer.erase(0, end + 4 + bodyLength);
            // For the request line "GET /a?x=1 HTTP/1.1", method is "GET" and path is "/a?x=1",
            // with the query kept.
            const auto firstSpace = head.find(' ');
            const std::string method = head.substr(0, firstSpace);
            const std::string path = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
            {
                std::lock_guard lock(mutex_);
                // Logged before the rule acts, so even dropped and held requests show which
                // connection carried them.
                log_.push_back(std::to_string(connection) + " " + method + " " + path);
            }
            switch (rule_(connection, method, path)) {
            case Action::answer: {
                const std::string body = "reply to " + path;
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                break;
            }
            // Shutting down without a reply makes the client see the connection close before any
            // response. The handler then returns without an entry in closed_.
            case Action::drop:
                ::shutdown(client, SHUT_RDWR);
                return;
            case Action::hold:
                while (more()) {
                }
                return;
            }
        }
    }

    Rule rule_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // mutable so that the const accessors log() and closed() can lock it.
    mutable std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> log_;
    std::vector<int> closed_;
};

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnvironment {
public:
    // The previous value is copied into a string before setenv runs, because the pointer that
    // getenv returns may not survive the change. The destructor restores it, or removes the
    // variable if none was set.
    ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* previous = std::getenv(name_.c_str())) {
            previous_ = previous;
        }
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Every request carries the same bearer token. Its "wl2_" prefix is what failureKind looks for in
// error texts. Tests change the method, body and headers on the returned copy.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer wl2_test_token"}, {"Accept", "application/json"}};
    return request;
}

// The text of a failure, checked never to carry the token.
HttpTransportError::Kind failureKind(const CurlHttpTransport& transport, const HttpRequest& request,
                                     std::string* text = nullptr) {
    // If send throws HttpTransportError, the function checks its text for the token prefix and
    // returns its kind. If send returns normally, the test is marked failed, and invalidRequest is
    // returned only so the function has a value.
    try {
        transport.send(request);
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(std::string(error.what()).find("wl2_"), std::string::npos) << error.what();
        if (text != nullptr) {
            *text = error.what();
        }
        return error.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpTransportError::Kind::invalidRequest;
}

// The 200000-byte PATCH body would normally make curl send "Expect: 100-continue". The empty
// seenExpect shows the transport suppresses that header. Looking up "x-reply" in lower case checks
// that reply header names are matched without regard to case.
TEST(HttpTransport, SendsMethodHeadersAndBodyAndReadsTheReply) {
    LocalServer local;
    std::string seenMethod, seenBody, seenType, seenAuth, seenExpect;
    local.server().Patch("/echo", [&](const httplib::Request& request, httplib::Response& response) {
        seenMethod = request.method;
        seenBody = request.body;
        seenType = request.get_header_value("Content-Type");
        seenAuth = request.get_header_value("Authorization");
        seenExpect = request.get_header_value("Expect");
        response.status = 201;
        response.set_header("X-Reply", "yes");
        response.set_content("{\"ok\":true}", "application/json");
    });
    HttpRequest request = get(local.url("/echo"));
    request.method = "PATCH";
    request.body = std::string(200000, 'x'); // large enough that curl would ask for 100-continue
    request.headers.emplace_back("Content-Type", "application/json");

    const HttpResponse response = CurlHttpTransport().send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    ASSERT_NE(response.header("x-reply"), nullptr);
    EXPECT_EQ(*response.header("x-reply"), "yes");
    EXPECT_EQ(seenMethod, "PATCH");
    EXPECT_EQ(seenBody.size(), 200000u);
    EXPECT_EQ(seenType, "application/json");
    EXPECT_EQ(seenAuth, "Bearer wl2_test_token");
    EXPECT_EQ(seenExpect, "");
}

// room first gets a large allocation and then a longer, different JSON text. The reply must
// replace that content, not append to it, so the body holds only "{\"page\":2}".
TEST(HttpTransport, AReplyReadIntoARoomHoldsOnlyItsOwnBody) {
    LocalServer local;
    local.server().Get("/page", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"page\":2}", "application/json");
    });
    std::string room(100000, 'o');
    room = "{\"page\":1,\"longer\":true}";
    HttpRequest request = get(local.url("/page"));
    request.replyRoom = &room;
    const HttpResponse response = CurlHttpTransport().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"page\":2}");
}

// curl by default labels a POST body as form data. The handler sees no Content-Type at all, so the
// transport must remove that default.
TEST(HttpTransport, BodyWithoutContentTypeGetsNoneAddedByTheLibrary) {
    LocalServer local;
    bool hadType = true;
    local.server().Post("/p", [&](const httplib::Request& request, httplib::Response& response) {
        hadType = request.has_header("Content-Type");
        response.set_content("", "text/plain");
    });
    HttpRequest request = get(local.url("/p"));
    request.method = "POST";
    request.body = "a=b";
    CurlHttpTransport().send(request);
    EXPECT_FALSE(hadType);
}

// A CR LF inside a header value would start a header of its own. The request must fail as
// invalidRequest before anything reaches the server (hits stays 0), and the error text must not
// repeat the value.
TEST(HttpTransport, HeaderWithALineBreakIsRefusedBeforeSending) {
    LocalServer local;
    int hits = 0;
    local.server().Get("/x", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("", "text/plain");
    });
    HttpRequest request = get(local.url("/x"));
    request.headers[0].second = "Bearer wl2_test_token\r\nX-Injected: 1";
    std::string text;
    EXPECT_EQ(failureKind(CurlHttpTransport(), request, &text), HttpTransportError::Kind::invalidRequest);
    EXPECT_EQ(text.find("Injected"), std::string::npos);
    EXPECT_EQ(hits, 0);
}

// Only a redirect to the same scheme, host and port is followed, and the Authorization header goes
// with it. A redirect to another port, or to "localhost" for the same address, is returned as the
// redirect reply itself. A self-redirect also comes back as a 302 instead of a failure.
TEST(HttpTransport, RedirectsAreFollowedOnlyWithinTheSameOrigin) {
    LocalServer local;
    LocalServer other;
    std::string tokenSeenElsewhere = "none";
    other.server().Get("/api", [&](const httplib::Request& request, httplib::Response& response) {
        tokenSeenElsewhere = request.get_header_value("Authorization");
        response.set_content("elsewhere", "text/plain");
    });
    local.server().Get("/final", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("final " + request.get_header_value("Authorization"), "text/plain");
    });
    local.server().Get("/same", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/final", 301);
    });
    const std::string otherURL = other.url("/api");
    local.server().Get("/otherPort", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(otherURL, 302);
    });
    local.server().Get("/otherHost", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://localhost:" + std::to_string(local.port()) + "/final", 307);
    });
    local.server().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop", 302);
    });

    const CurlHttpTransport transport;
    const HttpResponse same = transport.send(get(local.url("/same")));
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, "final Bearer wl2_test_token");

    // A refused redirect is not an error: the caller receives the 302 or 307 reply unchanged.
    for (const char* path : {"/otherPort", "/otherHost"}) {
        const HttpResponse refused = transport.send(get(local.url(path)));
        EXPECT_TRUE(refused.status == 302 || refused.status == 307) << path;
    }
    // Stays "none" only if no request ever reached the other server, so the token was not sent
    // there.
    EXPECT_EQ(tokenSeenElsewhere, "none");

    EXPECT_EQ(transport.send(get(local.url("/loop"))).status, 302);
}

TEST(HttpTransport, WritesAnsweredWithARedirectAreNotFollowed) {
    LocalServer local;
    std::mutex seenMutex; // the server's threads write, the test reads
    std::vector<std::string> seen;
    const auto record = [&](const httplib::Request& request) {
        std::lock_guard lock(seenMutex);
        seen.push_back(request.method + " " + request.path);
    };
    // The status comes from the path's capture, so "/write/303" answers 303 with a redirect to
    // /target.
    const auto redirect = [&](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_redirect("/target", std::stoi(request.matches[1]));
    };
    const auto target = [&](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_content("followed", "text/plain");
    };
    local.server().Post(R"(/write/(\d+))", redirect);
    local.server().Patch(R"(/write/(\d+))", redirect);
    local.server().Delete(R"(/write/(\d+))", redirect);
    local.server().Get("/target", target);
    local.server().Post("/target", target);
    local.server().Patch("/target", target);
    local.server().Delete("/target", target);

    struct Case {
        const char* method;
        int status;
    };
    // Covers 301, 302, 303, 307 and 308. Whatever a redirect would turn into, the write is never
    // repeated at /target.
    for (const auto& [method, status] :
         {Case{"POST", 302}, Case{"POST", 303}, Case{"POST", 307}, Case{"PATCH", 301}, Case{"PATCH", 308},
          Case{"DELETE", 302}, Case{"DELETE", 303}}) {
        SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
        const std::string path = "/write/" + std::to_string(status);
        HttpRequest request = get(local.url(path));
        request.method = method;
        if (std::string_view(method) != "DELETE") {
            request.body = "{}";
            request.headers.emplace_back("Content-Type", "application/json");
        }
        EXPECT_EQ(CurlHttpTransport().send(request).status, status);
        std::lock_guard lock(seenMutex);
        // Exactly one entry means the write was sent once and /target was never requested.
        EXPECT_EQ(seen, std::vector<std::string>{std::string(method) + " " + path});
        seen.clear();
    }

    // The client reads the redirect as its refusal of the write.
    local.server().Post("/api/v2/qso", [&](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_redirect("/target", 302);
    });
    local.server().Delete("/api/v2/qso/5", [&](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_redirect("/target", 303);
    });
    // Through the client, a write answered with a redirect becomes a rejected error. Its code is
    // "unknown" and its message is "no message" because the redirect carries no error object.
    const WavelogClient client(WavelogConfiguration(*Url::parse(local.url("")), "wl2_test_token", 7),
                               std::make_shared<CurlHttpTransport>());
    const std::vector<std::pair<std::function<void()>, std::string>> writes = {
        {[&] { client.importADIF("<CALL:5>DL1AB<EOR>"); },
         "Wavelog rejected the request (HTTP 302, unknown): no message"},
        {[&] { client.deleteQSO(5); }, "Wavelog rejected the request (HTTP 303, unknown): no message"},
    };
    for (const auto& [write, text] : writes) {
        try {
            write();
            ADD_FAILURE() << "no error; expected \"" << text << "\"";
        } catch (const WavelogClientError& error) {
            EXPECT_EQ(error.errorCase(), WavelogClientError::Case::rejected);
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/v2/qso", "DELETE /api/v2/qso/5"}));
}

// For each variable, the proxy points at a RawServer that would answer "proxy", and both no_proxy
// spellings are removed so nothing exempts loopback. The real reply and zero proxy connections
// show the variable was ignored.
TEST(HttpTransport, PlainHTTPNeverGoesThroughAProxy) {
    for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        LocalServer local;
        local.server().Get(
            "/api/v2/station", [](const httplib::Request& request, httplib::Response& response) {
                response.set_content("real " + request.get_header_value("Authorization"), "text/plain");
            });
        RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
        const ScopedEnvironment noProxy("no_proxy", nullptr);
        const ScopedEnvironment noProxyUpper("NO_PROXY", nullptr);
        const ScopedEnvironment proxyVariable(variable, proxy.url().c_str());

        const HttpResponse response = CurlHttpTransport().send(get(local.url("/api/v2/station")));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "real Bearer wl2_test_token");
        EXPECT_EQ(proxy.connections(), 0);
    }
}

TEST(HttpTransport, FailuresAreTransportErrorsOfTheirKind) {
    FakeWavelogServer server;
    const std::string url = server.baseURL() + "/api/v2/station";
    CurlHttpTransport transport;

    // A port nobody listens on: take one from a server that has stopped.
    int closedPort = 0;
    {
        // The port is read from a server that has already stopped, so a connection to it is
        // refused.
        LocalServer gone;
        closedPort = gone.port();
    }
    std::string text;
    EXPECT_EQ(failureKind(transport, get("http://127.0.0.1:" + std::to_string(closedPort) + "/"), &text),
              HttpTransportError::Kind::connectionFailed);
    EXPECT_TRUE(text.starts_with("Could not connect to the Wavelog server: ")) << text;

    server.injectDroppedConnection();
    EXPECT_EQ(failureKind(transport, get(url)), HttpTransportError::Kind::connectionLost);

    // Each stall lasts 4000 ms against a 1000 ms timeout, once before the headers and once after
    // them. Both must end as timedOut well before the stall is over (under 3500 ms). The message
    // gives the limit in whole seconds: 1000 ms reads "1 seconds".
    HttpRequest quick = get(url);
    quick.timeout = std::chrono::milliseconds(1000);
    for (bool afterHeaders : {false, true}) {
        server.injectStall(std::chrono::milliseconds(4000), afterHeaders);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failureKind(transport, quick, &text), HttpTransportError::Kind::timedOut) << afterHeaders;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
        EXPECT_NE(text.find("no data arrived for 1 seconds"), std::string::npos) << text;
    }

    CurlHttpTransport::Options small;
    small.maxResponseBytes = 64;
    // A 1002-byte body against a limit of 64 bytes must fail as responseTooLarge instead of being
    // returned cut short.
    server.injectReply(200, std::string(1000, ' ') + "{}");
    EXPECT_EQ(failureKind(CurlHttpTransport(small), get(url)), HttpTransportError::Kind::responseTooLarge);

    // After all of that the same transport still works.
    EXPECT_EQ(transport.send(get(url)).status, 401);
}

// An SSH banner and an unknown HTTP version are not failures of the transport. Both return a
// response with no status, and the client turns that into "invalid response". Each RawServer
// answers one connection, so the client case gets a fresh one.
TEST(HttpTransport, ReplyThatIsNotHTTPHasNoStatus) {
    for (const std::string reply : {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/9.9 200 OK\r\n\r\n{}"}) {
        SCOPED_TRACE(reply);
        {
            RawServer raw(reply);
            const HttpResponse response = CurlHttpTransport().send(get(raw.url() + "/api/v2/station"));
            EXPECT_EQ(response.status, std::nullopt);
        }
        RawServer raw(reply);
        const WavelogClient client(WavelogConfiguration(*Url::parse(raw.url()), "wl2_test_token"));
        try {
            client.listStations();
            ADD_FAILURE() << "no error";
        } catch (const WavelogClientError& error) {
            EXPECT_STREQ(error.what(), "Wavelog returned an invalid response.");
        }
    }
}

// A request of a thread whose stop is requested ends at once, whatever
// stage it is in, as a cancellation rather than a failure of the server.
TEST(HttpTransport, ARequestEndsAtOnceWhenItsThreadIsStopped) {
    // The stall of 30 s far outlasts the test. After 200 ms the request is stuck, before or after
    // the headers, and the stop must end it within 500 ms as a CancellationError instead of a
    // transport failure.
    FakeWavelogServer server;
    server.addToken("wl2_test_token", server.addUser());
    const std::string url = server.baseURL() + "/api/v2/station";
    for (bool afterHeaders : {false, true}) {
        server.injectStall(std::chrono::seconds(30), afterHeaders);
        std::stop_source stop;
        std::atomic<bool> cancelled{false};
        std::thread request([&] {
            // send takes no stop token. The token reaches it only through this scope, set on the
            // request's own thread.
            const cancellation::Scope scope(stop.get_token());
            try {
                CurlHttpTransport().send(get(url));
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto started = std::chrono::steady_clock::now();
        stop.request_stop();
        request.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << afterHeaders;
        EXPECT_TRUE(cancelled) << afterHeaders;
    }
    // A stop requested before the request starts sends nothing.
    server.clearRequests();
    std::stop_source stopped;
    stopped.request_stop();
    const cancellation::Scope scope(stopped.get_token());
    EXPECT_THROW(CurlHttpTransport().send(get(url)), CancellationError);
    EXPECT_TRUE(server.requests().empty());
}

// Reads reuse the connection of the request before; a kept connection the
// server has closed is replaced, and the read still answered.
TEST(HttpTransport, ReadsReuseTheirConnectionAndOutliveItsClosing) {
    // The first connection is dropped when /c arrives. The log shows /c sent again on connection 1
    // and /d then reusing connection 1, so the read is retried on a new connection and that
    // connection is kept.
    ScriptedServer server([](int connection, const std::string&, const std::string& path) {
        return connection == 0 && path == "/c" ? ScriptedServer::Action::drop : ScriptedServer::Action::answer;
    });
    const CurlHttpTransport transport;
    for (const char* path : {"/a", "/b", "/c", "/d"}) {
        // Each reply replaces the leftover text in room, on the first connection and after the
        // retry alike.
        std::string room = "left over";
        HttpRequest request = get(server.url(path));
        request.replyRoom = &room;
        const HttpResponse response = transport.send(request);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, std::string("reply to ") + path);
    }
    EXPECT_EQ(server.log(), (std::vector<std::string>{"0 GET /a", "0 GET /b", "0 GET /c", "1 GET /c", "1 GET /d"}));
}

// curl sends a request again when a kept connection closes before the reply;
// a write must never meet that: it goes out once, on a connection of its own.
TEST(HttpTransport, AWriteIsNeverSentOverAKeptConnection) {
    // The server drops every write. Because the write goes out once on a connection of its own
    // (1), it fails as connectionLost instead of being resent. log[2].substr(1) skips the
    // connection index, since the last read may reuse connection 0 or open a new one.
    for (const char* method : {"POST", "PATCH", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        ScriptedServer server([](int, const std::string& seen, const std::string&) {
            return seen == "GET" ? ScriptedServer::Action::answer : ScriptedServer::Action::drop;
        });
        const CurlHttpTransport transport;
        EXPECT_EQ(transport.send(get(server.url("/read"))).status, 200);
        HttpRequest write = get(server.url("/write"));
        write.method = method;
        if (std::string_view(method) != "DELETE")
            write.body = "{}";
        EXPECT_EQ(failureKind(transport, write), HttpTransportError::Kind::connectionLost);
        EXPECT_EQ(transport.send(get(server.url("/read"))).status, 200);
        const auto log = server.log();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], "0 GET /read");
        EXPECT_EQ(log[1], "1 " + std::string(method) + " /write");
        EXPECT_EQ(log[2].substr(1), " GET /read");
    }
}

// An idle connection ties up a server's worker: a write's connection ends with
// its reply, and a handle asked for another server lets the old one go.
TEST(HttpTransport, AWriteClosesItsConnectionAndAReadKeepsOnlyOne) {
    // closedSoon polls for up to 200 × 5 ms, about one second, for the server to see the expected
    // closes in order.
    const auto answer = [](int, const std::string&, const std::string&) { return ScriptedServer::Action::answer; };
    ScriptedServer first(answer);
    ScriptedServer second(answer);
    const CurlHttpTransport transport;
    const auto closedSoon = [](const ScriptedServer& server, const std::vector<int>& expected) {
        for (int i = 0; i < 200 && server.closed() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server.closed();
    };
    EXPECT_EQ(transport.send(get(first.url("/a"))).status, 200);
    HttpRequest write = get(first.url("/w"));
    write.method = "POST";
    write.body = "{}";
    EXPECT_EQ(transport.send(write).status, 200);
    // The POST's connection 1 closes after its reply, while the earlier read connection 0 stays
    // open and serves /b.
    EXPECT_EQ(closedSoon(first, {1}), std::vector<int>{1});
    EXPECT_EQ(transport.send(get(first.url("/b"))).status, 200);
    EXPECT_EQ(first.log(), (std::vector<std::string>{"0 GET /a", "1 POST /w", "0 GET /b"}));
    EXPECT_EQ(transport.send(get(second.url("/c"))).status, 200);
    // Asking for the second server makes the transport let go of its connection to the first, so
    // connection 0 is closed after 1.
    EXPECT_EQ(closedSoon(first, {1, 0}), (std::vector<int>{1, 0}));
}

// A stop reaches a request on a kept connection at once, and the connection
// it cut is not used again.
TEST(HttpTransport, AStopEndsARequestOnAKeptConnection) {
    // /slow is held on connection 0, which the earlier /a request left open. After the stop cuts
    // it, /b must go out on a new connection 1.
    ScriptedServer server([](int connection, const std::string&, const std::string& path) {
        return connection == 0 && path == "/slow" ? ScriptedServer::Action::hold : ScriptedServer::Action::answer;
    });
    const CurlHttpTransport transport;
    EXPECT_EQ(transport.send(get(server.url("/a"))).status, 200);
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::thread request([&] {
        const cancellation::Scope scope(stop.get_token());
        try {
            transport.send(get(server.url("/slow")));
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    stop.request_stop();
    request.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(transport.send(get(server.url("/b"))).body, "reply to /b");
    EXPECT_EQ(server.log(), (std::vector<std::string>{"0 GET /a", "0 GET /slow", "1 GET /b"}));
}

// The stall lasts 300 ms after the headers and then resumes, and the whole body must still be
// read.
TEST(HttpTransport, StalledReplyThatResumesInTimeIsReadWhole) {
    FakeWavelogServer server;
    server.addToken("wl2_test_token", server.addUser());
    server.injectStall(std::chrono::milliseconds(300), true);
    const HttpResponse response = CurlHttpTransport().send(get(server.baseURL() + "/api/v2/station"));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.starts_with("{\"data\":[]")) << response.body;
}

// The server's certificate is not trusted by default. That must fail as tlsFailure before any
// request reaches the server, which is why requests() stays empty.
TEST(HttpTransport, UntrustedOrMismatchedCertificateIsRefused) {
    FakeWavelogServer server(FakeWavelogServer::Options{.basePath = "", .https = true});
    server.addToken("wl2_test_token", server.addUser());
    const std::string url = server.baseURL() + "/api/v2/station";
    std::string text;
    EXPECT_EQ(failureKind(CurlHttpTransport(), get(url), &text), HttpTransportError::Kind::tlsFailure);
    EXPECT_TRUE(text.starts_with("Could not connect to the Wavelog server: the secure connection failed"))
        << text;
    EXPECT_TRUE(server.requests().empty());

    // Trusting the certificate proves the server side works ...
    CurlHttpTransport::Options trusting;
    // Trusting the PEM certificate allows 127.0.0.1. The same certificate fails for "localhost",
    // because the host name is checked as well as the chain.
    trusting.trustedCertificatesPEM = server.certificatePEM();
    EXPECT_EQ(CurlHttpTransport(trusting).send(get(url)).status, 200);
    // ... and the host name is still checked: the certificate names 127.0.0.1 only.
    EXPECT_EQ(failureKind(CurlHttpTransport(trusting),
                          get("https://localhost:" + std::to_string(server.port()) + "/api/v2/station")),
              HttpTransportError::Kind::tlsFailure);
}

} // namespace
} // namespace tolvan
