#include "Contact/ADIF.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Text.hpp"

namespace tolvan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

inline bool isASCIIByte(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x80;
}

inline char foldASCII(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Most names arrive upper-case ASCII already and are kept without a copy.
bool needsUppercasing(std::string_view name) noexcept {
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || !isASCIIByte(c)) {
            return true;
        }
    }
    return false;
}

// Byte order; names are short and usually differ in their first bytes, where
// a plain loop beats a call to memcmp.
inline int compareNames(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The text seen as extended grapheme clusters. ASCII next to ASCII is decided
// on the bytes (every such byte is a cluster of its own, CR LF is one
// cluster); the walker is asked only next to non-ASCII bytes. Offsets are
// byte offsets into the whole text; `end` limits a search to a part of it
// that begins and ends on cluster boundaries, which splits the same way as the
// whole text does.
class ClusterText {
public:
    explicit ClusterText(std::string_view text) : text_(text), walker_(text) {}

    std::string_view text() const noexcept { return text_; }

    // True when the punctuation byte at `p` (never CR or LF) is a cluster of
    // its own; a "<" followed by a combining mark is not a "<".
    bool isLone(std::size_t p) {
        if (p > 0 && !isASCIIByte(text_[p - 1]) && !walker_.isBoundary(p)) {
            return false;
        }
        if (p + 1 < text_.size() && !isASCIIByte(text_[p + 1]) && !walker_.isBoundary(p + 1)) {
            return false;
        }
        return true;
    }

    // The first cluster in [from, end) that is exactly `c`.
    std::size_t findLone(char c, std::size_t from, std::size_t end) {
        // Tags and the gaps between fields are short: look near first.
        const std::size_t near = std::min(end, from + 16);
        for (; from < near; ++from) {
            if (text_[from] == c && isLone(from)) {
                return from;
            }
        }
        while (from < end) {
            const void* hit = std::memchr(text_.data() + from, c, end - from);
            if (!hit) {
                return npos;
            }
            auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
            if (isLone(p)) {
                return p;
            }
            from = p + 1;
        }
        return npos;
    }

    // The first occurrence in [from, end) of `tag` (upper-case ASCII starting
    // with "<"), compared without regard to case, beginning and ending on
    // cluster boundaries.
    std::size_t findTag(std::string_view tag, std::size_t from, std::size_t end) {
        const std::size_t length = tag.size();
        while (from + length <= end) {
            const void* hit = std::memchr(text_.data() + from, '<', end - from - length + 1);
            if (!hit) {
                return npos;
            }
            auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
            bool match = true;
            for (std::size_t k = 1; k < length; ++k) {
                if (foldASCII(text_[p + k]) != tag[k]) {
                    match = false;
                    break;
                }
            }
            if (match && isBoundaryBefore(p) && isBoundaryAt(p + length, end)) {
                return p;
            }
            from = p + 1;
        }
        return npos;
    }

    // The offset `count` clusters after the boundary `p`, or npos when fewer
    // than `count` clusters lie before `end`.
    std::size_t advance(std::size_t p, std::uint64_t count, std::size_t end) {
        while (count > 0) {
            if (p >= end) {
                return npos;
            }
            const char c = text_[p];
            if (isASCIIByte(c)) {
                if (p + 1 == end) {
                    ++p;
                    --count;
                    continue;
                }
                const char following = text_[p + 1];
                if (isASCIIByte(following)) {
                    p += (c == '\r' && following == '\n') ? 2 : 1;
                    --count;
                    continue;
                }
            }
            p = std::min(walker_.next(p), end);
            --count;
        }
        return p;
    }

private:
    bool isBoundaryBefore(std::size_t p) {
        return p == 0 || isASCIIByte(text_[p - 1]) || walker_.isBoundary(p);
    }
    bool isBoundaryAt(std::size_t p, std::size_t end) {
        return p >= end || isASCIIByte(text_[p]) || walker_.isBoundary(p);
    }

    std::string_view text_;
    text::GraphemeWalker walker_;
};

// A tag's length piece: optional sign, ASCII digits, within the signed 64-bit
// range and not negative.
inline std::optional<std::uint64_t> parseLength(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (piece[0] == '+' || piece[0] == '-') {
        negative = piece[0] == '-';
        i = 1;
    }
    if (i == piece.size()) {
        return std::nullopt;
    }
    constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (negative) {
            // Only "-0", "-00", ... reads as a length that is not negative.
            if (digit != 0) {
                return std::nullopt;
            }
            continue;
        }
        if (value > (maximum - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool isEORName(std::string_view name) {
    if (name.size() == 3) {
        return foldASCII(name[0]) == 'E' && foldASCII(name[1]) == 'O' && foldASCII(name[2]) == 'R';
    }
    return !text::isASCII(name) && text::uppercased(name) == "EOR";
}

// The fingerprint from a record's identity fields; `find` gives a field's
// value, or absent.
template <typename Find> std::optional<std::string> identityHash(const Find& find) {
    // A preferred field counts only when it is non-empty.
    auto preferred = [&find](std::string_view first, std::string_view fallback) {
        const auto chosen = find(first);
        return (chosen && !chosen->empty()) ? chosen : find(fallback);
    };
    const auto call = find("CALL");
    if (!call) {
        return std::nullopt;
    }
    const auto date = preferred("QSO_DATE_OFF", "QSO_DATE");
    if (!date) {
        return std::nullopt;
    }
    const auto time = preferred("TIME_OFF", "TIME_ON");
    if (!time) {
        return std::nullopt;
    }
    const auto band = find("BAND");
    if (!band) {
        return std::nullopt;
    }
    const auto mode = preferred("SUBMODE", "MODE");
    if (!mode) {
        return std::nullopt;
    }
    const auto frequency = find("FREQ");

    std::string timestamp;
    timestamp.reserve(date->size() + time->size());
    timestamp.append(*date).append(*time);
    return SemanticQSOIdentity(*call, timestamp, *band, *mode,
                               frequency ? std::string_view(*frequency) : std::string_view())
        .sha256();
}

// The fields of the record under construction, as views into the text until
// the record is built; slots are reused from record to record.
class RecordBuilder {
public:
    bool empty() const noexcept { return count_ == 0; }
    void clear() noexcept {
        count_ = 0;
        closed_.clear();
    }

    void add(std::string_view name, std::string_view value) {
        if (count_ == slots_.size()) {
            slots_.emplace_back();
        }
        Slot& slot = slots_[count_++];
        slot.value = value;
        slot.owned = needsUppercasing(name);
        if (slot.owned) {
            slot.ownedName = text::uppercased(name);
        } else {
            slot.name = name;
        }
    }

    // Ends the record: its fields in name order, of equal names the later.
    void close() {
        // Text order breaks ties, so the last of equal names ends its run.
        // Records hold a few dozen fields, but a server may send any number;
        // the names' first bytes as a number decide most comparisons without
        // reaching into the text.
        order_.resize(count_);
        for (std::uint32_t i = 0; i < count_; ++i) {
            const std::string_view key = slots_[i].key();
            order_[i] = {leadingBytes(key), key, i};
        }
        std::sort(order_.begin(), order_.end(), [](const SortKey& a, const SortKey& b) {
            if (a.leading != b.leading) {
                return a.leading < b.leading;
            }
            const int order = compareNames(a.name, b.name);
            return order < 0 || (order == 0 && a.position < b.position);
        });
        closed_.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            const SortKey& key = order_[i];
            if (i + 1 < count_ && key.leading == order_[i + 1].leading && key.name == order_[i + 1].name) {
                continue; // a later field of the same name replaces this one
            }
            closed_.emplace_back(key.name, slots_[key.position].value);
        }
        count_ = 0;
    }

    // A field of the closed record, or absent.
    std::optional<std::string_view> find(std::string_view name) const {
        auto it = std::lower_bound(
            closed_.begin(), closed_.end(), name,
            [](const auto& entry, std::string_view key) { return compareNames(entry.first, key) < 0; });
        if (it != closed_.end() && it->first == name) {
            return it->second;
        }
        return std::nullopt;
    }

    std::optional<std::string> semanticIdentityHash() const {
        return identityHash([this](std::string_view name) { return find(name); });
    }

    // The closed record as a record of its own.
    ADIFRecord take() const {
        ADIFRecord record;
        record.fields.assign(closed_);
        return record;
    }

private:
    struct Slot {
        std::string_view name;
        std::string ownedName;
        std::string_view value;
        bool owned = false;
        std::string_view key() const noexcept { return owned ? std::string_view(ownedName) : name; }
    };
    std::vector<Slot> slots_;
    struct SortKey {
        std::uint64_t leading; // the first 8 bytes, big-endian, zero-padded
        std::string_view name;
        std::uint32_t position; // in the text
    };
    // Names that differ in their leading numbers compare the same way.
    static std::uint64_t leadingBytes(std::string_view name) noexcept {
        unsigned char bytes[8] = {};
        std::copy_n(name.data(), std::min<std::size_t>(name.size(), sizeof bytes), bytes);
        std::uint64_t value = 0;
        for (unsigned char byte : bytes) {
            value = (value << 8) | byte;
        }
        return value;
    }
    std::vector<SortKey> order_;
    std::vector<std::pair<std::string_view, std::string_view>> closed_;
    std::size_t count_ = 0;
};

// Reads the records of [begin, end) as a text of its own, whose first "<EOH>"
// lies at `header` (npos: none). Each closed record is handed to `sink` in
// the builder; the sink returns false to stop the reading.
template <typename Sink>
void readRecords(ClusterText& clusters, RecordBuilder& builder, std::size_t begin, std::size_t end,
                 std::size_t header, Sink&& sink) {
    const std::string_view text = clusters.text();
    builder.clear();
    std::size_t position = header != npos ? header + 5 : begin;
    while (true) {
        const std::size_t open = clusters.findLone('<', position, end);
        if (open == npos) {
            return;
        }
        const std::size_t close = clusters.findLone('>', open + 1, end);
        if (close == npos) {
            return;
        }
        position = close + 1;

        // The first two pieces between ":" separators, empty pieces dropped;
        // any further piece (the data type) is never used.
        std::string_view pieces[2];
        int pieceCount = 0;
        std::size_t start = open + 1;
        while (pieceCount < 2) {
            const std::size_t colon = clusters.findLone(':', start, close);
            const std::size_t stop = colon == npos ? close : colon;
            if (stop > start) {
                pieces[pieceCount++] = text.substr(start, stop - start);
            }
            if (colon == npos) {
                break;
            }
            start = colon + 1;
        }
        if (pieceCount == 0) {
            continue;
        }
        if (isEORName(pieces[0])) {
            if (!builder.empty()) {
                builder.close();
                if (!sink(builder)) {
                    return;
                }
            }
            continue;
        }
        if (pieceCount < 2) {
            continue;
        }
        const auto length = parseLength(pieces[1]);
        if (!length) {
            continue;
        }
        const std::size_t valueEnd = clusters.advance(position, *length, end);
        if (valueEnd == npos) {
            return; // truncated value: the record under construction is dropped
        }
        builder.add(pieces[0], text.substr(position, valueEnd - position));
        position = valueEnd;
    }
}

// Walks the records chunk by chunk from `cursor`, each chunk ending with an
// "<EOR>"; the chunks whose first record is new are appended to `adif` as they
// stand, each followed by CR LF, and their first records to `records`.
template <typename IsKnown>
void appendNewChunks(ClusterText& clusters, std::size_t cursor, const IsKnown& isKnown, std::string& adif,
                     std::vector<ADIFRecord>* records) {
    const std::string_view text = clusters.text();
    RecordBuilder builder;
    // A chunk is read as a text of its own, so a later "<EOH>" inside one
    // starts that chunk's reading; searched once ahead rather than per chunk.
    std::size_t nextHeader = clusters.findTag("<EOH>", cursor, text.size());
    while (true) {
        const std::size_t eor = clusters.findTag("<EOR>", cursor, text.size());
        if (eor == npos) {
            return;
        }
        const std::size_t chunkEnd = eor + 5;
        if (nextHeader != npos && nextHeader < cursor) {
            nextHeader = clusters.findTag("<EOH>", cursor, text.size());
        }
        const std::size_t header = (nextHeader != npos && nextHeader + 5 <= chunkEnd) ? nextHeader : npos;
        bool kept = false;
        readRecords(clusters, builder, cursor, chunkEnd, header, [&](const RecordBuilder& first) {
            if (!isKnown(first)) {
                kept = true;
                if (records) {
                    records->push_back(first.take());
                }
            }
            return false;
        });
        if (kept) {
            adif.append(text.substr(cursor, chunkEnd - cursor));
            adif.append("\r\n");
        }
        cursor = chunkEnd;
    }
}

} // namespace

// ---- ADIFFields ----

namespace {

constexpr std::size_t maximumBytes = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void throwTooLarge() {
    throw std::length_error("ADIF record larger than 4 GiB");
}

} // namespace

std::vector<ADIFFields::Entry>::const_iterator ADIFFields::lowerBound(std::string_view key) const noexcept {
    return std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [this](const Entry& entry, std::string_view k) { return compareNames(nameOf(entry), k) < 0; });
}

std::vector<ADIFFields::Entry>::iterator ADIFFields::lowerBound(std::string_view key) noexcept {
    return std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [this](const Entry& entry, std::string_view k) { return compareNames(nameOf(entry), k) < 0; });
}

std::optional<std::string_view> ADIFFields::find(std::string_view key) const noexcept {
    auto it = lowerBound(key);
    if (it != entries_.end() && nameOf(*it) == key) {
        return valueOf(*it);
    }
    return std::nullopt;
}

ADIFFields::Entry ADIFFields::append(std::string_view name, std::string_view value) {
    // A view into the buffer would dangle once the buffer grows or is compacted.
    const auto inBuffer = [this](std::string_view view) {
        const std::less<const char*> before;
        return !view.empty() && !before(view.data(), bytes_.data()) &&
               before(view.data(), bytes_.data() + bytes_.size());
    };
    std::string nameCopy;
    std::string valueCopy;
    if (inBuffer(name)) {
        nameCopy.assign(name);
        name = nameCopy;
    }
    if (inBuffer(value)) {
        valueCopy.assign(value);
        value = valueCopy;
    }
    const std::size_t added = name.size() + value.size();
    if (added > maximumBytes - bytes_.size()) {
        compactIfWasteful();
        if (added > maximumBytes - bytes_.size()) {
            throwTooLarge();
        }
    }
    const Entry entry{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())};
    bytes_.append(name).append(value);
    return entry;
}

void ADIFFields::compactIfWasteful() {
    std::size_t live = 0;
    for (const Entry& entry : entries_) {
        live += entry.nameLength + entry.valueLength;
    }
    const std::size_t waste = bytes_.size() - live;
    if (waste <= 64 || waste <= live) {
        return;
    }
    std::string compacted;
    compacted.reserve(live);
    for (Entry& entry : entries_) {
        const std::string_view bytes(bytes_.data() + entry.offset, entry.nameLength + entry.valueLength);
        entry.offset = static_cast<std::uint32_t>(compacted.size());
        compacted.append(bytes);
    }
    bytes_ = std::move(compacted);
}

void ADIFFields::set(std::string_view key, std::string_view value) {
    auto it = lowerBound(key);
    if (it != entries_.end() && nameOf(*it) == key) {
        if (value.size() <= it->valueLength) {
            // memmove: the new value may lie in the buffer, even overlap the old one.
            if (!value.empty()) {
                std::memmove(bytes_.data() + it->offset + it->nameLength, value.data(), value.size());
            }
            it->valueLength = static_cast<std::uint32_t>(value.size());
        } else {
            *it = append(nameOf(*it), value);
        }
    } else {
        const Entry entry = append(key, value);
        entries_.insert(it, entry);
    }
    compactIfWasteful();
}

bool ADIFFields::erase(std::string_view key) {
    auto it = lowerBound(key);
    if (it == entries_.end() || nameOf(*it) != key) {
        return false;
    }
    entries_.erase(it);
    compactIfWasteful();
    return true;
}

template <typename Entries> void ADIFFields::assignEntries(const Entries& given) {
    const std::size_t count = given.size();
    bool strictlyAscending = true;
    for (std::size_t i = 1; i < count; ++i) {
        if (compareNames(given[i - 1].first, given[i].first) >= 0) {
            strictlyAscending = false;
            break;
        }
    }
    // The positions of the kept entries in name order, unless that is the given order.
    std::vector<std::size_t> order;
    if (!strictlyAscending) {
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&given](std::size_t a, std::size_t b) {
            return compareNames(given[a].first, given[b].first) < 0;
        });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 1 < count && std::string_view(given[order[i]].first) == given[order[i + 1]].first) {
                continue; // the later of equal keys wins
            }
            order[kept++] = order[i];
        }
        order.resize(kept);
    }
    const std::size_t kept = strictlyAscending ? count : order.size();
    const auto at = [&](std::size_t k) -> const auto& {
        return strictlyAscending ? given[k] : given[order[k]];
    };

    std::size_t total = 0;
    for (std::size_t k = 0; k < kept; ++k) {
        total += at(k).first.size() + at(k).second.size();
        if (total > maximumBytes) {
            throwTooLarge();
        }
    }
    // Exactly: a whole logbook is held at once, and spare room adds up. The
    // given views may point into the old buffer, which lives until the end.
    std::string bytes;
    bytes.reserve(total);
    std::vector<Entry> entries;
    entries.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        const auto& [name, value] = at(k);
        entries.push_back({static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(name.size()),
                           static_cast<std::uint32_t>(value.size())});
        bytes.append(name).append(value);
    }
    bytes_ = std::move(bytes);
    entries_ = std::move(entries);
}

void ADIFFields::assign(std::span<const std::pair<std::string_view, std::string_view>> entries) {
    assignEntries(entries);
}

void ADIFFields::assign(std::span<const std::pair<std::string, std::string>> entries) {
    assignEntries(entries);
}

bool ADIFFields::operator==(const ADIFFields& other) const noexcept {
    if (entries_.size() != other.entries_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& a = entries_[i];
        const Entry& b = other.entries_[i];
        if (a.nameLength != b.nameLength || a.valueLength != b.valueLength ||
            std::string_view(bytes_.data() + a.offset, a.nameLength + a.valueLength) !=
                std::string_view(other.bytes_.data() + b.offset, b.nameLength + b.valueLength)) {
            return false;
        }
    }
    return true;
}

// ---- ADIFRecord ----

ADIFRecord::ADIFRecord(std::vector<std::pair<std::string, std::string>> given) {
    for (auto& entry : given) {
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
    return identityHash([this](std::string_view name) { return fields.find(name); });
}

std::string ADIFRecord::adifDocument() const {
    static constexpr std::string_view header = "<ADIF_VER:5>3.1.7<EOH>\r\n";
    static constexpr std::string_view trailer = "<EOR>\r\n";
    std::size_t size = header.size() + trailer.size();
    for (const auto& [name, value] : fields) {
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

// ---- ADIFParser ----

std::vector<ADIFRecord> ADIFParser::records(std::string_view text) const {
    ClusterText clusters(text);
    RecordBuilder builder;
    std::vector<ADIFRecord> result;
    readRecords(clusters, builder, 0, text.size(), clusters.findTag("<EOH>", 0, text.size()),
                [&result](const RecordBuilder& record) {
                    result.push_back(record.take());
                    return true;
                });
    return result;
}

ADIFFilteredText ADIFParser::removingKnownRecords(std::string_view from,
                                                  const FingerprintSet& knownFingerprints) const {
    // The records arrive in the builder; a record is built only when kept.
    auto isKnown = [&knownFingerprints](const RecordBuilder& record) {
        if (knownFingerprints.empty()) {
            return false;
        }
        const auto hash = record.semanticIdentityHash();
        return hash && knownFingerprints.count(*hash) > 0;
    };

    ClusterText clusters(from);
    ADIFFilteredText result;
    const std::size_t header = clusters.findTag("<EOH>", 0, from.size());
    if (header == npos) {
        bool dropped = false;
        RecordBuilder builder;
        readRecords(clusters, builder, 0, from.size(), npos, [&](const RecordBuilder& record) {
            if (isKnown(record)) {
                dropped = true;
            } else {
                result.records.push_back(record.take());
            }
            return true;
        });
        if (!dropped) {
            result.adif = std::string(from);
            return result;
        }
        appendNewChunks(clusters, 0, isKnown, result.adif, nullptr);
        return result;
    }

    const std::size_t cursor = header + 5;
    result.adif.reserve(from.size() + 64);
    result.adif.append(from.substr(0, cursor));
    result.adif.append("\r\n");
    appendNewChunks(clusters, cursor, isKnown, result.adif, &result.records);
    return result;
}

} // namespace tolvan
