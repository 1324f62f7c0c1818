#pragma once

// A small element tree read with expat, for the peer side's XML: no document
// type declarations, so no entities and nothing external is ever loaded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct XmlElement {
    std::string name;
    std::string text; // the element's own character data
    std::vector<XmlElement> children;

    // The first child element of that name, or nullptr.
    const XmlElement* child(std::string_view childName) const;
};

// The root element, or nullopt when the text is not well-formed XML or has
// a document type declaration.
std::optional<XmlElement> parseXml(std::string_view text);

} // namespace standin
