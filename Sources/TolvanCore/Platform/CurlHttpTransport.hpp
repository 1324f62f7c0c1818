#pragma once

// HttpTransport on libcurl: easy handles kept between requests so that reads
// reuse the server's connection (writes always open their own), TLS peer and host
// verification always on, no proxy for plain HTTP, and redirects followed
// only for GET and only to the same scheme, host and port, so that the bearer
// token never leaves the server it was meant for and no write is sent twice.

#include <cstddef>
#include <memory>
#include <string>

#include "Platform/HttpTransport.hpp"

namespace tolvan {

class CurlHttpTransport final : public HttpTransport {
public:
    struct Options {
        // Extra trusted certificates (PEM) in place of the system's; empty
        // uses the system store. Verification itself cannot be turned off.
        std::string trustedCertificatesPEM;
        // Replies larger than this fail instead of exhausting memory.
        std::size_t maxResponseBytes = std::size_t{512} * 1024 * 1024;
        int maxRedirects = 5;
    };

    CurlHttpTransport();
    explicit CurlHttpTransport(Options options);
    ~CurlHttpTransport() override;

    struct Pool;

    HttpResponse send(const HttpRequest& request) const override;

private:
    Options options_;
    std::unique_ptr<Pool> pool_;
};

} // namespace tolvan
