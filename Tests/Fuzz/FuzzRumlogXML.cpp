// Any bytes: the parser either fails with its own error or gives a message
// whose names are lower-cased, whose values are trimmed, which survives its
// JSON form and from which an identity can be made.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Rumlog/RumlogXMLParser.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvan;
    RumlogPeerMessage message = [&] {
        try {
            return RumlogXMLParser{}.parse(std::span<const std::uint8_t>(data, size));
        } catch (const RumlogXMLParserError&) {
            return RumlogPeerMessage("", {});
        }
    }();
    check(message.rootElement == text::lowercased(message.rootElement));
    check(message.kind == rumlogMessageKindForRootElement(message.rootElement));
    for (const auto& [name, value] : message.fields) {
        check(name == text::lowercased(name));
        check(text::trimmed(value) == value);
        check(message[name] == value);
    }
    check(RumlogPeerMessage::fromJSON(json::parse(json::writeCompact(message.toJSON()))) == message);
    if (const auto identity = SemanticQSOIdentity::fromMessage(message)) {
        check(identity->sha256().size() == 64);
    }
    return 0;
}
