/*
 * Builds an XmlElement tree from expat callbacks. startElement pushes a new element on the `open`
 * stack, characters appends text to the element on top, and endElement pops that element into its
 * parent, or into `root` when the stack empties. A document type declaration stops the parse and
 * sets `refused`, so no DTD or entity is ever read. Attributes are dropped. parseXml hands expat
 * the whole text in a single final call.
 */
#include "StandInXml.hpp"

#include <climits>
#include <memory>

#include <expat.h>

namespace standin {

namespace {

struct TreeBuilder {
    XML_Parser parser = nullptr;
    std::vector<XmlElement> open;
    std::optional<XmlElement> root;
    bool refused = false;
};

// Attributes are ignored; only the name is kept.
void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char**) {
    auto* builder = static_cast<TreeBuilder*>(data);
    builder->open.push_back(XmlElement{name, {}, {}});
}

void XMLCALL endElement(void* data, const XML_Char*) {
    auto* builder = static_cast<TreeBuilder*>(data);
    XmlElement done = std::move(builder->open.back());
    builder->open.pop_back();
    if (builder->open.empty())
        builder->root = std::move(done);
    else
        builder->open.back().children.push_back(std::move(done));
}

// expat can split one run of text across several calls, so the pieces are appended. Text on both
// sides of a child element ends up in one string, with its whitespace kept.
void XMLCALL characters(void* data, const XML_Char* text, int length) {
    auto* builder = static_cast<TreeBuilder*>(data);
    if (!builder->open.empty())
        builder->open.back().text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* builder = static_cast<TreeBuilder*>(data);
    builder->refused = true;
    // Stopping with XML_FALSE makes XML_Parse return an error. `refused` is checked as well, so
    // the document is rejected either way.
    XML_StopParser(builder->parser, XML_FALSE);
}

} // namespace

const XmlElement* XmlElement::child(std::string_view childName) const {
    for (const auto& element : children)
        if (element.name == childName)
            return &element;
    return nullptr;
}

std::optional<XmlElement> parseXml(std::string_view text) {
    // XML_Parse takes its length as an int, so longer text is refused.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    // The unique_ptr frees the parser on every return path.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser)
        return std::nullopt;
    TreeBuilder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), startElement, endElement);
    XML_SetCharacterDataHandler(parser.get(), characters);
    XML_SetStartDoctypeDeclHandler(parser.get(), doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK || builder.refused)
        return std::nullopt;
    // After a successful parse of well-formed input, the outermost element has closed and has been
    // moved into `root`.
    return std::move(builder.root);
}

} // namespace standin
