#pragma once

// A parsed absolute or relative URL reference (RFC 3986 syntax). The text is
// kept exactly as given; the parts are views of it as the parser found them.

#include <optional>
#include <string>
#include <string_view>

namespace tolvan {

class Url {
public:
    // Absent when the text is not a URL reference: characters that a URL may
    // not hold (spaces, controls, non-ASCII, "<>\"{}|\\^`"), a "%" not
    // followed by two hexadecimal digits, a malformed bracketed host or a
    // port that is not all digits. A text without a scheme is a relative
    // reference and has no host.
    static std::optional<Url> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    const std::optional<std::string>& scheme() const noexcept { return scheme_; }
    // The host as written, an IPv6 literal without its brackets; absent
    // without an authority ("//").
    const std::optional<std::string>& host() const noexcept { return host_; }
    const std::optional<std::string>& port() const noexcept { return port_; }
    const std::string& path() const noexcept { return path_; }

    bool operator==(const Url&) const = default;

private:
    std::string text_;
    std::optional<std::string> scheme_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::string path_;
};

} // namespace tolvan
