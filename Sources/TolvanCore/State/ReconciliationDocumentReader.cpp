#include "State/ReconciliationDocumentReader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "Platform/Json.hpp"

namespace tolvan {
namespace {

namespace od = simdjson::ondemand;

// The text is not in the plain form this reader takes: the tree reader
// decides, with its own result or error.
struct NotPlain {};

template <typename T> T take(simdjson::simdjson_result<T> result) {
    T value;
    if (std::move(result).get(value) != simdjson::SUCCESS)
        throw NotPlain{};
    return value;
}

// The token of a scalar, without the white space simdjson leaves behind it.
std::string_view tokenOf(od::value& value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
    return token;
}

bool digitsAt(std::string_view token, std::size_t& at) {
    const std::size_t start = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9')
        ++at;
    return at != start;
}

// The JSON grammar of a number: simdjson does not check a token it is not
// asked to convert, and refuses numbers beyond a double that the tree
// reader keeps as text.
bool isNumberToken(std::string_view token) {
    std::size_t at = 0;
    if (at < token.size() && token[at] == '-')
        ++at;
    if (at < token.size() && token[at] == '0')
        ++at;
    else if (!digitsAt(token, at))
        return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digitsAt(token, at))
            return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-'))
            ++at;
        if (!digitsAt(token, at))
            return false;
    }
    return at == token.size();
}

// Looks at every byte of a value the reader does not use, so that a
// document the tree reader refuses is never taken.
void validate(od::value value) {
    switch (take(value.type())) {
    case od::json_type::object:
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            take(field.unescaped_key());
            validate(field.value());
        }
        return;
    case od::json_type::array:
        for (auto element : take(value.get_array()))
            validate(take(std::move(element)));
        return;
    case od::json_type::string:
        take(value.get_string());
        return;
    case od::json_type::number:
        if (!isNumberToken(tokenOf(value)))
            throw NotPlain{};
        return;
    case od::json_type::boolean: {
        const std::string_view token = tokenOf(value);
        if (token != "true" && token != "false")
            throw NotPlain{};
        return;
    }
    case od::json_type::null:
        if (tokenOf(value) != "null")
            throw NotPlain{};
        return;
    }
    throw NotPlain{};
}

bool isNull(od::value& value) {
    if (take(value.type()) != od::json_type::null)
        return false;
    if (tokenOf(value) != "null")
        throw NotPlain{};
    return true;
}

// A plain integer within 64 bits; whole numbers written otherwise ("5.0",
// "5e0") are the tree reader's.
std::int64_t int64Of(od::value& value) {
    if (take(value.type()) != od::json_type::number)
        throw NotPlain{};
    const std::string_view token = tokenOf(value);
    if (!isNumberToken(token) || token.find_first_of(".eE") != std::string_view::npos)
        throw NotPlain{};
    std::int64_t result = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), result);
    if (error != std::errc() || end != token.data() + token.size())
        throw NotPlain{};
    return result;
}

void assignString(std::string& out, od::value& value) {
    const std::string_view text = take(value.get_string());
    out.assign(text.data(), text.size());
}

// Names in sorted order, as the writer puts them: the next name is tried
// first, then all of them.
template <std::size_t N> class NameTable {
public:
    explicit NameTable(std::array<std::string_view, N> names) : names_(names) {}
    int find(std::string_view key, std::size_t& next) const {
        if (next < N && names_[next] == key)
            return static_cast<int>(next++);
        for (std::size_t i = 0; i < N; ++i) {
            if (names_[i] == key) {
                next = i + 1;
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string_view operator[](std::size_t i) const { return names_[i]; }

private:
    std::array<std::string_view, N> names_;
};

// The snapshot's fields by name; the four newer ones read as "" when
// missing or null.
struct SnapshotFields {
    std::array<std::string QSOEditableSnapshot::*, 26> members{};
    std::array<bool, 26> optional{};
    std::uint32_t requiredMask = 0;
    NameTable<26> names;

    static std::array<std::string_view, 26> sortedNames() {
        std::array<std::string_view, 26> names{};
        for (std::size_t i = 0; i < names.size(); ++i)
            names[i] = QSOEditableSnapshot::fields()[i].name;
        std::sort(names.begin(), names.end());
        return names;
    }
    SnapshotFields() : names(sortedNames()) {
        for (std::size_t i = 0; i < 26; ++i) {
            for (const auto& field : QSOEditableSnapshot::fields()) {
                if (field.name == names[i]) {
                    members[i] = field.member;
                    optional[i] = field.name == "receiveBand" || field.name == "power" ||
                                  field.name == "cqZone" || field.name == "ituZone";
                }
            }
            if (!optional[i])
                requiredMask |= 1u << i;
        }
    }
};

const SnapshotFields& snapshotFields() {
    static const SnapshotFields fields;
    return fields;
}

void readSnapshot(od::value value, QSOEditableSnapshot& snapshot) {
    const SnapshotFields& fields = snapshotFields();
    std::uint32_t seen = 0;
    std::size_t next = 0;
    for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        const std::string_view key = take(field.unescaped_key());
        od::value fieldValue = field.value();
        const int index = fields.names.find(key, next);
        if (index < 0) {
            validate(fieldValue);
            continue;
        }
        std::string& out = snapshot.*fields.members[static_cast<std::size_t>(index)];
        if (fields.optional[static_cast<std::size_t>(index)] && isNull(fieldValue))
            out.clear();
        else
            assignString(out, fieldValue);
        seen |= 1u << index;
    }
    if ((seen & fields.requiredMask) != fields.requiredMask)
        throw NotPlain{};
    for (std::size_t i = 0; i < 26; ++i)
        if (!(seen & (1u << i)))
            (snapshot.*fields.members[i]).clear();
}

enum LinkField {
    rumlogContentHash,
    rumlogRowID,
    rumlogSnapshot,
    semanticIdentityHash,
    wavelogContentHash,
    wavelogID,
    wavelogSnapshot,
};

const NameTable<7>& linkNames() {
    static const NameTable<7> names({"rumlogContentHash", "rumlogRowID", "rumlogSnapshot", "semanticIdentityHash",
                                     "wavelogContentHash", "wavelogID", "wavelogSnapshot"});
    return names;
}

void readLink(od::value value, ReconciliationLink& link) {
    constexpr std::uint32_t required = (1u << rumlogContentHash) | (1u << rumlogSnapshot) |
                                       (1u << semanticIdentityHash) | (1u << wavelogContentHash) |
                                       (1u << wavelogID) | (1u << wavelogSnapshot);
    std::uint32_t seen = 0;
    std::size_t next = 0;
    link.rumlogRowID.reset();
    for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        const std::string_view key = take(field.unescaped_key());
        od::value fieldValue = field.value();
        const int index = linkNames().find(key, next);
        switch (index) {
        case rumlogContentHash:
            assignString(link.rumlogContentHash, fieldValue);
            break;
        case rumlogRowID:
            if (isNull(fieldValue))
                link.rumlogRowID.reset();
            else
                link.rumlogRowID = int64Of(fieldValue);
            break;
        case rumlogSnapshot:
            readSnapshot(fieldValue, link.rumlogSnapshot);
            break;
        case semanticIdentityHash:
            assignString(link.semanticIdentityHash, fieldValue);
            break;
        case wavelogContentHash:
            assignString(link.wavelogContentHash, fieldValue);
            break;
        case wavelogID:
            link.wavelogID = int64Of(fieldValue);
            break;
        case wavelogSnapshot:
            readSnapshot(fieldValue, link.wavelogSnapshot);
            break;
        default:
            validate(fieldValue);
            continue;
        }
        seen |= 1u << index;
    }
    if ((seen & required) != required)
        throw NotPlain{};
}

// A member name of "links" in the form the writer gives an id: no sign
// but a minus, no leading zero. "+7" and "07" are the tree reader's.
std::int64_t idOf(std::string_view key) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size() || key.empty())
        throw NotPlain{};
    const std::string_view digits = key.front() == '-' ? key.substr(1) : key;
    if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || key.front() == '-')))
        throw NotPlain{};
    return id;
}

// The text of a value the reader hands to the tree reader whole.
std::string_view rawTextOf(od::value& value) {
    switch (take(value.type())) {
    case od::json_type::object:
        return take(take(value.get_object()).raw_json());
    case od::json_type::array:
        return take(take(value.get_array()).raw_json());
    default:
        return tokenOf(value);
    }
}

// Hands each member of a "links" object to `takeLink`, read into `scratch`.
template <typename TakeLink> void readLinks(od::value value, ReconciliationLink& scratch, TakeLink& takeLink) {
    for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        const std::int64_t id = idOf(take(field.unescaped_key()));
        readLink(field.value(), scratch);
        takeLink(id, scratch);
    }
}

// simdjson reads a little past the text's end: a text without that room is
// copied.
od::document iterate(od::parser& parser, const std::string& text, std::unique_ptr<char[]>& copy,
                     const char*& data) {
    data = text.data();
    std::size_t capacity = text.capacity();
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        copy = std::make_unique_for_overwrite<char[]>(text.size() + simdjson::SIMDJSON_PADDING);
        std::copy(text.begin(), text.end(), copy.get());
        std::fill_n(copy.get() + text.size(), simdjson::SIMDJSON_PADDING, '\0');
        data = copy.get();
        capacity = text.size() + simdjson::SIMDJSON_PADDING;
    }
    return take(parser.iterate(data, text.size(), capacity));
}

// Where the walk found the document's "links" object, for the reading in
// pieces: how often it occurs and at which offset its value starts.
struct LinksPlace {
    int count = 0;
    std::size_t offset = 0;
};

// Walks the whole document: every member but "links" goes through the tree
// reader (they are few and small); each link is read into a scratch link
// and handed to `takeLink`. A repeated "links" starts the links over.
template <typename TakeLink, typename Restart>
ReconciliationState walkWhole(const std::string& text, TakeLink& takeLink, Restart& restart,
                              LinksPlace* place = nullptr) {
    // The tree reader takes a byte-order mark, simdjson does not.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF"))
        throw NotPlain{};
    od::parser parser;
    std::unique_ptr<char[]> copy;
    const char* data = nullptr;
    od::document document = iterate(parser, text, copy, data);
    json::Json rest = json::Json::object();
    ReconciliationLink scratch;
    for (auto member : take(document.get_object())) {
        od::field field = take(std::move(member));
        const std::string key(take(field.unescaped_key()));
        od::value value = field.value();
        if (key == "links") {
            if (place) {
                ++place->count;
                place->offset = static_cast<std::size_t>(value.raw_json_token().data() - data);
            }
            restart();
            readLinks(value, scratch, takeLink);
            rest[key] = json::Json::object();
            continue;
        }
        try {
            rest[key] = json::parse(rawTextOf(value));
        } catch (const json::DecodingError&) {
            throw NotPlain{};
        }
    }
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        throw NotPlain{};
    try {
        return ReconciliationState::fromJSON(rest);
    } catch (const json::DecodingError&) {
        throw NotPlain{};
    }
}

bool startsMember(char c) { return (c >= '0' && c <= '9') || c == '-'; }

// The document as the writer lays it out, its links read a piece of about a
// megabyte at a time: the structural index of the whole text would take
// nearly as much memory again as the text. The document's other members are
// read from the text without the links' contents (the skeleton), which must
// hold exactly one "links", an empty object just where they were cut out;
// each piece of links must read as an object of its own. Anything else is
// not this form.
template <typename TakeLink> ReconciliationState walkInPieces(const std::string& text, TakeLink& takeLink) {
    constexpr std::size_t pieceSize = 1 << 20;
    constexpr std::string_view linksKey = "\"links\":{";
    const std::size_t open = text.find(linksKey);
    if (open == std::string::npos)
        throw NotPlain{};
    const std::size_t first = open + linksKey.size();
    // The member after the links, in the writer's order of keys.
    std::size_t close = std::string::npos;
    for (std::string_view after : {"},\"localSnapshotVersion\":", "},\"pendingChanges\":", "},\"stationID\":"}) {
        close = text.rfind(after);
        if (close != std::string::npos)
            break;
    }
    if (close == std::string::npos || close <= first)
        throw NotPlain{};

    std::string skeleton;
    skeleton.reserve(first + (text.size() - close) + simdjson::SIMDJSON_PADDING);
    skeleton.append(text, 0, first).append(text, close, std::string::npos);
    LinksPlace place;
    auto none = [](std::int64_t, ReconciliationLink&) { throw NotPlain{}; };
    auto nothing = [] {};
    ReconciliationState head = walkWhole(skeleton, none, nothing, &place);
    if (place.count != 1 || place.offset != first - 1)
        throw NotPlain{};

    od::parser parser;
    std::string piece;
    ReconciliationLink scratch;
    for (std::size_t at = first; at < close;) {
        std::size_t cut = close;
        for (std::size_t search = at + pieceSize; search < close;) {
            const std::size_t found = text.find("}},\"", search);
            if (found == std::string::npos || found + 4 >= close)
                break;
            if (startsMember(text[found + 4])) {
                cut = found + 2;
                break;
            }
            search = found + 1;
        }
        const std::size_t size = cut - at + 2;
        if (piece.capacity() < size + simdjson::SIMDJSON_PADDING)
            piece.reserve(size + simdjson::SIMDJSON_PADDING);
        piece.assign(1, '{').append(text, at, cut - at).push_back('}');
        od::document document = take(parser.iterate(piece.data(), piece.size(), piece.capacity()));
        for (auto member : take(document.get_object())) {
            od::field field = take(std::move(member));
            const std::int64_t id = idOf(take(field.unescaped_key()));
            readLink(field.value(), scratch);
            takeLink(id, scratch);
        }
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
            throw NotPlain{};
        at = cut + 1;
    }
    return head;
}

// In pieces when the document has the writer's form, else whole.
template <typename TakeLink, typename Restart>
ReconciliationState walk(const std::string& text, TakeLink&& takeLink, Restart&& restart) {
    try {
        return walkInPieces(text, takeLink);
    } catch (const NotPlain&) {
        restart();
    }
    return walkWhole(text, takeLink, restart);
}

ReconciliationState treeRead(const std::string& text) {
    return ReconciliationState::fromJSON(json::parse(text));
}

} // namespace

const std::size_t ReconciliationDocumentReader::padding = simdjson::SIMDJSON_PADDING;

ReconciliationSummary ReconciliationSummary::of(const ReconciliationState& state) {
    ReconciliationSummary summary;
    summary.head = state;
    summary.head.links.clear();
    summary.linkCount = state.links.size();
    summary.linkedRowIDs.reserve(state.links.size());
    for (const auto& [id, link] : state.links)
        if (link.rumlogRowID)
            summary.linkedRowIDs.push_back(*link.rumlogRowID);
    std::sort(summary.linkedRowIDs.begin(), summary.linkedRowIDs.end());
    summary.linkedRowIDs.erase(std::unique(summary.linkedRowIDs.begin(), summary.linkedRowIDs.end()),
                               summary.linkedRowIDs.end());
    return summary;
}

bool ReconciliationSummary::holdsRow(std::int64_t rowID) const {
    return std::binary_search(linkedRowIDs.begin(), linkedRowIDs.end(), rowID);
}

ReconciliationState ReconciliationDocumentReader::read(const std::string& text) {
    std::map<std::int64_t, ReconciliationLink> links;
    try {
        ReconciliationState state = walk(
            text,
            [&links](std::int64_t id, ReconciliationLink& link) {
                // A repeated id: the later member wins, as in the tree.
                links.insert_or_assign(id, std::move(link));
            },
            [&links] { links.clear(); });
        state.links = std::move(links);
        return state;
    } catch (const NotPlain&) {
        links.clear();
        return treeRead(text);
    }
}

ReconciliationSummary ReconciliationDocumentReader::summary(const std::string& text) {
    // The row id of each link in the order read; of a repeated id the later
    // member wins, as in the tree.
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;
    try {
        ReconciliationSummary summary;
        summary.head = walk(
            text, [&rows](std::int64_t id, ReconciliationLink& link) { rows.emplace_back(id, link.rumlogRowID); },
            [&rows] { rows.clear(); });
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first)
                continue;
            ++summary.linkCount;
            if (rows[i].second)
                summary.linkedRowIDs.push_back(*rows[i].second);
        }
        std::sort(summary.linkedRowIDs.begin(), summary.linkedRowIDs.end());
        summary.linkedRowIDs.erase(std::unique(summary.linkedRowIDs.begin(), summary.linkedRowIDs.end()),
                                   summary.linkedRowIDs.end());
        return summary;
    } catch (const NotPlain&) {
        rows.clear();
        return ReconciliationSummary::of(treeRead(text));
    }
}

} // namespace tolvan
