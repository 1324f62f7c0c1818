#include "Wavelog/WavelogQSOPageReader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/Decimal.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/OnDemandJson.hpp"

namespace tolvan {

namespace {

using namespace ondemand;

enum Field : int {
    fId,
    fStationID,
    fCall,
    fBand,
    fMode,
    fSubmode,
    fFreq,
    fFreqRx,
    fBandRx,
    fQsoDate,
    fRstSent,
    fRstRcvd,
    fGridsquare,
    fName,
    fComment,
    fNotes,
    fQth,
    fState,
    fCnty,
    fIota,
    fQslVia,
    fTxPwr,
    fCqz,
    fItuz,
    fPropMode,
    fSatName,
    fSatMode,
    fSotaRef,
    fPotaRef,
    fWwffRef,
    fieldCount
};

constexpr std::array<std::string_view, fieldCount> fieldKeys{
    "id",        "station_id", "call",     "band",     "mode",       "submode",  "freq",    "freq_rx",
    "band_rx",   "qso_date",   "rst_sent", "rst_rcvd", "gridsquare", "name",     "comment", "notes",
    "qth",       "state",      "cnty",     "iota",     "qsl_via",    "tx_pwr",   "cqz",     "ituz",
    "prop_mode", "sat_name",   "sat_mode", "sota_ref", "pota_ref",   "wwff_ref",
};

// A key of at most 16 bytes as two words, the bytes past its end zero: two
// keys of one size are the same when their words are. `at` must have 16
// bytes to read.
struct KeyWords {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const KeyWords&) const = default;
};

constexpr std::size_t longestKey = 16;

KeyWords wordsAt(const char* at, std::size_t size) {
    static constexpr std::array<unsigned char, 2 * longestKey> keep{
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    KeyWords words;
    std::uint64_t lowMask = 0;
    std::uint64_t highMask = 0;
    std::memcpy(&words.low, at, 8);
    std::memcpy(&words.high, at + 8, 8);
    std::memcpy(&lowMask, keep.data() + longestKey - size, 8);
    std::memcpy(&highMask, keep.data() + longestKey + 8 - size, 8);
    words.low &= lowMask;
    words.high &= highMask;
    return words;
}

// The kept keys in a table without collisions, so that a key is told
// known or not by one compare: a contact has some sixty members, most of
// them not kept.
class FieldIndex {
public:
    FieldIndex() {
        for (std::uint64_t multiplier = 0x9E3779B97F4A7C15u;; multiplier += 0x2545F4914F6CDD1Eu) {
            multiplier_ = multiplier | 1u;
            if (fill()) {
                return;
            }
        }
    }

    // `at` has 16 bytes to read.
    int find(const char* at, std::size_t size) const {
        if (size > longestKnown_) {
            return -1;
        }
        const KeyWords words = wordsAt(at, size);
        const int candidate = slots_[slotOf(words)];
        // The sizes tell apart a key from one with escaped zero bytes after it.
        return candidate >= 0 && sizes_[static_cast<std::size_t>(candidate)] == size &&
                       words_[static_cast<std::size_t>(candidate)] == words
                   ? candidate
                   : -1;
    }

    int find(std::string_view key) const {
        if (key.size() > longestKnown_) {
            return -1;
        }
        std::array<char, longestKey> bytes{};
        std::memcpy(bytes.data(), key.data(), key.size());
        return find(bytes.data(), key.size());
    }

private:
    std::array<signed char, 256> slots_{};
    std::array<KeyWords, fieldCount> words_{};
    std::array<std::size_t, fieldCount> sizes_{};
    std::size_t longestKnown_ = 0;
    std::uint64_t multiplier_ = 0;

    std::size_t slotOf(const KeyWords& words) const {
        const std::uint64_t mixed = words.low ^ (words.high * 0xC2B2AE3D27D4EB4Fu);
        return static_cast<std::size_t>((mixed * multiplier_) >> 56);
    }

    bool fill() {
        slots_.fill(-1);
        for (int i = 0; i < fieldCount; ++i) {
            const std::string_view key = fieldKeys[static_cast<std::size_t>(i)];
            std::array<char, longestKey> bytes{};
            std::memcpy(bytes.data(), key.data(), key.size());
            words_[static_cast<std::size_t>(i)] = wordsAt(bytes.data(), key.size());
            sizes_[static_cast<std::size_t>(i)] = key.size();
            longestKnown_ = std::max(longestKnown_, key.size());
            signed char& slot = slots_[slotOf(words_[static_cast<std::size_t>(i)])];
            if (slot >= 0) {
                return false;
            }
            slot = static_cast<signed char>(i);
        }
        return true;
    }
};

const FieldIndex fieldIndex;

bool isBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Where the text's backslashes are, sought once from the front. The reader
// meets its strings in the order of the text, so for nearly all of them one
// compare tells whether they hold an escape, without going over their bytes.
class EscapeFinder {
public:
    EscapeFinder(const char* begin, const char* end) : from_(begin), end_(end) { next_ = seek(begin); }

    bool any(const char* first, const char* last) {
        if (first < from_) {
            return std::memchr(first, '\\', static_cast<std::size_t>(last - first)) != nullptr;
        }
        if (next_ < first) {
            from_ = first;
            next_ = seek(first);
        }
        return next_ < last;
    }

private:
    // No backslash lies in [from_, next_); next_ is one, or the end.
    const char* from_;
    const char* next_;
    const char* end_;

    const char* seek(const char* at) const {
        const void* found = std::memchr(at, '\\', static_cast<std::size_t>(end_ - at));
        return found != nullptr ? static_cast<const char*>(found) : end_;
    }
};

// A plain integer token that surely fits 64 bits: the general decoder's
// reading of larger ones and of whole numbers with a fraction is its own.
std::int64_t integerOf(std::string_view token) {
    if (!isNumberToken(token)) {
        throw GiveUp{};
    }
    const bool negative = token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.size() > 18) {
        throw GiveUp{};
    }
    std::int64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            throw GiveUp{};
        }
        result = result * 10 + (c - '0');
    }
    return negative ? -result : result;
}

template <typename T> T& ok(simdjson::simdjson_result<T>& result) {
    if (result.error() != simdjson::SUCCESS) {
        throw GiveUp{};
    }
    return result.value_unsafe();
}

class PageReader {
public:
    // `text` is followed by simdjson's padding.
    explicit PageReader(std::string_view text) : text_(text), escapes_(text.data(), text.data() + text.size()) {}

    // Into `result`, whose contacts are read over: a page's worth of
    // contacts is made once and its texts' room kept for the next page.
    void page(od::document& document, WavelogQSOPage& result) {
        bool haveData = false;
        bool haveMeta = false;
        for (auto member : take(document.get_object())) {
            od::field& field = ok(member);
            const std::string_view key = keyOf(field);
            if (key == "data") {
                if (haveData) {
                    throw GiveUp{};
                }
                haveData = true;
                contacts(field.value(), result.data);
            } else if (key == "meta") {
                if (haveMeta) {
                    throw GiveUp{};
                }
                haveMeta = true;
                result.meta = meta(field.value());
            } else {
                checkValue(field.value(), 1);
            }
        }
        // Anything after the page's object is no page.
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
            throw GiveUp{};
        }
        if (!haveData || !haveMeta) {
            throw GiveUp{};
        }
    }

private:
    std::string_view text_;
    EscapeFinder escapes_;

    // A string's text: its bytes between the quotes, which the first pass
    // has checked, unless it holds an escape, which simdjson then reads
    // (and so checks).
    std::string_view textOf(od::value& value, std::string_view token) {
        if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
            throw GiveUp{};
        }
        if (isFollowedByColon(value)) {
            throw GiveUp{};
        }
        const char* const first = token.data() + 1;
        const char* const last = token.data() + token.size() - 1;
        if (!escapes_.any(first, last)) {
            return {first, static_cast<std::size_t>(last - first)};
        }
        return take(value.get_string());
    }

    // The kept field a member's key names, or -1. The key is found back
    // from its value: between them stand only the colon and white space.
    int fieldOf(od::field& field, std::string_view valueToken) {
        const char* const first = field.key().raw();
        const char* last = valueToken.data() - 1;
        while (isBlank(*last)) {
            --last;
        }
        if (*last != ':') {
            throw GiveUp{};
        }
        --last;
        while (isBlank(*last)) {
            --last;
        }
        if (*last != '"' || last < first) {
            throw GiveUp{};
        }
        if (escapes_.any(first, last)) {
            return fieldIndex.find(take(field.unescaped_key()));
        }
        // Within the text, whose padding gives the 16 bytes to read.
        return fieldIndex.find(first, static_cast<std::size_t>(last - first));
    }

    static bool is(std::string_view token, std::string_view word) {
        return token.size() == word.size() && std::memcmp(token.data(), word.data(), word.size()) == 0;
    }

    static bool isNullToken(std::string_view token) {
        if (token[0] != 'n') {
            return false;
        }
        if (!is(token, "null")) {
            throw GiveUp{};
        }
        return true;
    }

    static bool isNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    // Checks a value that the reader does not keep as the general decoder
    // would read it.
    void skip(od::value& value, std::string_view token) {
        switch (token[0]) {
        case '"':
            (void)textOf(value, token);
            return;
        case 'n':
            (void)isNullToken(token);
            return;
        case 't':
            if (!is(token, "true")) {
                throw GiveUp{};
            }
            return;
        case 'f':
            if (!is(token, "false")) {
                throw GiveUp{};
            }
            return;
        case '[':
        case '{':
            checkDeeply(value, 3);
            return;
        default:
            if (!isNumberToken(token)) {
                throw GiveUp{};
            }
        }
    }

    // The plain decimal text of a number token that is written plainly
    // already but for zeros closing its fraction ("14", "5.50"), as
    // decimal::plainText would give it; absent for any other.
    static std::optional<std::string_view> plainAsWritten(std::string_view token) {
        if (token.size() > 38 || token[0] == '-') {
            return std::nullopt;
        }
        const std::size_t point = token.find('.');
        if (token.find_first_of("eE") != std::string_view::npos) {
            return std::nullopt;
        }
        if (point == std::string_view::npos) {
            return token;
        }
        std::size_t end = token.size();
        while (token[end - 1] == '0') {
            --end;
        }
        return token.substr(0, end - 1 == point ? point : end);
    }

    void requiredText(std::string& out, od::value& value, std::string_view token) {
        if (token[0] != '"') {
            throw GiveUp{};
        }
        out.assign(textOf(value, token));
    }

    void optionalText(std::optional<std::string>& out, od::value& value, std::string_view token) {
        if (isNullToken(token)) {
            out.reset();
            return;
        }
        if (token[0] != '"') {
            throw GiveUp{};
        }
        setText(out, textOf(value, token));
    }

    void flexibleText(std::optional<std::string>& out, od::value& value, std::string_view token) {
        if (isNullToken(token)) {
            out.reset();
        } else if (token[0] == '"') {
            setText(out, textOf(value, token));
        } else if (isNumberStart(token[0]) && isNumberToken(token)) {
            if (const auto plain = plainAsWritten(token)) {
                setText(out, *plain);
                return;
            }
            out = decimal::plainText(token);
            if (!out) {
                throw GiveUp{};
            }
        } else {
            throw GiveUp{};
        }
    }

    static WavelogListMeta meta(od::value value) {
        WavelogListMeta meta;
        unsigned seen = 0;
        for (auto member : take(value.get_object())) {
            od::field& field = ok(member);
            const std::string_view key = ondemand::keyOf(field);
            od::value& item = field.value();
            int index = -1;
            if (key == "page") {
                index = 0;
            } else if (key == "per_page") {
                index = 1;
            } else if (key == "count") {
                index = 2;
            } else if (key == "total") {
                index = 3;
            } else if (key == "total_pages") {
                index = 4;
            } else if (key == "has_more") {
                index = 5;
            }
            if (index < 0) {
                checkValue(item, 2);
                continue;
            }
            if ((seen & (1u << index)) != 0) {
                throw GiveUp{};
            }
            seen |= 1u << index;
            switch (index) {
            case 0:
                meta.page = integerOf(tokenOf(item));
                break;
            case 1:
                meta.perPage = integerOf(tokenOf(item));
                break;
            case 2:
                meta.count = integerOf(tokenOf(item));
                break;
            case 3:
                meta.total = integerOf(tokenOf(item));
                break;
            case 4:
                meta.totalPages = integerOf(tokenOf(item));
                break;
            default:
                meta.hasMore = take(item.get_bool());
            }
        }
        if (seen != 0x3Fu) {
            throw GiveUp{};
        }
        return meta;
    }

    void contacts(od::value& value, std::vector<WavelogQSO>& out) {
        od::array list = take(value.get_array());
        // A contact the reader takes holds at least its five required
        // members, {"id":0,"call":"","band":"","mode":"","qso_date":""}, so
        // this bounds their number from above and the vector need not move
        // its large contacts to grow. Room is not memory until it is used.
        constexpr std::size_t shortestContact = 52;
        constexpr std::size_t reserveAtMost = 10000;
        out.reserve(std::min(text_.size() / shortestContact + 1, reserveAtMost));
        std::size_t read = 0;
        for (auto element : list) {
            // Read in place: a contact is large to move.
            contact(ok(element), read < out.size() ? out[read] : out.emplace_back());
            ++read;
        }
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(read), out.end());
    }

    void contact(od::value& value, WavelogQSO& qso) {
        std::uint64_t seen = 0;
        for (auto member : take(value.get_object())) {
            od::field& field = ok(member);
            od::value& item = field.value();
            const std::string_view token = tokenOf(item);
            const int index = fieldOf(field, token);
            if (index < 0) {
                skip(item, token);
                continue;
            }
            if ((seen & (std::uint64_t{1} << index)) != 0) {
                throw GiveUp{};
            }
            seen |= std::uint64_t{1} << index;
            read(qso, index, item, token);
        }
        constexpr std::uint64_t required = (std::uint64_t{1} << fId) | (std::uint64_t{1} << fCall) |
                                           (std::uint64_t{1} << fBand) | (std::uint64_t{1} << fMode) |
                                           (std::uint64_t{1} << fQsoDate);
        if ((seen & required) != required) {
            throw GiveUp{};
        }
        // What an earlier contact left in the fields this one lacks.
        for (int field = 0; field < fieldCount; ++field) {
            if ((seen & (std::uint64_t{1} << field)) == 0) {
                clear(qso, field);
            }
        }
    }

    static void clear(WavelogQSO& qso, int field) {
        switch (field) {
        case fStationID:
            qso.stationID.reset();
            return;
        case fId:
        case fCall:
        case fBand:
        case fMode:
        case fQsoDate:
            return; // required
        default:
            optionalField(qso, field).reset();
        }
    }

    // Into the room a text there already has.
    static void setText(std::optional<std::string>& out, std::string_view text) {
        if (out) {
            out->assign(text);
        } else {
            out.emplace(text);
        }
    }

    void read(WavelogQSO& qso, int field, od::value& value, std::string_view token) {
        switch (field) {
        case fId:
            qso.id = integerOf(token);
            return;
        case fStationID:
            if (isNullToken(token)) {
                qso.stationID.reset();
            } else {
                qso.stationID = integerOf(token);
            }
            return;
        case fCall:
            requiredText(qso.call, value, token);
            return;
        case fBand:
            requiredText(qso.band, value, token);
            return;
        case fMode:
            requiredText(qso.mode, value, token);
            return;
        case fQsoDate:
            requiredText(qso.qsoDate, value, token);
            return;
        case fFreq:
        case fFreqRx:
        case fTxPwr:
        case fCqz:
        case fItuz:
            flexibleText(optionalField(qso, field), value, token);
            return;
        default:
            optionalText(optionalField(qso, field), value, token);
        }
    }

    // The member of a field the contact may lack.
    static std::optional<std::string>& optionalField(WavelogQSO& qso, int field) {
        switch (field) {
        case fFreq:
            return qso.frequency;
        case fFreqRx:
            return qso.receiveFrequency;
        case fTxPwr:
            return qso.power;
        case fCqz:
            return qso.cqZone;
        case fItuz:
            return qso.ituZone;
        case fSubmode:
            return qso.submode;
        case fBandRx:
            return qso.receiveBand;
        case fRstSent:
            return qso.rstSent;
        case fRstRcvd:
            return qso.rstReceived;
        case fGridsquare:
            return qso.gridSquare;
        case fName:
            return qso.name;
        case fComment:
            return qso.comment;
        case fNotes:
            return qso.notes;
        case fQth:
            return qso.qth;
        case fState:
            return qso.state;
        case fCnty:
            return qso.county;
        case fIota:
            return qso.iota;
        case fQslVia:
            return qso.qslVia;
        case fPropMode:
            return qso.propagationMode;
        case fSatName:
            return qso.satelliteName;
        case fSatMode:
            return qso.satelliteMode;
        case fSotaRef:
            return qso.sotaReference;
        case fPotaRef:
            return qso.potaReference;
        default:
            return qso.wwffReference;
        }
    }
};

} // namespace

std::optional<WavelogQSOPage> WavelogQSOPageReader::read(std::string_view text) {
    WavelogQSOPage page;
    if (!read(text, page)) {
        return std::nullopt;
    }
    return page;
}

namespace {

// `text` is followed by simdjson's padding, readable.
bool readPadded(std::string_view text, WavelogQSOPage& into) {
    // The general decoder refuses a byte-order mark, which later simdjson
    // versions pass over.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    // A run reads its pages one after another on one thread, which keeps
    // the parser's index from page to page; it goes with the thread.
    thread_local od::parser parser;
    // The parser would grow to exactly each larger page, and every growth
    // is fresh memory for the whole index; with room to spare it grows once.
    // Should that fail, iterating allocates what the page needs, or says why not.
    if (parser.capacity() < text.size() && text.size() <= parser.max_capacity() - text.size() / 8 - 1)
        [[maybe_unused]] const simdjson::error_code grown = parser.allocate(text.size() + text.size() / 8);
    try {
        od::document document =
            take(parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING));
        PageReader(text).page(document, into);
        return true;
    } catch (const GiveUp&) {
        return false;
    }
}

} // namespace

// A reply's room is room enough for the padding.
static_assert(simdjson::SIMDJSON_PADDING <= HttpResponse::roomAfterBody);

bool WavelogQSOPageReader::read(std::string_view text, WavelogQSOPage& into) {
    // simdjson reads a little past the text's end, into room a copy gives
    // it, kept by the thread from page to page.
    thread_local std::unique_ptr<char[]> padded;
    thread_local std::size_t paddedSize = 0;
    if (paddedSize < text.size() + simdjson::SIMDJSON_PADDING) {
        // With room to spare, as pages of a run differ a little in size.
        paddedSize = text.size() + text.size() / 8 + simdjson::SIMDJSON_PADDING;
        padded = std::make_unique_for_overwrite<char[]>(paddedSize);
    }
    std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return readPadded(std::string_view(padded.get(), text.size()), into);
}

bool WavelogQSOPageReader::readInPlace(std::string& text, WavelogQSOPage& into) {
    const std::size_t size = text.size();
    // Zeros, as the copy's room holds.
    text.append(simdjson::SIMDJSON_PADDING, '\0');
    struct GiveBack {
        std::string& text;
        std::size_t size;
        ~GiveBack() { text.resize(size); }
    } giveBack{text, size};
    return readPadded(std::string_view(text.data(), size), into);
}

} // namespace tolvan
