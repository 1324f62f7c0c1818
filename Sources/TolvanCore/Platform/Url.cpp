/*
 * Parses URL reference text in one forward pass over string views. The whole text is first checked
 * for allowed characters and well-formed percent escapes. Then an optional scheme is cut off, the
 * fragment and query are dropped, and what remains is split into authority and path. Only scheme,
 * host, port and path are stored, as copies kept beside the full text, and any structural error
 * gives nullopt rather than a partial Url.
 */
#include "Platform/Url.hpp"

#include <cctype>

namespace tolvan {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved, sub-delims, ":", "@", "/", "?", "#" and "%" (checked apart).
bool isURLCharacter(char c) {
    if (isAlpha(c) || isDigit(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '#':
    case '%':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

bool validPercentEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two more bytes that are both hexadecimal digits: "%41" passes, while "%4" at
        // the end or "%G1" fails.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return false;
    }
    return true;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    for (char c : text) {
        if (!isURLCharacter(c))
            return std::nullopt;
    }
    if (!validPercentEscapes(text))
        return std::nullopt;

    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (!rest.empty() && isAlpha(rest[0])) {
        // A scheme is taken only when the letter run reaches a ':', so "a/b:c" has none.
        // "localhost:8080" without "//" becomes scheme "localhost" with path "8080".
        std::size_t i = 1;
        while (i < rest.size() &&
               (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') {
            url.scheme_ = std::string(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    }

    const std::size_t fragmentStart = rest.find('#');
    std::string_view beforeFragment = rest.substr(0, fragmentStart);
    // A second '#' after the first makes the text invalid. The query (from the first '?') and the
    // fragment are not kept.
    if (fragmentStart != std::string_view::npos &&
        rest.substr(fragmentStart + 1).find('#') != std::string_view::npos)
        return std::nullopt;
    std::string_view hierarchy = beforeFragment.substr(0, beforeFragment.find('?'));

    if (hierarchy.substr(0, 2) == "//") {
        hierarchy.remove_prefix(2);
        const std::size_t authorityEnd = hierarchy.find('/');
        std::string_view authority = hierarchy.substr(0, authorityEnd);
        // The path keeps its leading '/'; with no '/' after the authority, the path is empty.
        url.path_ = authorityEnd == std::string_view::npos ? std::string()
                                                           : std::string(hierarchy.substr(authorityEnd));

        // User information up to the last '@' is dropped, so "//u@h:80/p" gives host "h", port
        // "80" and path "/p".
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view hostPart;
        std::string_view portPart;
        bool hasPort = false;
        // A bracketed host may hold only hexadecimal digits, ':' and '.', and only ":port" may
        // follow the ']'.
        if (!authority.empty() && authority[0] == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':')
                    return std::nullopt;
                hasPort = true;
                portPart = after.substr(1);
            }
            for (char c : hostPart) {
                if (!isHex(c) && c != ':' && c != '.')
                    return std::nullopt;
            }
        } else {
            // Without brackets the last ':' starts the port, and a host that still holds '[', ']'
            // or ':' is rejected.
            const std::size_t colon = authority.rfind(':');
            hostPart = authority.substr(0, colon);
            if (colon != std::string_view::npos) {
                hasPort = true;
                portPart = authority.substr(colon + 1);
            }
            if (hostPart.find_first_of("[]:") != std::string_view::npos)
                return std::nullopt;
        }
        for (char c : portPart) {
            if (!isDigit(c))
                return std::nullopt;
        }
        url.host_ = std::string(hostPart);
        // A trailing ':' with no digits leaves the port absent rather than empty.
        if (hasPort && !portPart.empty())
            url.port_ = std::string(portPart);
    } else {
        // Without an authority there is no host, and brackets may not appear in the path.
        if (hierarchy.find_first_of("[]") != std::string_view::npos)
            return std::nullopt;
        url.path_ = std::string(hierarchy);
    }
    return url;
}

} // namespace tolvan
