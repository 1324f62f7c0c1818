#include "State/ReconciliationDocumentReader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Platform/AtomicFile.hpp"
#include "Platform/ByteScan.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Json.hpp"
#include "Platform/OnDemandJson.hpp"

namespace tolvan {
namespace {

namespace od = simdjson::ondemand;

using ondemand::isNull;
using ondemand::isNumberToken;
using ondemand::stringOf;
using ondemand::take;
using ondemand::tokenOf;

// The text is not in the plain form this reader takes: the tree reader
// decides, with its own result or error.
using NotPlain = ondemand::GiveUp;

// take() for the members of a link, read for every field of every link:
// kept inline, as a call passes the member through memory.
[[gnu::always_inline]] inline od::field memberOf(simdjson::simdjson_result<od::field>&& member) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS)
        throw NotPlain{};
    return field;
}

// Looks at every byte of a value the reader does not use, so that a
// document the tree reader refuses is never taken.
void validate(od::value value) {
    ondemand::checkValue(value, 0);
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

// `keep` false: the value is only checked, as the summary needs.
template <bool keep> void assignString(std::string& out, od::value& value) {
    const std::string_view text = stringOf(value);
    if constexpr (keep)
        out.assign(text.data(), text.size());
}

// The first of `from`'s bytes that is a quote, a backslash or a slash, read
// eight at a time: a document is mostly short strings and hashes, and the
// writer's form of them holds none of the last two. `limit` when none is
// before it; words may reach past `limit` into the padding behind the text.
const char* nextQuoteEscapeOrSlash(const char* from, const char* limit) noexcept {
    for (; from < limit; from += 8) {
        const std::uint64_t word = bytes::load(from, 8);
        const std::uint64_t found =
            bytes::bytesEqual(word, '"') | bytes::bytesEqual(word, '\\') | bytes::bytesEqual(word, '/');
        if (found != 0) {
            const char* const at = from + std::countr_zero(found) / 8;
            return at < limit ? at : limit;
        }
    }
    return limit;
}

// Whether a link's text is byte for byte what the writer makes of it, told
// from where each token starts: the writer puts no space anywhere, so each
// token starts just past the structural character after the one before.
struct Layout {
    bool plain = true;
    // Where the next key or value has to start.
    const char* expect = nullptr;
    // The end of the text being read (padding follows it).
    const char* limit = nullptr;

    // `raw`: the key's raw text, as taken before it was unescaped;
    // `matched`: that text is known to be the name.
    void key(const char* raw, std::string_view name, bool matched) {
        if (raw - 1 != expect ||
            (!matched && (std::memcmp(raw, name.data(), name.size()) != 0 || raw[name.size()] != '"')))
            plain = false;
        expect = raw + name.size() + 2;
    }
    // A string as the writer writes it: plain printable text between quotes,
    // else the general writer's form of it.
    void string(std::string_view token, std::string_view text) {
        if (token.data() != expect)
            plain = false;
        else if (!hasEscapeOrSlash(token))
            plain = plain && token.size() == text.size() + 2;
        else
            plain = plain && token == json::writeCompact(json::Json(std::string(text)));
        expect = token.data() + token.size() + 1;
    }
    // A string token just where expected, without escapes, slashes or space
    // after it: the common case, which the first pass has checked in full.
    bool plainString(std::string_view token) {
        // The token reaches to the next one: in the writer's form a comma
        // or the object's end (simdjson would pass over a colon).
        const char after = token.data()[token.size()];
        if (token.data() != expect || token.size() < 2 || token.front() != '"' || token.back() != '"' ||
            (after != ',' && after != '}') || hasEscapeOrSlash(token))
            return false;
        expect = token.data() + token.size() + 1;
        return true;
    }
    // Past the opening quote, the first special byte must be the closing one.
    static bool hasEscapeOrSlash(std::string_view token) {
        if (token.size() < 2)
            return true;
        const char* const last = token.data() + token.size() - 1;
        return nextQuoteEscapeOrSlash(token.data() + 1, last + 1) != last;
    }
    void number(std::string_view token, std::int64_t value) {
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        if (token.data() != expect || token != std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)))
            plain = false;
        expect = token.data() + token.size() + 1;
    }
    // An object's opening, then its end once its last member was read.
    void open(std::string_view token) {
        if (token.data() != expect)
            plain = false;
        expect = token.data() + 1;
    }
    void close() {
        // Just past the last value, where its comma would be.
        if (*(expect - 1) != '}')
            plain = false;
        ++expect;
    }
};

// Names in sorted order, as the writer puts them: the next name is tried
// first, then all of them.
template <std::size_t N> class NameTable {
public:
    explicit NameTable(std::array<std::string_view, N> names) : names_(names) {
        for (std::size_t i = 0; i < N; ++i) {
            // The name and its closing quote, as words of 8 bytes.
            std::string quoted(names_[i]);
            quoted += '"';
            Pattern& pattern = patterns_[i];
            pattern.words = std::min(pattern.word.size(), (quoted.size() + 7) / 8);
            for (std::size_t w = 0; w < pattern.words; ++w) {
                char bytes[8] = {};
                char mask[8] = {};
                for (std::size_t b = 0; b < 8 && w * 8 + b < quoted.size(); ++b) {
                    bytes[b] = quoted[w * 8 + b];
                    mask[b] = '\xFF';
                }
                std::memcpy(&pattern.word[w], bytes, 8);
                std::memcpy(&pattern.mask[w], mask, 8);
            }
            pattern.whole = quoted.size() <= pattern.word.size() * 8;
        }
    }
    // The next name, matched against a key's raw text; -1 when it is not
    // that name (or is written with escapes). The key is followed by its
    // value and the room simdjson has past the text, so reading a word past
    // the name stays within the buffer.
    int findNext(const char* raw, std::size_t& next) const {
        if (next >= N || !matchesAt(next, raw))
            return -1;
        return static_cast<int>(next++);
    }
    // Whether name `i` and its closing quote start at `raw`.
    bool matchesAt(std::size_t i, const char* raw) const {
        const Pattern& pattern = patterns_[i];
        if (!pattern.whole)
            return std::memcmp(raw, names_[i].data(), names_[i].size()) == 0 && raw[names_[i].size()] == '"';
        for (std::size_t w = 0; w < pattern.words; ++w) {
            std::uint64_t word = 0;
            std::memcpy(&word, raw + w * 8, 8);
            if ((word ^ pattern.word[w]) & pattern.mask[w])
                return false;
        }
        return true;
    }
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
    struct Pattern {
        std::array<std::uint64_t, 4> word{};
        std::array<std::uint64_t, 4> mask{};
        std::size_t words = 0;
        bool whole = false;
    };
    std::array<std::string_view, N> names_;
    std::array<Pattern, N> patterns_{};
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

// A snapshot in the writer's form, checked on its bytes: every field once,
// in order, each a string without escapes or slashes. The first pass has
// checked the text's strings and characters; this checks what stands
// between them. Returns where the closing brace stands, or null when the
// text is anything else (then the field-by-field reading decides).
const char* plainSnapshotEnd(const char* at, const char* limit, const NameTable<26>& names) {
    if (at == nullptr || at >= limit || *at != '{')
        return nullptr;
    ++at;
    for (std::size_t i = 0; i < 26; ++i) {
        const std::string_view name = names[i];
        // "name":"
        // The name is matched in words that may reach into the padding
        // behind the text, never past it.
        if (static_cast<std::size_t>(limit - at) < name.size() + 4 || at[0] != '"' ||
            !names.matchesAt(i, at + 1) || at[2 + name.size()] != ':' || at[3 + name.size()] != '"')
            return nullptr;
        at += name.size() + 4;
        // One pass to the closing quote, refusing any escape or slash on the
        // way.
        at = nextQuoteEscapeOrSlash(at, limit);
        if (at >= limit || *at != '"')
            return nullptr;
        ++at;
        if (at >= limit || *at != (i + 1 < 26 ? ',' : '}'))
            return nullptr;
        if (i + 1 < 26)
            ++at;
    }
    return at;
}

// With `layout`, also whether its text is the writer's.
template <bool keep> void readSnapshot(od::value value, QSOEditableSnapshot& snapshot, Layout* layout = nullptr) {
    const SnapshotFields& fields = snapshotFields();
    if constexpr (!keep) {
        // Only checked: the writer's text needs no walk field by field, and
        // the value, left unread, is skipped over.
        if (layout != nullptr && layout->plain && layout->limit != nullptr) {
            const char* const start = value.raw_json_token().data();
            if (start == layout->expect) {
                if (const char* const end = plainSnapshotEnd(start, layout->limit, fields.names)) {
                    layout->expect = end + 2;
                    return;
                }
            }
        }
    }
    std::uint32_t seen = 0;
    std::size_t next = 0;
    if (layout)
        layout->open(value.raw_json_token());
    for (auto member : take(value.get_object())) {
        od::field field = memberOf(std::move(member));
        const char* const raw = field.key().raw();
        int index = fields.names.findNext(raw, next);
        const bool matched = index >= 0;
        if (layout && !matched)
            layout->plain = false;
        if (index < 0)
            index = fields.names.find(take(field.unescaped_key()), next);
        od::value fieldValue = field.value();
        if (index < 0) {
            validate(fieldValue);
            continue;
        }
        std::string& out = snapshot.*fields.members[static_cast<std::size_t>(index)];
        if (layout) {
            layout->key(raw, fields.names[static_cast<std::size_t>(index)], matched);
            const std::string_view token = fieldValue.raw_json_token();
            if (!layout->plainString(token)) {
                if (isNull(fieldValue)) {
                    if (!fields.optional[static_cast<std::size_t>(index)])
                        throw NotPlain{};
                    layout->plain = false;
                } else {
                    layout->string(token, stringOf(fieldValue));
                }
            }
        } else if (fields.optional[static_cast<std::size_t>(index)] && isNull(fieldValue)) {
            out.clear();
        } else {
            assignString<keep>(out, fieldValue);
        }
        seen |= 1u << index;
    }
    if ((seen & fields.requiredMask) != fields.requiredMask)
        throw NotPlain{};
    if (layout) {
        // Every field, each once (a repeat would have been out of order).
        if (seen != (1u << 26) - 1)
            layout->plain = false;
        layout->close();
    }
    if constexpr (keep)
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

// With `layout`, the snapshots are only checked and the rest is kept (what
// a run needs first), and the layout tells whether the text is the writer's.
template <bool keep> void readLink(od::value value, ReconciliationLink& link, Layout* layout = nullptr) {
    constexpr std::uint32_t required = (1u << rumlogContentHash) | (1u << rumlogSnapshot) |
                                       (1u << semanticIdentityHash) | (1u << wavelogContentHash) |
                                       (1u << wavelogID) | (1u << wavelogSnapshot);
    std::uint32_t seen = 0;
    std::size_t next = 0;
    int last = -1;
    link.rumlogRowID.reset();
    if (layout)
        layout->open(value.raw_json_token());
    // A hash, kept when asked for or for the layout.
    const auto hash = [layout](std::string& out, od::value& fieldValue) {
        if (!layout) {
            assignString<keep>(out, fieldValue);
            return;
        }
        const std::string_view token = fieldValue.raw_json_token();
        const std::string_view text = stringOf(fieldValue);
        out.assign(text.data(), text.size());
        layout->string(token, text);
    };
    for (auto member : take(value.get_object())) {
        od::field field = memberOf(std::move(member));
        const char* const raw = field.key().raw();
        int index = linkNames().findNext(raw, next);
        const bool matched = index >= 0;
        if (index < 0)
            index = linkNames().find(take(field.unescaped_key()), next);
        od::value fieldValue = field.value();
        if (layout && index >= 0) {
            // The writer leaves out only a missing row id.
            if (index != last + 1 && !(index == rumlogSnapshot && last == rumlogContentHash))
                layout->plain = false;
            last = index;
            layout->key(raw, linkNames()[static_cast<std::size_t>(index)], matched);
        }
        switch (index) {
        case rumlogContentHash:
            hash(link.rumlogContentHash, fieldValue);
            break;
        case rumlogRowID:
            if (isNull(fieldValue)) {
                link.rumlogRowID.reset();
                if (layout)
                    layout->plain = false;
            } else {
                const std::string_view token = fieldValue.raw_json_token();
                link.rumlogRowID = int64Of(fieldValue);
                if (layout)
                    layout->number(token, *link.rumlogRowID);
            }
            break;
        case rumlogSnapshot:
            readSnapshot<keep>(fieldValue, link.rumlogSnapshot, layout);
            break;
        case semanticIdentityHash:
            hash(link.semanticIdentityHash, fieldValue);
            break;
        case wavelogContentHash:
            hash(link.wavelogContentHash, fieldValue);
            break;
        case wavelogID: {
            const std::string_view token = fieldValue.raw_json_token();
            link.wavelogID = int64Of(fieldValue);
            if (layout)
                layout->number(token, link.wavelogID);
            break;
        }
        case wavelogSnapshot:
            readSnapshot<keep>(fieldValue, link.wavelogSnapshot, layout);
            break;
        default:
            if (layout)
                layout->plain = false;
            validate(fieldValue);
            continue;
        }
        seen |= 1u << index;
    }
    if ((seen & required) != required)
        throw NotPlain{};
    if (layout)
        layout->close();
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
template <bool keep, typename TakeLink>
void readLinks(od::value value, ReconciliationLink& scratch, TakeLink& takeLink) {
    for (auto member : take(value.get_object())) {
        od::field field = take(std::move(member));
        const std::int64_t id = idOf(take(field.unescaped_key()));
        readLink<keep>(field.value(), scratch);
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
template <bool keep, typename TakeLink, typename Restart>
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
            readLinks<keep>(value, scratch, takeLink);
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

// The bytes of a document, read where asked: a text in memory, or a file
// read a piece at a time.
class Source {
public:
    virtual ~Source() = default;
    virtual std::size_t size() const = 0;
    // Copies the bytes [offset, offset + length) to `out`.
    virtual void read(std::size_t offset, std::size_t length, char* out) const = 0;
    // Appends them to `out`.
    void append(std::size_t offset, std::size_t length, std::string& out) const {
        const std::size_t start = out.size();
        out.resize(start + length);
        read(offset, length, out.data() + start);
    }
};

class TextSource final : public Source {
public:
    explicit TextSource(const std::string& text) : text_(text) {}
    std::size_t size() const override { return text_.size(); }
    void read(std::size_t offset, std::size_t length, char* out) const override {
        text_.copy(out, length, offset);
    }

private:
    const std::string& text_;
};

class FileSource final : public Source {
public:
    explicit FileSource(const std::filesystem::path& path) : FileSource(path, files::openDocument(path)) {}
    FileSource(const std::filesystem::path& path, FileDescriptor file) : path_(path), file_(std::move(file)) {
        struct stat status {};
        if (::fstat(file_.get(), &status) != 0)
            throw files::FileError("Could not read \"" + path.string() + "\": " + std::strerror(errno));
        size_ = static_cast<std::size_t>(status.st_size);
    }
    std::size_t size() const override { return size_; }
    void read(std::size_t offset, std::size_t length, char* out) const override {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t count =
                ::pread(file_.get(), out + done, length - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw files::FileError("Could not read \"" + path_.string() + "\": " + std::strerror(errno));
            // The file was cut short under the reader: read it whole instead.
            if (count == 0)
                throw NotPlain{};
            done += static_cast<std::size_t>(count);
        }
    }

private:
    std::filesystem::path path_;
    FileDescriptor file_;
    std::size_t size_ = 0;
};

constexpr std::string_view betweenLinks = "}},\"";

// The text of a source from some offset on, in one buffer kept for every
// piece: one byte of room before it for the piece's opening brace, and room
// behind it for the closing one and what simdjson reads past the end, so
// that a piece is parsed where it was read. Never filled with zeros first.
class Window {
public:
    std::size_t size() const noexcept { return size_; }
    char operator[](std::size_t i) const noexcept { return buffer_[1 + i]; }
    std::size_t find(std::string_view text, std::size_t from) const noexcept {
        return std::string_view(buffer_.get() + 1, size_).find(text, from);
    }
    // Room for `size` bytes of text, the byte before them and the room behind.
    void reserve(std::size_t size) {
        const std::size_t needed = 1 + size + 1 + simdjson::SIMDJSON_PADDING;
        if (needed <= capacity_)
            return;
        const std::size_t capacity = std::max(needed, capacity_ + capacity_ / 2);
        auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
        if (buffer_)
            std::copy_n(buffer_.get() + 1, size_, buffer.get() + 1);
        buffer_ = std::move(buffer);
        capacity_ = capacity;
    }
    void append(const Source& source, std::size_t offset, std::size_t length) {
        reserve(size_ + length);
        source.read(offset, length, buffer_.get() + 1 + size_);
        size_ += length;
    }
    void erase(std::size_t length) noexcept {
        std::copy(buffer_.get() + 1 + length, buffer_.get() + 1 + size_, buffer_.get() + 1);
        size_ -= length;
    }
    // The byte before the text, the text and the room behind.
    char* buffer() noexcept { return buffer_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

void extend(const Source& source, std::size_t offset, std::size_t length, std::string& window) {
    source.append(offset, length, window);
}

void extend(const Source& source, std::size_t offset, std::size_t length, Window& window) {
    window.append(source, offset, length);
}

// Where a piece may end from `search` on, before `limit`: the comma of a
// place that looks like the end of one link and the start of the next (the
// pieces prove it). `window` holds the text from `at` on and grows as
// needed. `limit` when there is none.
template <typename Text>
std::size_t nextCut(const Source& source, std::size_t at, std::size_t search, std::size_t limit, Text& window,
                    std::size_t readAhead) {
    while (search < limit) {
        const std::size_t windowEnd = at + window.size();
        const std::size_t want = std::min(limit, search + readAhead);
        if (windowEnd < want)
            extend(source, windowEnd, want - windowEnd, window);
        const std::size_t found = window.find(betweenLinks, search - at);
        if (found == std::string::npos || at + found + betweenLinks.size() >= at + window.size()) {
            if (at + window.size() >= limit)
                return limit;
            search = std::max(search, at + window.size() - betweenLinks.size());
            continue;
        }
        if (at + found + betweenLinks.size() >= limit)
            return limit;
        if (startsMember(window[found + betweenLinks.size()]))
            return at + found + 2;
        search = at + found + 1;
    }
    return limit;
}

// Reads the links in [from, to) a piece of about a megabyte at a time; each
// piece must read as an object of its own. `readMember(field, document,
// start)` reads each member, where `start` is the piece's text as it stands
// at `at` in the source.
template <typename ReadMember>
void readLinkRangeWith(const Source& source, std::size_t from, std::size_t to, std::size_t pieceSize,
                       ReadMember& readMember) {
    // The cut is looked for a little past the piece's size, so that little
    // is left over to move to the buffer's front for the next piece.
    constexpr std::size_t cutReadAhead = std::size_t{1} << 16;
    od::parser parser;
    // Made once at about a piece's size: a parser that grows with each
    // longer piece would touch fresh memory each time.
    if (to - from > 0 && parser.allocate(std::min(to - from, pieceSize + cutReadAhead) + 2) != simdjson::SUCCESS)
        throw NotPlain{};
    Window window;
    for (std::size_t at = from; at < to;) {
        const std::size_t cut = nextCut(source, at, at + pieceSize, to, window, cutReadAhead);
        if (at + window.size() < cut)
            window.append(source, at + window.size(), cut - at - window.size());
        const std::size_t length = cut - at;
        // The piece is the text up to the cut between braces, the closing one
        // over the comma, which is put back after.
        window.reserve(std::max(window.size(), length + 1));
        char* const piece = window.buffer();
        const bool more = length < window.size();
        const char after = more ? piece[1 + length] : '\0';
        piece[0] = '{';
        piece[1 + length] = '}';
        od::document document = take(parser.iterate(piece, length + 2, window.capacity()));
        for (auto member : take(document.get_object())) {
            od::field field = take(std::move(member));
            readMember(field, document, piece + 1, piece + length + 2, at);
        }
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
            throw NotPlain{};
        if (more)
            piece[1 + length] = after;
        window.erase(std::min(window.size(), length + 1));
        at = cut + 1;
    }
}

template <bool keep, typename Collect>
void readLinkRange(const Source& source, std::size_t from, std::size_t to, std::size_t pieceSize,
                   Collect& collect) {
    ReconciliationLink scratch;
    auto readMember = [&](od::field& field, od::document&, const char*, const char*, std::size_t) {
        const std::int64_t id = idOf(take(field.unescaped_key()));
        readLink<keep>(field.value(), scratch);
        collect(id, scratch);
    };
    readLinkRangeWith(source, from, to, pieceSize, readMember);
}

// The document as the writer lays it out, its links read a piece of about a
// megabyte at a time, on a few threads for a large one: neither the text nor
// its structural index is ever held whole. The document's other members are
// read from the text without the links' contents (the skeleton), which must
// hold exactly one "links", an empty object just where they were cut out;
// the links' text is cut only where one link seems to end and the next to
// begin, and each piece must read as an object of its own. Anything else is
// not this form. The links reach `takeLink` in the document's order.
struct Skeleton {
    ReconciliationState state; // without the links
    std::size_t first = 0;     // where the links' text starts
    std::size_t close = 0;     // and where it ends
};

constexpr std::size_t endsSize = 1 << 16;

Skeleton skeletonOf(const Source& source) {
    constexpr std::string_view linksKey = "\"links\":{";
    const std::size_t size = source.size();

    std::string head;
    source.append(0, std::min(size, endsSize), head);
    const std::size_t open = head.find(linksKey);
    if (open == std::string::npos)
        throw NotPlain{};
    const std::size_t first = open + linksKey.size();
    // The member after the links, in the writer's order of keys.
    const std::size_t tailStart = std::max(first, size - std::min(size, endsSize));
    std::string tail;
    source.append(tailStart, size - tailStart, tail);
    std::size_t close = std::string::npos;
    for (std::string_view after : {"},\"localSnapshotVersion\":", "},\"pendingChanges\":", "},\"stationID\":"}) {
        const std::size_t found = tail.rfind(after);
        if (found != std::string::npos) {
            close = tailStart + found;
            break;
        }
    }
    if (close == std::string::npos)
        throw NotPlain{};

    std::string skeleton;
    skeleton.reserve(first + (size - close) + simdjson::SIMDJSON_PADDING);
    skeleton.append(head, 0, first).append(tail, close - tailStart, std::string::npos);
    head = {};
    tail = {};
    LinksPlace place;
    auto none = [](std::int64_t, ReconciliationLink&) { throw NotPlain{}; };
    auto nothing = [] {};
    ReconciliationState state = walkWhole<false>(skeleton, none, nothing, &place);
    if (place.count != 1 || place.offset != first - 1)
        throw NotPlain{};
    return Skeleton{std::move(state), first, close};
}

template <bool keep, typename TakeLink>
ReconciliationState walkInPieces(const Source& source, TakeLink& takeLink,
                                 const ReconciliationDocumentReader::Sizes& sizes) {
    const std::size_t rangeSize = std::max<std::size_t>(sizes.range, 1);
    Skeleton skeleton = skeletonOf(source);
    ReconciliationState& state = skeleton.state;
    const std::size_t first = skeleton.first;
    const std::size_t close = skeleton.close;

    // Ranges of about equal size for the threads, each starting after the
    // comma where the one before it ends. Only the summary, which keeps
    // nothing, is read on several: links made on other threads cost more
    // to make and free than they save.
    const std::size_t threads =
        keep ? 1
             : std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 4), 1,
                                       std::max<std::size_t>(1, (close - first) / rangeSize));
    std::vector<std::size_t> ends;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t from = first + (close - first) / threads * t;
        std::string window;
        const std::size_t cut = nextCut(source, from, from, close, window, endsSize);
        if (cut < close && (ends.empty() || cut > ends.back()))
            ends.push_back(cut);
    }
    ends.push_back(close);

    if (ends.size() == 1) {
        readLinkRange<keep>(source, first, close, sizes.piece, takeLink);
        return std::move(state);
    }
    using Taken = std::conditional_t<keep, ReconciliationLink, std::optional<std::int64_t>>;
    std::vector<std::vector<std::pair<std::int64_t, Taken>>> taken(ends.size());
    std::vector<std::exception_ptr> failures(ends.size());
    const auto readRange = [&](std::size_t index) {
        try {
            auto collect = [&taken, index](std::int64_t id, ReconciliationLink& link) {
                if constexpr (keep)
                    taken[index].emplace_back(id, std::move(link));
                else
                    taken[index].emplace_back(id, link.rumlogRowID);
            };
            readLinkRange<keep>(source, index == 0 ? first : ends[index - 1] + 1, ends[index], sizes.piece,
                                collect);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t index = 1; index < ends.size(); ++index)
            workers.emplace_back(readRange, index);
        readRange(0);
    }
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    ReconciliationLink carrier;
    for (auto& range : taken) {
        for (auto& [id, value] : range) {
            if constexpr (keep) {
                takeLink(id, value);
            } else {
                carrier.rumlogRowID = value;
                takeLink(id, carrier);
            }
        }
        range = {};
    }
    return std::move(state);
}

ReconciliationState treeRead(const std::string& text) {
    return ReconciliationState::fromJSON(json::parse(text));
}

} // namespace

const std::size_t ReconciliationDocumentReader::padding = simdjson::SIMDJSON_PADDING;

ReconciliationSummary ReconciliationSummary::of(const ReconciliationState& state) {
    ReconciliationSummary summary;
    summary.head = headOf(state);
    summary.linkCount = state.links.size();
    summary.linkedRowIDs.reserve(state.links.size());
    for (const auto& [id, link] : state.links)
        if (link.rumlogRowID)
            summary.linkedRowIDs.push_back(*link.rumlogRowID);
    summary.settleLinkedRowIDs();
    return summary;
}

ReconciliationState ReconciliationSummary::headOf(const ReconciliationState& state) {
    ReconciliationState head;
    head.stationID = state.stationID;
    head.lastRunAt = state.lastRunAt;
    head.localSnapshotVersion = state.localSnapshotVersion;
    head.pendingChanges = state.pendingChanges;
    head.journalGeneration = state.journalGeneration;
    return head;
}

void ReconciliationSummary::settleLinkedRowIDs() {
    std::sort(linkedRowIDs.begin(), linkedRowIDs.end());
    linkedRowIDs.erase(std::unique(linkedRowIDs.begin(), linkedRowIDs.end()), linkedRowIDs.end());
}

bool ReconciliationSummary::holdsRow(std::int64_t rowID) const {
    return std::binary_search(linkedRowIDs.begin(), linkedRowIDs.end(), rowID);
}

namespace {

// The whole text, for the readers that need it: from memory, or the file
// read whole (with room for simdjson) once the reading in pieces gave up.
template <typename Whole>
ReconciliationState readWith(const Source& source, Whole whole, const ReconciliationDocumentReader::Sizes& sizes) {
    std::map<std::int64_t, ReconciliationLink> links;
    std::string text;
    auto takeLink = [&links](std::int64_t id, ReconciliationLink& link) {
        // A repeated id: the later member wins, as in the tree.
        links.insert_or_assign(id, std::move(link));
    };
    auto restart = [&links] { links.clear(); };
    try {
        try {
            ReconciliationState state = walkInPieces<true>(source, takeLink, sizes);
            state.links = std::move(links);
            return state;
        } catch (const NotPlain&) {
            restart();
        }
        const std::string& all = whole(text);
        ReconciliationState state = walkWhole<true>(all, takeLink, restart);
        state.links = std::move(links);
        return state;
    } catch (const NotPlain&) {
        links.clear();
        return treeRead(whole(text));
    }
}

template <typename Whole>
ReconciliationSummary summaryWith(const Source& source, Whole whole, const ReconciliationDocumentReader::Sizes& sizes) {
    // The row id of each link in the order read; of a repeated id the later
    // member wins, as in the tree.
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;
    std::string text;
    auto takeLink = [&rows](std::int64_t id, ReconciliationLink& link) { rows.emplace_back(id, link.rumlogRowID); };
    auto restart = [&rows] { rows.clear(); };
    try {
        ReconciliationSummary summary;
        try {
            summary.head = walkInPieces<false>(source, takeLink, sizes);
        } catch (const NotPlain&) {
            restart();
            summary.head = walkWhole<false>(whole(text), takeLink, restart);
        }
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first)
                continue;
            ++summary.linkCount;
            if (rows[i].second)
                summary.linkedRowIDs.push_back(*rows[i].second);
        }
        summary.settleLinkedRowIDs();
        return summary;
    } catch (const NotPlain&) {
        rows = {};
        return ReconciliationSummary::of(treeRead(whole(text)));
    }
}

auto wholeText(const std::string& text) {
    return [&text](std::string&) -> const std::string& { return text; };
}

auto wholeFile(const std::filesystem::path& path) {
    return [&path](std::string& text) -> const std::string& {
        if (text.empty())
            text = files::readAll(path, simdjson::SIMDJSON_PADDING);
        return text;
    };
}

} // namespace

namespace {

// One link's text in the plain form; NotPlain otherwise.
ReconciliationLink plainLinkOf(const std::string& text) {
    od::parser parser;
    std::unique_ptr<char[]> copy;
    const char* data = nullptr;
    od::document document = iterate(parser, text, copy, data);
    ReconciliationLink link;
    readLink<true>(take(document.get_value()), link);
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        throw NotPlain{};
    return link;
}

} // namespace

StoredReconciliation ReconciliationDocumentReader::readFileKeepingTexts(const std::filesystem::path& path,
                                                                       const Sizes& sizes) {
    try {
        FileDescriptor file = files::openDocument(path);
        const int descriptor = ::dup(file.get());
        if (descriptor < 0)
            throw files::FileError("Could not read \"" + path.string() + "\": " + std::strerror(errno));
        const FileSource source(path, FileDescriptor(descriptor));
        StoredReconciliation stored{{}, ReconciliationStoredLinks(std::move(file), path)};
        Skeleton skeleton = skeletonOf(source);
        // A link in the writer's form takes more than a kilobyte, and holds
        // three hashes of 64 digits.
        const std::size_t most = (skeleton.close - skeleton.first) / 1024 + 1;
        stored.texts.reserve(most, most * 3 * 64);
        std::size_t members = 0;
        ReconciliationLink scratch;
        std::string whole;
        auto readMember = [&](od::field& field, od::document& document, const char* start, const char* limit,
                              std::size_t at) {
            ++members;
            const std::int64_t id = idOf(take(field.unescaped_key()));
            od::value value = field.value();
            const char* const begin = value.raw_json_token().data();
            Layout layout;
            layout.expect = begin;
            layout.limit = limit;
            readLink<false>(value, scratch, &layout);
            const auto length = static_cast<std::size_t>(layout.expect - 1 - begin);
            if (layout.plain && length <= UINT32_MAX) {
                const ReconciliationStoredLinks::Head head{id, scratch.rumlogRowID, scratch.semanticIdentityHash,
                                                           scratch.rumlogContentHash, scratch.wavelogContentHash};
                if (stored.texts.add(head, at + static_cast<std::size_t>(begin - start),
                                     static_cast<std::uint32_t>(length)))
                    return;
            }
            // Read whole from its text; anything the general reader would
            // say otherwise leaves the document to it.
            const char* const end = take(document.current_location());
            whole.assign(begin, end);
            stored.state.links.insert_or_assign(id, plainLinkOf(whole));
        };
        readLinkRangeWith(source, skeleton.first, skeleton.close, sizes.piece, readMember);
        // A repeated id is the general reader's to settle.
        if (stored.texts.finish() && members == stored.texts.size() + stored.state.links.size()) {
            std::map<std::int64_t, ReconciliationLink> links = std::move(stored.state.links);
            stored.state = std::move(skeleton.state);
            stored.state.links = std::move(links);
            return stored;
        }
    } catch (const NotPlain&) {
    }
    return StoredReconciliation{readFile(path, sizes), {}};
}

ReconciliationLink ReconciliationDocumentReader::linkFromText(const std::string& text) {
    try {
        return plainLinkOf(text);
    } catch (const NotPlain&) {
        return ReconciliationLink::fromJSON(json::parse(text));
    }
}

ReconciliationState ReconciliationDocumentReader::read(const std::string& text, const Sizes& sizes) {
    return readWith(TextSource(text), wholeText(text), sizes);
}

ReconciliationSummary ReconciliationDocumentReader::summary(const std::string& text, const Sizes& sizes) {
    return summaryWith(TextSource(text), wholeText(text), sizes);
}

ReconciliationState ReconciliationDocumentReader::readFile(const std::filesystem::path& path, const Sizes& sizes) {
    return readWith(FileSource(path), wholeFile(path), sizes);
}

ReconciliationSummary ReconciliationDocumentReader::summaryOfFile(const std::filesystem::path& path,
                                                                  const Sizes& sizes) {
    return summaryWith(FileSource(path), wholeFile(path), sizes);
}

} // namespace tolvan
