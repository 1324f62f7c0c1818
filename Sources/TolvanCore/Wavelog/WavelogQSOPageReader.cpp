#include "Wavelog/WavelogQSOPageReader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <string>

#include "Platform/Decimal.hpp"

namespace tolvan {

namespace {

// Thrown inside the reader to give up; never leaves this file.
struct GiveUp {};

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

// Keys grouped by length, so that most keys are told apart by one compare.
struct FieldIndex {
    std::array<std::array<signed char, 10>, 16> byLength{};

    FieldIndex() {
        for (auto& row : byLength) {
            row.fill(-1);
        }
        for (int i = 0; i < fieldCount; ++i) {
            auto& row = byLength[fieldKeys[static_cast<std::size_t>(i)].size()];
            std::size_t slot = 0;
            while (row[slot] >= 0) {
                ++slot;
            }
            row[slot] = static_cast<signed char>(i);
        }
    }

    int find(std::string_view key) const {
        if (key.size() >= byLength.size()) {
            return -1;
        }
        for (const signed char candidate : byLength[key.size()]) {
            if (candidate < 0) {
                return -1;
            }
            // The first byte tells most keys of a length apart without a call.
            const std::string_view name = fieldKeys[static_cast<std::size_t>(candidate)];
            if (name[0] == key[0] && name == key) {
                return candidate;
            }
        }
        return -1;
    }
};

int fieldOf(std::string_view key) {
    static const FieldIndex index;
    return index.find(key);
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    bool atEnd() const { return p_ == end_; }
    // How often the byte occurs in the rest of the text.
    std::size_t occurrences(char c) const {
        std::size_t count = 0;
        for (const char* at = p_; (at = static_cast<const char*>(std::memchr(at, c, static_cast<std::size_t>(end_ - at))));
             ++at)
            ++count;
        return count;
    }
    char peek() {
        skipSpace();
        if (p_ == end_) {
            throw GiveUp{};
        }
        return *p_;
    }
    void expect(char c) {
        if (peek() != c) {
            throw GiveUp{};
        }
        ++p_;
    }
    // Consumes `c` when it comes next.
    bool take(char c) {
        if (peek() == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // A string at the cursor, unescaped into `out`.
    void string(std::string& out) { readString<true>(out); }
    // A string at the cursor, checked and passed over.
    void skipString() { readString<false>(scratch_); }

private:
    template <bool copy> void readString(std::string& out) {
        expect('"');
        if constexpr (copy) {
            out.clear();
        }
        for (;;) {
            const char* run = p_;
            while (p_ < end_) {
                const auto byte = static_cast<unsigned char>(*p_);
                if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) {
                    break;
                }
                ++p_;
            }
            if constexpr (copy) {
                out.append(run, static_cast<std::size_t>(p_ - run));
            } else {
                (void)run;
            }
            if (p_ == end_) {
                throw GiveUp{};
            }
            const auto byte = static_cast<unsigned char>(*p_);
            if (byte == '"') {
                ++p_;
                return;
            }
            if (byte < 0x20) {
                throw GiveUp{};
            }
            if (byte >= 0x80) {
                utf8(out);
                continue;
            }
            escape(out);
        }
    }

public:
    // A number token, checked against the JSON grammar.
    std::string_view number() {
        skipSpace();
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            digits();
        } else {
            throw GiveUp{};
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) {
                throw GiveUp{};
            }
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!digits()) {
                throw GiveUp{};
            }
        }
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A literal true, false or null; true when it was null.
    bool literal(std::string_view word) {
        skipSpace();
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            throw GiveUp{};
        }
        p_ += word.size();
        return true;
    }
    bool takeNull() {
        if (peek() == 'n') {
            literal("null");
            return true;
        }
        return false;
    }

    void skipValue(int depth) {
        if (depth > 64) {
            throw GiveUp{};
        }
        switch (peek()) {
        case '"':
            skipString();
            return;
        case 't':
            literal("true");
            return;
        case 'f':
            literal("false");
            return;
        case 'n':
            literal("null");
            return;
        case '[':
            ++p_;
            if (take(']')) {
                return;
            }
            do {
                skipValue(depth + 1);
            } while (take(','));
            expect(']');
            return;
        case '{':
            ++p_;
            if (take('}')) {
                return;
            }
            do {
                skipString();
                expect(':');
                skipValue(depth + 1);
            } while (take(','));
            expect('}');
            return;
        default:
            number();
        }
    }

private:
    const char* p_;
    const char* end_;
    std::string scratch_;

    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ != start;
    }

    unsigned hex4() {
        if (end_ - p_ < 4) {
            throw GiveUp{};
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                throw GiveUp{};
            }
        }
        return value;
    }

    static void appendCodePoint(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void escape(std::string& out) {
        ++p_; // the backslash
        if (p_ == end_) {
            throw GiveUp{};
        }
        const char c = *p_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                throw GiveUp{};
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
                    throw GiveUp{};
                }
                p_ += 2;
                const unsigned low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) {
                    throw GiveUp{};
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendCodePoint(out, cp);
            return;
        }
        default:
            throw GiveUp{};
        }
    }

    // One UTF-8 sequence, well formed (no overlong forms, no surrogates,
    // nothing above U+10FFFF), copied as it stands.
    void utf8(std::string& out) {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const auto available = static_cast<std::size_t>(end_ - p_);
        auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
            if (i >= available || s[i] < low || s[i] > high) {
                throw GiveUp{};
            }
        };
        std::size_t length = 0;
        const unsigned char lead = s[0];
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation(1);
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF);
            continuation(2);
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF);
            continuation(2);
            continuation(3);
            length = 4;
        } else {
            throw GiveUp{};
        }
        out.append(p_, length);
        p_ += length;
    }
};

// A plain integer token that surely fits 64 bits.
std::int64_t integerOf(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.empty() || digits.size() > 18) {
        throw GiveUp{};
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            throw GiveUp{};
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

class PageReader {
public:
    explicit PageReader(std::string_view text) : in_(text) {}

    WavelogQSOPage page() {
        WavelogQSOPage result;
        bool haveData = false;
        bool haveMeta = false;
        in_.expect('{');
        if (!in_.take('}')) {
            do {
                in_.string(key_);
                in_.expect(':');
                if (key_ == "data") {
                    if (haveData) {
                        throw GiveUp{};
                    }
                    haveData = true;
                    contacts(result.data);
                } else if (key_ == "meta") {
                    if (haveMeta) {
                        throw GiveUp{};
                    }
                    haveMeta = true;
                    result.meta = meta();
                } else {
                    in_.skipValue(1);
                }
            } while (in_.take(','));
            in_.expect('}');
        }
        in_.skipSpace();
        if (!haveData || !haveMeta || !in_.atEnd()) {
            throw GiveUp{};
        }
        return result;
    }

private:
    Scanner in_;
    std::string key_;

    std::int64_t integer() { return integerOf(in_.number()); }

    std::string requiredText() {
        if (in_.peek() != '"') {
            throw GiveUp{};
        }
        std::string value;
        in_.string(value);
        return value;
    }

    std::optional<std::string> optionalText() {
        if (in_.takeNull()) {
            return std::nullopt;
        }
        return requiredText();
    }

    std::optional<std::string> flexibleText() {
        const char next = in_.peek();
        if (next == 'n') {
            in_.literal("null");
            return std::nullopt;
        }
        if (next == '"') {
            return requiredText();
        }
        if (next == '-' || (next >= '0' && next <= '9')) {
            auto plain = decimal::plainText(in_.number());
            if (!plain) {
                throw GiveUp{};
            }
            return plain;
        }
        throw GiveUp{};
    }

    WavelogListMeta meta() {
        WavelogListMeta meta;
        unsigned seen = 0;
        in_.expect('{');
        if (!in_.take('}')) {
            do {
                in_.string(key_);
                in_.expect(':');
                int index = -1;
                if (key_ == "page") {
                    index = 0;
                } else if (key_ == "per_page") {
                    index = 1;
                } else if (key_ == "count") {
                    index = 2;
                } else if (key_ == "total") {
                    index = 3;
                } else if (key_ == "total_pages") {
                    index = 4;
                } else if (key_ == "has_more") {
                    index = 5;
                }
                if (index < 0) {
                    in_.skipValue(2);
                    continue;
                }
                if ((seen & (1u << index)) != 0) {
                    throw GiveUp{};
                }
                seen |= 1u << index;
                switch (index) {
                case 0:
                    meta.page = integer();
                    break;
                case 1:
                    meta.perPage = integer();
                    break;
                case 2:
                    meta.count = integer();
                    break;
                case 3:
                    meta.total = integer();
                    break;
                case 4:
                    meta.totalPages = integer();
                    break;
                default:
                    if (in_.peek() == 't') {
                        in_.literal("true");
                        meta.hasMore = true;
                    } else {
                        in_.literal("false");
                        meta.hasMore = false;
                    }
                }
            } while (in_.take(','));
            in_.expect('}');
        }
        if (seen != 0x3Fu) {
            throw GiveUp{};
        }
        return meta;
    }

    void contacts(std::vector<WavelogQSO>& out) {
        in_.expect('[');
        if (in_.take(']')) {
            return;
        }
        // Each contact opens one object, so this bounds their number from
        // above and the vector need not move its large contacts to grow;
        // capped, as braces inside texts count too.
        constexpr std::size_t reserveAtMost = 10000;
        out.reserve(out.size() + std::min(in_.occurrences('{'), reserveAtMost));
        do {
            // Read in place: a contact is large to move.
            contact(out.emplace_back());
        } while (in_.take(','));
        in_.expect(']');
    }

    void contact(WavelogQSO& qso) {
        std::uint64_t seen = 0;
        in_.expect('{');
        if (!in_.take('}')) {
            do {
                in_.string(key_);
                in_.expect(':');
                const int field = fieldOf(key_);
                if (field < 0) {
                    in_.skipValue(3);
                    continue;
                }
                if ((seen & (std::uint64_t{1} << field)) != 0) {
                    throw GiveUp{};
                }
                seen |= std::uint64_t{1} << field;
                read(qso, field);
            } while (in_.take(','));
            in_.expect('}');
        }
        constexpr std::uint64_t required = (std::uint64_t{1} << fId) | (std::uint64_t{1} << fCall) |
                                           (std::uint64_t{1} << fBand) | (std::uint64_t{1} << fMode) |
                                           (std::uint64_t{1} << fQsoDate);
        if ((seen & required) != required) {
            throw GiveUp{};
        }
    }

    void read(WavelogQSO& qso, int field) {
        switch (field) {
        case fId:
            qso.id = integer();
            return;
        case fStationID:
            if (in_.takeNull()) {
                qso.stationID.reset();
            } else {
                qso.stationID = integer();
            }
            return;
        case fCall:
            qso.call = requiredText();
            return;
        case fBand:
            qso.band = requiredText();
            return;
        case fMode:
            qso.mode = requiredText();
            return;
        case fQsoDate:
            qso.qsoDate = requiredText();
            return;
        case fFreq:
            qso.frequency = flexibleText();
            return;
        case fFreqRx:
            qso.receiveFrequency = flexibleText();
            return;
        case fTxPwr:
            qso.power = flexibleText();
            return;
        case fCqz:
            qso.cqZone = flexibleText();
            return;
        case fItuz:
            qso.ituZone = flexibleText();
            return;
        default:
            optionalField(qso, field) = optionalText();
        }
    }

    static std::optional<std::string>& optionalField(WavelogQSO& qso, int field) {
        switch (field) {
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
    try {
        return PageReader(text).page();
    } catch (const GiveUp&) {
        return std::nullopt;
    }
}

} // namespace tolvan
