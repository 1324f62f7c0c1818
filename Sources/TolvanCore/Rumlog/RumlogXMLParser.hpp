#pragma once

// Reads one RUMlog XML datagram into a RumlogPeerMessage: the root element and
// the trimmed text of each direct child, text of deeper elements folded into
// their direct-child ancestor.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Rumlog/RumlogPeerMessage.hpp"

namespace tolvan {

class RumlogXMLParserError : public std::runtime_error {
public:
    enum class Case { malformedXML, emptyDocument };

    // "Malformed RUMlog XML: " + the parser's description.
    static RumlogXMLParserError malformedXML(std::string description);
    // "The datagram did not contain an XML root element."
    static RumlogXMLParserError emptyDocument();

    Case errorCase() const noexcept { return case_; }
    // The parser's description for malformedXML, empty otherwise.
    const std::string& description() const noexcept { return description_; }

    bool operator==(const RumlogXMLParserError& other) const noexcept {
        return case_ == other.case_ && description_ == other.description_;
    }

private:
    RumlogXMLParserError(Case errorCase, std::string description, const std::string& text);
    Case case_;
    std::string description_;
};

struct RumlogXMLParser {
    // Namespaces are not processed and external entities are never loaded;
    // entity expansion is bounded. Throws RumlogXMLParserError only.
    RumlogPeerMessage parse(std::span<const std::uint8_t> data) const;
    RumlogPeerMessage parse(std::string_view data) const;
};

} // namespace tolvan
