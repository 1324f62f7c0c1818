/*
 * Header lookup shared by requests and replies, and the single process-wide transport, which is
 * built on the first call to shared() and handed out as that same shared pointer on every later
 * call.
 */
#include "Platform/HttpTransport.hpp"

#include <algorithm>

#include "Platform/CurlHttpTransport.hpp"

namespace tolvan {

namespace {

// Unequal lengths compare unequal, because the four-iterator std::equal checks both ends; only A
// to Z fold, so every other byte must match exactly.
bool asciiCaseEqual(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (asciiCaseEqual(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

const std::string* HttpResponse::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::shared_ptr<const HttpTransport> HttpTransport::shared() {
    static const std::shared_ptr<const HttpTransport> transport = std::make_shared<CurlHttpTransport>();
    return transport;
}

} // namespace tolvan
