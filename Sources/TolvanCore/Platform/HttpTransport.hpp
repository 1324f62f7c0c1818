#pragma once

// The HTTP exchange behind the Wavelog client: one request, one reply, no
// cache, no retry. A transport failure is an HttpTransportError, never a reply.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order.
    HttpHeaders headers;
    std::optional<std::string> body;
    // Idle time-out: for connecting and for any stretch in which no bytes move.
    std::chrono::milliseconds timeout{15000};
    // Memory the reply's body may be written into (its text is dropped) and
    // which the caller takes back after: a run reading page after page keeps
    // one buffer, as fresh memory for each reply costs more than the reply.
    std::string* replyRoom = nullptr;

    // The value of the first header of that name (compared without regard to
    // ASCII case), or nullptr.
    const std::string* header(std::string_view name) const;

    bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
    // Room left after a body whose length the reply declared, for a reader
    // that pads the text to read it where it lies.
    static constexpr std::size_t roomAfterBody = 64;

    // Absent when the reply was not an HTTP response.
    std::optional<int> status;
    // The header fields of the final response, in arrival order.
    HttpHeaders headers;
    std::string body;

    const std::string* header(std::string_view name) const;

    bool operator==(const HttpResponse&) const = default;
};

// A request that did not produce a reply: no connection, a time-out, a TLS
// failure, a dropped connection, an oversized reply or an unusable request.
// The text is for the user and never holds header values.
class HttpTransportError : public std::runtime_error {
public:
    enum class Kind {
        connectionFailed,
        timedOut,
        tlsFailure,
        connectionLost,
        responseTooLarge,
        invalidRequest
    };

    HttpTransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends the request and waits for the whole reply. Safe to call from
    // several threads at once. Throws HttpTransportError.
    virtual HttpResponse send(const HttpRequest& request) const = 0;

    // The process-wide transport with the system's trusted certificates.
    static std::shared_ptr<const HttpTransport> shared();
};

} // namespace tolvan
