/*
 * Keeps a contact's fields under upper-cased names, finds them without regard to case, takes the
 * fingerprint from the identity fields and writes the record as a one-record ADIF document.
 */
#include "Contact/ADIFRecord.hpp"

#include "Contact/ADIFIdentityFields.hpp"
#include "Contact/ADIFNameTable.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

using namespace adif;

ADIFRecord::ADIFRecord(std::vector<std::pair<std::string, std::string>> given) {
    for (auto& entry : given) {
        // A name that is already upper-case ASCII keeps its storage and gets no new string.
        if (needsUppercasing(entry.first)) {
            entry.first = text::uppercased(entry.first);
        }
    }
    fields.assign(given);
}

ADIFRecord::ADIFRecord(std::initializer_list<std::pair<std::string, std::string>> given)
    : ADIFRecord(std::vector<std::pair<std::string, std::string>>(given)) {}

std::optional<std::string_view> ADIFRecord::operator[](std::string_view name) const {
    if (!needsUppercasing(name)) {
        return fields.find(name);
    }
    return fields.find(text::uppercased(name));
}

std::optional<std::string> ADIFRecord::semanticIdentityHash() const {
    IdentityValues values;
    // Fills the eight values in the order of identityNames: call, the two dates, the two times,
    // band, submode, mode.
    fields.find(identityNames(), values);
    return identityHash(values);
}

std::string ADIFRecord::adifDocument() const {
    static constexpr std::string_view header = "<ADIF_VER:5>3.1.7<EOH>\r\n";
    static constexpr std::string_view trailer = "<EOR>\r\n";
    std::size_t size = header.size() + trailer.size();
    for (const auto& [name, value] : fields) {
        // 24 bounds the tag's bracket, colon and decimal length (at most 20 digits), so the
        // reserve covers the whole output in one allocation.
        size += name.size() + value.size() + 24;
    }
    std::string document;
    document.reserve(size);
    document.append(header);
    for (const auto& [name, value] : fields) {
        document.push_back('<');
        document.append(name);
        document.push_back(':');
        document.append(std::to_string(value.size()));
        document.push_back('>');
        document.append(value);
    }
    document.append(trailer);
    return document;
}


} // namespace tolvan
