#include "Rumlog/RumlogXMLParser.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

// Debian's expat is built with DTD support; its header declares the entity
// amplification limits only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include "Platform/Text.hpp"

namespace tolvan {

namespace {

// Datagrams are at most 64 KiB, so a real message never expands entities
// beyond this; past it, expat's amplification limit applies.
constexpr unsigned long long entityExpansionThreshold = 64 * 1024;
constexpr float maximumAmplification = 100.0F;

struct ParserState {
    XML_Parser parser = nullptr;
    // An exception may not unwind through expat's C frames: it is kept here
    // and the parse is stopped.
    std::exception_ptr failure;
    std::optional<std::string> rootElement;
    RumlogPeerMessage::Fields fields;
    int depth = 0;
    std::optional<std::string> currentField;
    std::string currentText;
};

template <typename Body> void guarded(void* userData, Body body) noexcept {
    auto& state = *static_cast<ParserState*>(userData);
    if (state.failure) {
        return; // expat may still report an end after a stop
    }
    try {
        body(state);
    } catch (...) {
        state.failure = std::current_exception();
        XML_StopParser(state.parser, XML_FALSE);
    }
}

void start(ParserState& state, const XML_Char* name) {
    if (state.depth == 0) {
        state.rootElement = text::lowercased(name);
    } else if (state.depth == 1) {
        state.currentField = text::lowercased(name);
        state.currentText.clear();
    }
    ++state.depth;
}

void end(ParserState& state, const XML_Char* name) {
    --state.depth;
    if (state.depth == 1 && state.currentField && text::lowercased(name) == *state.currentField) {
        state.fields.insert_or_assign(*state.currentField, std::string(text::trimmed(state.currentText)));
        state.currentField.reset();
        state.currentText.clear();
    }
}

void onStart(void* userData, const XML_Char* name, const XML_Char** /*attributes*/) {
    guarded(userData, [name](ParserState& state) { start(state, name); });
}

void onEnd(void* userData, const XML_Char* name) {
    guarded(userData, [name](ParserState& state) { end(state, name); });
}

void onCharacters(void* userData, const XML_Char* characters, int length) {
    guarded(userData, [characters, length](ParserState& state) {
        if (state.currentField) {
            state.currentText.append(characters, static_cast<std::size_t>(length));
        }
    });
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

std::string errorDescription(XML_Parser parser) {
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
    if (text == nullptr || *text == '\0') {
        return "unknown parser error";
    }
    return std::string(text) + " (line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser) + 1) + ")";
}

} // namespace

RumlogXMLParserError::RumlogXMLParserError(Case errorCase, std::string description, const std::string& text)
    : std::runtime_error(text), case_(errorCase), description_(std::move(description)) {}

RumlogXMLParserError RumlogXMLParserError::malformedXML(std::string description) {
    const std::string text = "Malformed RUMlog XML: " + description;
    return RumlogXMLParserError(Case::malformedXML, std::move(description), text);
}

RumlogXMLParserError RumlogXMLParserError::emptyDocument() {
    return RumlogXMLParserError(Case::emptyDocument, {}, "The datagram did not contain an XML root element.");
}

RumlogPeerMessage RumlogXMLParser::parse(std::span<const std::uint8_t> data) const {
    return parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

RumlogPeerMessage RumlogXMLParser::parse(std::string_view data) const {
    // Namespace processing stays off: XML_ParserCreate, not XML_ParserCreateNS.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        throw RumlogXMLParserError::malformedXML("out of memory");
    }
    ParserState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onCharacters);
    // No external entity handler is set, so expat never loads an external
    // entity or DTD; parameter entities are not parsed at all.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), entityExpansionThreshold);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), maximumAmplification);

    // Fed in chunks that fit expat's int length.
    constexpr std::size_t chunk = INT_MAX / 2;
    std::string_view rest = data;
    bool ok = true;
    do {
        const std::string_view piece = rest.substr(0, chunk);
        rest.remove_prefix(piece.size());
        ok = XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()),
                       rest.empty() ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
    } while (ok && !rest.empty());
    if (state.failure) {
        try {
            std::rethrow_exception(state.failure);
        } catch (const std::bad_alloc&) {
            throw RumlogXMLParserError::malformedXML("out of memory");
        } catch (const std::exception& error) {
            throw RumlogXMLParserError::malformedXML(error.what());
        }
    }
    if (!ok) {
        throw RumlogXMLParserError::malformedXML(errorDescription(parser.get()));
    }
    if (!state.rootElement) {
        throw RumlogXMLParserError::emptyDocument();
    }
    return RumlogPeerMessage(*state.rootElement, state.fields);
}

} // namespace tolvan
