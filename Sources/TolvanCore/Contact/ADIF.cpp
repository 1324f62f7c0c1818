#include "Contact/ADIF.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

namespace detail {

// The ADIF fields of a contact and the reader's own; any other name is
// stored in the record.
constexpr std::string_view commonADIFNames[] = {
    "ADDRESS", "ADDRESS_INTL", "AGE", "ALTITUDE", "ANT_AZ", "ANT_EL", "ANT_PATH", "APP_RUMLOG_COLORCODE",
    "APP_RUMLOG_DXCC", "APP_RUMLOG_EQSL", "APP_RUMLOG_LOTWQSL", "APP_RUMLOG_POWER", "APP_RUMLOG_QSL",
    "APP_RUMLOG_ROWID", "APP_RUMLOG_USER_1", "APP_RUMLOG_USER_2", "APP_RUMLOG_USER_3", "APP_RUMLOG_USER_4",
    "ARRL_SECT", "AWARD_GRANTED", "AWARD_SUBMITTED", "A_INDEX", "BAND", "BAND_RX", "CALL", "CHECK", "CLASS",
    "CLUBLOG_QSO_UPLOAD_DATE", "CLUBLOG_QSO_UPLOAD_STATUS", "CNTY", "COMMENT", "COMMENT_INTL", "CONT",
    "CONTACTED_OP", "CONTEST_ID", "COUNTRY", "COUNTRY_INTL", "CQZ", "CREDIT_GRANTED", "CREDIT_SUBMITTED",
    "DARC_DOK", "DISTANCE", "DXCC", "EMAIL", "EQSL_QSLRDATE", "EQSL_QSLSDATE", "EQSL_QSL_RCVD",
    "EQSL_QSL_SENT", "EQ_CALL", "FISTS", "FISTS_CC", "FORCE_INIT", "FREQ", "FREQ_RX", "GRIDSQUARE",
    "GRIDSQUARE_EXT", "GUEST_OP", "HAMLOGEU_QSO_UPLOAD_DATE", "HAMLOGEU_QSO_UPLOAD_STATUS",
    "HAMQTH_QSO_UPLOAD_DATE", "HAMQTH_QSO_UPLOAD_STATUS", "HRDLOG_QSO_UPLOAD_DATE",
    "HRDLOG_QSO_UPLOAD_STATUS", "IOTA", "IOTA_ISLAND_ID", "ITUZ", "K_INDEX", "LAT", "LON", "LOTW_QSLRDATE",
    "LOTW_QSLSDATE", "LOTW_QSL_RCVD", "LOTW_QSL_SENT", "MAX_BURSTS", "MODE", "MS_SHOWER", "MY_ALTITUDE",
    "MY_ANTENNA", "MY_ANTENNA_INTL", "MY_ARRL_SECT", "MY_CITY", "MY_CITY_INTL", "MY_CNTY", "MY_COUNTRY",
    "MY_COUNTRY_INTL", "MY_CQ_ZONE", "MY_DXCC", "MY_FISTS", "MY_GRIDSQUARE", "MY_GRIDSQUARE_EXT", "MY_IOTA",
    "MY_IOTA_ISLAND_ID", "MY_ITU_ZONE", "MY_LAT", "MY_LON", "MY_NAME", "MY_NAME_INTL", "MY_POSTAL_CODE",
    "MY_POSTAL_CODE_INTL", "MY_POTA_REF", "MY_RIG", "MY_RIG_INTL", "MY_SIG", "MY_SIG_INFO",
    "MY_SIG_INFO_INTL", "MY_SIG_INTL", "MY_SOTA_REF", "MY_STATE", "MY_STREET", "MY_STREET_INTL",
    "MY_USACA_COUNTIES", "MY_VUCC_GRIDS", "MY_WWFF_REF", "NAME", "NAME_INTL", "NOTES", "NOTES_INTL",
    "NR_BURSTS", "NR_PINGS", "OPERATOR", "OWNER_CALLSIGN", "PFX", "POTA_REF", "PRECEDENCE", "PROP_MODE",
    "PUBLIC_KEY", "QRZCOM_QSO_UPLOAD_DATE", "QRZCOM_QSO_UPLOAD_STATUS", "QSLMSG", "QSLMSG_INTL", "QSLRDATE",
    "QSLSDATE", "QSL_RCVD", "QSL_RCVD_VIA", "QSL_SENT", "QSL_SENT_VIA", "QSL_VIA", "QSO_COMPLETE", "QSO_DATE",
    "QSO_DATE_OFF", "QSO_RANDOM", "QTH", "QTH_INTL", "REGION", "RIG", "RIG_INTL", "RST_RCVD", "RST_SENT",
    "RX_PWR", "SAT_MODE", "SAT_NAME", "SFI", "SIG", "SIG_INFO", "SIG_INFO_INTL", "SIG_INTL", "SILENT_KEY",
    "SKCC", "SOTA_REF", "SRX", "SRX_STRING", "STATE", "STATION_CALLSIGN", "STX", "STX_STRING", "SUBMODE",
    "SWL", "TEN_TEN", "TIME_OFF", "TIME_ON", "TX_PWR", "UKSMG", "USACA_COUNTIES", "VE_PROV", "VUCC_GRIDS",
    "WEB", "WWFF_REF",
};

} // namespace detail

namespace {

using detail::commonADIFNames;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t commonCount = std::size(commonADIFNames);
constexpr std::size_t maximumBytes = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void throwTooLarge() {
    throw std::length_error("ADIF record larger than 4 GiB");
}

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
constexpr int compareNames(std::string_view a, std::string_view b) noexcept {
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

// ---- Common names ----

// A record refers to a common name by its index in name order, so two common
// names compare as their indexes do.
constexpr bool commonNamesAscend() {
    for (std::size_t i = 1; i < commonCount; ++i) {
        if (compareNames(commonADIFNames[i - 1], commonADIFNames[i]) >= 0) {
            return false;
        }
    }
    return true;
}
static_assert(commonNamesAscend());

// `count` (4 or 8) bytes from `p` as a little-endian number.
constexpr std::uint64_t load(const char* p, int count) noexcept {
    if (std::is_constant_evaluated()) {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(p[i]);
        }
        return value;
    }
    if (count == 8) {
        std::uint64_t value;
        std::memcpy(&value, p, 8);
        return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
    }
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return std::endian::native == std::endian::little ? value : __builtin_bswap32(value);
}

constexpr std::size_t commonSlots = 512;
static_assert(commonSlots >= 2 * commonCount);

// The bytes nameHash reads; for names of up to 16 bytes they are all of them.
struct NameWords {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
};

constexpr NameWords nameWords(std::string_view name) noexcept {
    const std::size_t n = name.size();
    NameWords words;
    if (n >= 8) {
        words.head = load(name.data(), 8);
        words.tail = load(name.data() + n - 8, 8);
    } else if (n >= 4) {
        words.head = load(name.data(), 4);
        words.tail = load(name.data() + n - 4, 4);
    } else if (n > 0) {
        words.head = static_cast<unsigned char>(name[0]) |
                     (std::uint64_t{static_cast<unsigned char>(name[n / 2])} << 8) |
                     (std::uint64_t{static_cast<unsigned char>(name[n - 1])} << 16);
    }
    return words;
}

constexpr std::uint64_t nameHash(std::size_t length, NameWords words) noexcept {
    std::uint64_t h = (words.head ^ (length * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h ^= words.tail * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

struct CommonSlot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint32_t length = 0;
    std::uint32_t index = 0; // + 1; 0: empty
};

struct CommonTable {
    std::array<CommonSlot, commonSlots> slots{};
};

constexpr CommonTable makeCommonTable() {
    CommonTable table;
    for (std::size_t i = 0; i < commonCount; ++i) {
        const std::string_view name = commonADIFNames[i];
        const NameWords words = nameWords(name);
        std::size_t slot = nameHash(name.size(), words) & (commonSlots - 1);
        while (table.slots[slot].index != 0) {
            slot = (slot + 1) & (commonSlots - 1);
        }
        table.slots[slot] = {words.head, words.tail, static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(i + 1)};
    }
    return table;
}

constexpr CommonTable commonTable = makeCommonTable();
constexpr std::size_t longestCommonName = [] {
    std::size_t longest = 0;
    for (std::string_view name : commonADIFNames) {
        longest = std::max(longest, name.size());
    }
    return longest;
}();

constexpr std::array<CommonSlot, commonCount> commonSlotsByIndex = [] {
    std::array<CommonSlot, commonCount> byIndex{};
    for (const CommonSlot& slot : commonTable.slots) {
        if (slot.index != 0) {
            byIndex[slot.index - 1] = slot;
        }
    }
    return byIndex;
}();

// True when `name` is the common name of this index.
inline bool isCommonName(std::size_t index, std::string_view name) noexcept {
    const CommonSlot& slot = commonSlotsByIndex[index];
    if (slot.length != name.size()) {
        return false;
    }
    const NameWords words = nameWords(name);
    return slot.head == words.head && slot.tail == words.tail &&
           (name.size() <= 16 ||
            std::memcmp(commonADIFNames[index].data() + 8, name.data() + 8, name.size() - 16) == 0);
}

// The index of a common name, or -1.
inline int commonIndex(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n == 0 || n > longestCommonName) {
        return -1;
    }
    const NameWords words = nameWords(name);
    std::size_t slot = nameHash(n, words) & (commonSlots - 1);
    while (true) {
        const CommonSlot& candidate = commonTable.slots[slot];
        if (candidate.index == 0) {
            return -1;
        }
        if (candidate.head == words.head && candidate.tail == words.tail && candidate.length == n &&
            (n <= 16 || std::memcmp(commonADIFNames[candidate.index - 1].data() + 8, name.data() + 8, n - 16) == 0)) {
            return static_cast<int>(candidate.index - 1);
        }
        slot = (slot + 1) & (commonSlots - 1);
    }
}

// ---- Clusters ----

// Eight bytes at a time: the high bit of each byte that is `c`, at least of
// the lowest such byte (a borrow may mark bytes above it too).
constexpr std::uint64_t everyByte = 0x0101010101010101ull;
constexpr std::uint64_t highBits = 0x8080808080808080ull;
inline std::uint64_t bytesEqual(std::uint64_t word, char c) noexcept {
    const std::uint64_t x = word ^ (everyByte * static_cast<unsigned char>(c));
    return (x - everyByte) & ~x & highBits;
}

// The same with no mark but on bytes that are `c`.
inline std::uint64_t bytesExactlyEqual(std::uint64_t word, char c) noexcept {
    constexpr std::uint64_t lowBits = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t x = word ^ (everyByte * static_cast<unsigned char>(c));
    return ~(((x & lowBits) + lowBits) | x) & highBits;
}


// Bytes of a two-byte sequence for U+0080 to U+02FF (Latin letters and signs
// of Western logbooks): such a character is never Extend, SpacingMark or
// Prepend, so it joins neither its neighbours nor they it, except for a
// combining mark that follows it.
inline bool isPlainPair(std::string_view text, std::size_t p) noexcept {
    const auto lead = static_cast<unsigned char>(text[p]);
    return lead >= 0xC2 && lead <= 0xCB && p + 1 < text.size() &&
           (static_cast<unsigned char>(text[p + 1]) & 0xC0) == 0x80;
}

// True when the two bytes before `p` are a character of U+0080 to U+05FF,
// none of which is Prepend: an ASCII character at `p` starts a cluster.
inline bool followsNonPrepend(std::string_view text, std::size_t p) noexcept {
    if (p < 2 || (static_cast<unsigned char>(text[p - 1]) & 0xC0) != 0x80) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(text[p - 2]);
    return lead >= 0xC2 && lead <= 0xD7;
}

// The text seen as extended grapheme clusters. ASCII next to ASCII, and next
// to the Latin letters of isPlainPair, is decided on the bytes (every such
// character is a cluster of its own, CR LF is one cluster); the walker is
// asked only next to other non-ASCII bytes. Offsets are byte offsets into the
// whole text; `end` limits a search to a part of it that begins and ends on
// cluster boundaries, which splits the same way as the whole text does.
class ClusterText {
public:
    explicit ClusterText(std::string_view text) : text_(text), walker_(text) {}

    std::string_view text() const noexcept { return text_; }

    // True when the punctuation byte at `p` (never CR or LF) is a cluster of
    // its own; a "<" followed by a combining mark is not a "<".
    bool isLone(std::size_t p) {
        return isBoundaryBefore(p) && (p + 1 >= text_.size() || isBoundaryAfterASCII(p + 1));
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
        return findTags(tag, tag, from, end).first;
    }

    // The first occurrence of either tag (both of one length and with the
    // same second byte), and whether it is the first.
    std::pair<std::size_t, bool> findTags(std::string_view first, std::string_view second, std::size_t from,
                                          std::size_t end) {
        const std::size_t length = first.size();
        const char upper = first[1];
        const char lower = (upper >= 'A' && upper <= 'Z') ? static_cast<char>(upper - 'A' + 'a') : upper;
        std::size_t p = from;
        while (p + length <= end) {
            // Every field starts with "<": candidates are the "<" followed by
            // the tags' second byte, found eight bytes at a time.
            while (p + 9 <= end) {
                const std::uint64_t next = load(text_.data() + p + 1, 8);
                const std::uint64_t marks = bytesEqual(load(text_.data() + p, 8), '<') &
                                            (bytesEqual(next, upper) | bytesEqual(next, lower));
                if (marks != 0) {
                    p += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
                    break;
                }
                p += 8;
            }
            while (p + length <= end && text_[p] != '<') {
                ++p;
            }
            if (p + length > end) {
                return {npos, false};
            }
            const auto matches = [&](std::string_view tag) {
                for (std::size_t k = 1; k < length; ++k) {
                    if (foldASCII(text_[p + k]) != tag[k]) {
                        return false;
                    }
                }
                return true;
            };
            const bool isFirst = matches(first);
            if ((isFirst || matches(second)) && isBoundaryBefore(p) &&
                (p + length >= end || isBoundaryAfterASCII(p + length))) {
                return {p, isFirst};
            }
            ++p;
        }
        return {npos, false};
    }

    // The offset `count` clusters after the boundary `p`, or npos when fewer
    // than `count` clusters lie before `end`.
    [[gnu::always_inline]] std::size_t advance(std::size_t p, std::uint64_t count, std::size_t end) {
        // Mostly ASCII without CR: a byte a cluster, the last one ended by
        // ASCII after it (or by `end`).
        if (count <= end - p) {
            const std::size_t last = p + static_cast<std::size_t>(count);
            unsigned char bits = 0;
            bool carriageReturn = false;
            for (std::size_t i = p; i < last; ++i) {
                const char c = text_[i];
                bits |= static_cast<unsigned char>(c);
                carriageReturn |= c == '\r';
            }
            if (bits < 0x80 && !carriageReturn && (last == end || isASCIIByte(text_[last]))) {
                return last;
            }
        }
        return advanceByClusters(p, count, end);
    }

private:
    std::size_t advanceByClusters(std::size_t p, std::uint64_t count, std::size_t end) {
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
                if (isPlainPair(text_, p + 1)) {
                    ++p;
                    --count;
                    continue;
                }
            } else if (isPlainPair(text_, p)) {
                if (p + 2 >= end) {
                    p = end;
                    --count;
                    continue;
                }
                if (isASCIIByte(text_[p + 2]) || isPlainPair(text_, p + 2)) {
                    p += 2;
                    --count;
                    continue;
                }
            }
            p = std::min(walker_.next(p), end);
            --count;
        }
        return p;
    }

    // Before the ASCII byte at `p`.
    bool isBoundaryBefore(std::size_t p) {
        return p == 0 || isASCIIByte(text_[p - 1]) || followsNonPrepend(text_, p) || walker_.isBoundary(p);
    }
    // At `p`, after an ASCII byte.
    bool isBoundaryAfterASCII(std::size_t p) {
        return isASCIIByte(text_[p]) || isPlainPair(text_, p) || walker_.isBoundary(p);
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

// `mayBeNonASCII`: false when the name is known to be ASCII.
inline bool isEORName(std::string_view name, bool mayBeNonASCII) {
    if (name.size() == 3) {
        return foldASCII(name[0]) == 'E' && foldASCII(name[1]) == 'O' && foldASCII(name[2]) == 'R';
    }
    return mayBeNonASCII && !text::isASCII(name) && text::uppercased(name) == "EOR";
}

// Copies a short text inline; values are mostly a few bytes.
[[gnu::always_inline]] inline void copyBytes(char* to, std::string_view from) noexcept {
    const std::size_t n = from.size();
    const char* p = from.data();
    if (n >= 16) {
        std::memcpy(to, p, n);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
        to[0] = p[0];
        to[n / 2] = p[n / 2];
        to[n - 1] = p[n - 1];
    }
}

// ---- Identity ----

// The fields a fingerprint is taken from, in the order of identityValues.
[[gnu::always_inline]] inline const ADIFFieldNames& identityNames() {
    static const ADIFFieldNames names{"CALL",    "QSO_DATE_OFF", "QSO_DATE", "TIME_OFF",
                                      "TIME_ON", "BAND",         "SUBMODE",  "MODE"};
    return names;
}
using IdentityValues = std::array<std::optional<std::string_view>, 8>;

// `finish` applied to the identity texts, or absent when one is missing.
template <typename Finish>
auto identityOf(const IdentityValues& values, const Finish& finish) -> std::optional<decltype(finish({}, {}, {}, {}, {}))> {
    // A preferred field counts only when it is non-empty.
    const auto preferred = [&values](std::size_t first, std::size_t fallback) {
        const auto& chosen = values[first];
        return (chosen && !chosen->empty()) ? chosen : values[fallback];
    };
    const auto& call = values[0];
    const auto date = preferred(1, 2);
    const auto time = preferred(3, 4);
    const auto& band = values[5];
    const auto mode = preferred(6, 7);
    if (!call || !date || !time || !band || !mode) {
        return std::nullopt;
    }
    return finish(*call, *date, *time, *band, *mode);
}

std::optional<std::string> identityHash(const IdentityValues& values) {
    return identityOf(values, SemanticQSOIdentity::fingerprint);
}

std::optional<Sha256Digest> identityDigest(const IdentityValues& values) {
    return identityOf(values, SemanticQSOIdentity::fingerprintDigest);
}

// Known fingerprints as digests in a flat table: a set of strings costs a
// hash of 64 characters and a walk through scattered nodes a lookup, which
// for a long text of records outweighs building this once. Only entries that
// are a digest's hex text (lower case) can equal a fingerprint; the others
// are left out.
class KnownDigests {
public:
    explicit KnownDigests(const FingerprintSet& known) {
        digests_.reserve(known.size());
        // The set's nodes and their texts lie scattered: each text is fetched
        // ahead while the walk goes on to the next nodes, and read a few
        // nodes later.
        constexpr std::size_t ahead = 8;
        std::array<const std::string*, ahead> pending{};
        std::size_t walked = 0;
        const auto take = [this](const std::string& hex) {
            if (auto digest = digestOf(hex)) {
                digests_.push_back(*digest);
            }
        };
        for (const std::string& hex : known) {
            __builtin_prefetch(hex.data());
            if (walked >= ahead) {
                take(*pending[walked % ahead]);
            }
            pending[walked % ahead] = &hex;
            ++walked;
        }
        for (std::size_t i = walked > ahead ? walked - ahead : 0; i < walked; ++i) {
            take(*pending[i % ahead]);
        }
        std::size_t capacity = 16;
        while (capacity < 2 * digests_.size()) {
            capacity *= 2;
        }
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::uint32_t i = 0; i < digests_.size(); ++i) {
            const std::uint32_t prefix = prefixOf(digests_[i]);
            std::size_t slot = prefix & mask_;
            while (isUsed(slots_[slot])) {
                slot = (slot + 1) & mask_;
            }
            slots_[slot] = {prefix, i + 1};
        }
    }

    bool contains(const Sha256Digest& digest) const noexcept {
        const std::uint32_t prefix = prefixOf(digest);
        for (std::size_t slot = prefix & mask_; isUsed(slots_[slot]); slot = (slot + 1) & mask_) {
            if (slots_[slot].prefix == prefix && sameDigest(digests_[slots_[slot].index - 1], digest)) {
                return true;
            }
        }
        return false;
    }

private:
    // Eight bytes, so that the table of a large set stays in the cache.
    struct Slot {
        std::uint32_t prefix = 0;
        std::uint32_t index = 0; // + 1; 0: empty
    };
    static bool isUsed(const Slot& slot) noexcept { return slot.index != 0; }

    static bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) noexcept {
        std::uint64_t x[4];
        std::uint64_t y[4];
        std::memcpy(x, a.data(), sizeof x);
        std::memcpy(y, b.data(), sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }

    static std::uint32_t prefixOf(const Sha256Digest& digest) noexcept {
        std::uint32_t prefix;
        std::memcpy(&prefix, digest.data(), sizeof prefix);
        return prefix;
    }

    static std::optional<Sha256Digest> digestOf(std::string_view hex) noexcept {
        if (hex.size() != 64) {
            return std::nullopt;
        }
        // Lower-case hex digits only: 0xFF marks every other byte.
        static constexpr auto values = [] {
            std::array<unsigned char, 256> table{};
            table.fill(0xFF);
            for (int c = '0'; c <= '9'; ++c) {
                table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
            }
            for (int c = 'a'; c <= 'f'; ++c) {
                table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
            }
            return table;
        }();
        Sha256Digest digest;
        unsigned bad = 0;
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const unsigned high = values[static_cast<unsigned char>(hex[2 * i])];
            const unsigned low = values[static_cast<unsigned char>(hex[2 * i + 1])];
            bad |= high | low;
            digest[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
        }
        if (bad & 0xF0) {
            return std::nullopt;
        }
        return digest;
    }

    std::vector<Sha256Digest> digests_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

} // namespace

// ---- ADIFFields ----

namespace detail {

// What the reader and the name lists share with the record's layout.
struct ADIFFieldsAccess {
    using Entry = ADIFFields::Entry;
    using SmallEntry = ADIFFields::SmallEntry;
    using Header = ADIFFields::Header;
    static constexpr std::uint32_t commonName = ADIFFields::commonName;

    // A record whose bytes fit 16-bit ends, and whose stored names 15-bit
    // lengths, takes 4-byte entries.
    static bool fitsSmall(std::size_t total, std::size_t longestStoredName) noexcept {
        return total <= 0xFFFF && longestStoredName < ADIFFields::smallCommonName;
    }

    // Writes entry `i` of a block, of either size.
    template <bool Small> static void put(Header* block, std::size_t i, std::uint32_t word, std::uint32_t end) {
        if constexpr (Small) {
            const auto name = static_cast<std::uint16_t>(
                (word & commonName) ? (ADIFFields::smallCommonName | (word & ~commonName)) : word);
            ADIFFields::smallEntriesOf(block)[i] = {name, static_cast<std::uint16_t>(end)};
        } else {
            ADIFFields::entriesOf(block)[i] = {word, end};
        }
    }

    // Calls visit(word, end) for every entry, the entry size decided once.
    template <typename Visit> static void eachEntry(const ADIFFields& fields, const Visit& visit) {
        if (!fields.block_) {
            return;
        }
        const std::size_t n = fields.block_->count;
        if (fields.small()) {
            const SmallEntry* entries = ADIFFields::smallEntriesOf(fields.block_);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t name = entries[i].name;
                visit((name & ADIFFields::smallCommonName) ? commonName | (name & ~ADIFFields::smallCommonName)
                                                           : std::uint32_t{name},
                      std::uint32_t{entries[i].end});
            }
        } else {
            const Entry* entries = ADIFFields::entriesOf(fields.block_);
            for (std::size_t i = 0; i < n; ++i) {
                visit(entries[i].name, entries[i].end);
            }
        }
    }

    // One field of a record to build: `name` is the key; `word` carries the
    // common-name flag and index for a common one.
    struct Field {
        std::uint32_t word = 0;
        std::string_view name;
        std::string_view value;
    };

    // The word for a name: its common index, else its length (0 for a
    // lookup of a name too long to store).
    static std::uint32_t wordOf(std::string_view name) noexcept {
        const int common = commonIndex(name);
        if (common >= 0) {
            return commonName | static_cast<std::uint32_t>(common);
        }
        return name.size() < commonName ? static_cast<std::uint32_t>(name.size()) : 0;
    }

    // Replaces the fields with these, which are in strictly ascending name
    // order; they may point into the old fields.
    template <typename Fields> static void build(ADIFFields& target, const Fields& fields) {
        std::size_t total = 0;
        std::size_t longestStoredName = 0;
        for (const Field& field : fields) {
            if (!(field.word & commonName)) {
                if (field.name.size() >= commonName) {
                    throwTooLarge();
                }
                total += field.name.size();
                longestStoredName = std::max(longestStoredName, field.name.size());
            }
            total += field.value.size();
            if (total > maximumBytes) {
                throwTooLarge();
            }
        }
        const std::size_t count = std::size(fields);
        const bool small = fitsSmall(total, longestStoredName);
        Header* block = ADIFFields::allocate(count, total, small);
        if (block) {
            if (small) {
                fill<true>(block, fields);
            } else {
                fill<false>(block, fields);
            }
            block->count = static_cast<std::uint32_t>(count);
            block->byteSize = static_cast<std::uint32_t>(total);
        }
        target.adopt(block);
    }

    template <bool Small, typename Fields> static void fill(Header* block, const Fields& fields) {
        char* bytes = ADIFFields::bytesOf(block);
        std::size_t at = 0;
        std::size_t i = 0;
        for (const Field& field : fields) {
            std::uint32_t word = field.word;
            if (!(word & commonName)) {
                word = static_cast<std::uint32_t>(field.name.size());
                copyBytes(bytes + at, field.name);
                at += field.name.size();
            }
            copyBytes(bytes + at, field.value);
            at += field.value.size();
            put<Small>(block, i++, word, static_cast<std::uint32_t>(at));
        }
    }

    // values[i]: the value of the field named names[i], from fields given as
    // (word, name, value) by `each`, which calls its argument for every field.
    template <typename Each>
    static void lookup(const ADIFFieldNames& names, std::span<std::optional<std::string_view>> values,
                       const Each& each) {
        if (values.size() != names.size()) {
            throw std::invalid_argument("ADIF field lookup: as many values as names");
        }
        std::fill(values.begin(), values.end(), std::nullopt);
        each([&](std::uint32_t word, std::string_view name, std::string_view value) {
            if (word & commonName) {
                if (const std::uint32_t position = names.firstOfCommon_[word & ~commonName]) {
                    values[position - 1] = value;
                }
                return;
            }
            for (const std::uint32_t position : names.uncommon_) {
                if (names.names_[position] == name) {
                    values[position] = value;
                    return;
                }
            }
        });
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (names.firstOfSame_[i] != i) {
                values[i] = values[names.firstOfSame_[i]];
            }
        }
    }

    // Every field of a record, as `lookup` takes them.
    static auto eachOf(const ADIFFields& fields) {
        return [&fields](const auto& visit) {
            if (!fields.block_) {
                return;
            }
            const char* bytes = fields.bytes();
            std::uint32_t start = 0;
            eachEntry(fields, [&](std::uint32_t word, std::uint32_t end) {
                if (word & commonName) {
                    visit(word, std::string_view(), std::string_view(bytes + start, end - start));
                } else {
                    visit(word, std::string_view(bytes + start, word),
                          std::string_view(bytes + start + word, end - start - word));
                }
                start = end;
            });
        };
    }
};

} // namespace detail

namespace {

using Access = detail::ADIFFieldsAccess;

// A view that points into [begin, begin + size).
bool pointsInto(std::string_view view, const char* begin, std::size_t size) {
    const std::less<const char*> before;
    return !view.empty() && begin != nullptr && !before(view.data(), begin) && before(view.data(), begin + size);
}

} // namespace

ADIFFields::ADIFFields(const ADIFFields& other) {
    if (other.empty()) {
        return;
    }
    Header* block = allocate(other.block_->count, other.block_->byteSize, other.small());
    std::memcpy(tableOf(block), other.table(), other.block_->count * other.entrySize());
    if (other.block_->byteSize > 0) {
        std::memcpy(bytesOf(block), other.bytes(), other.block_->byteSize);
    }
    block->count = other.block_->count;
    block->byteSize = other.block_->byteSize;
    block_ = block;
}

ADIFFields& ADIFFields::operator=(const ADIFFields& other) {
    if (this != &other) {
        ADIFFields copy(other);
        std::swap(block_, copy.block_);
    }
    return *this;
}

ADIFFields& ADIFFields::operator=(ADIFFields&& other) noexcept {
    if (this != &other) {
        adopt(std::exchange(other.block_, nullptr));
    }
    return *this;
}

ADIFFields::~ADIFFields() {
    ::operator delete(block_);
}

ADIFFields::Header* ADIFFields::allocate(std::size_t entries, std::size_t bytes, bool small) {
    if (entries == 0 && bytes == 0) {
        return nullptr;
    }
    if (entries >= smallEntries || bytes > maximumBytes) {
        throwTooLarge();
    }
    void* memory = ::operator new(sizeof(Header) + entries * (small ? sizeof(SmallEntry) : sizeof(Entry)) + bytes);
    return new (memory) Header{0, static_cast<std::uint32_t>(entries) | (small ? smallEntries : 0u), 0,
                               static_cast<std::uint32_t>(bytes)};
}

void ADIFFields::adopt(Header* block) noexcept {
    ::operator delete(block_);
    block_ = block;
}

void ADIFFields::reserve(std::size_t entryCount, std::size_t byteCount) {
    if (byteCount > maximumBytes || entryCount > maximumBytes) {
        throwTooLarge();
    }
    const std::size_t entryRoom = block_ ? ADIFFields::entryRoom(block_) : 0;
    const std::size_t byteRoom = block_ ? block_->byteCapacity : 0;
    if (block_ && !small() && entryCount <= entryRoom && byteCount <= byteRoom) {
        return;
    }
    // Edits come a few at a time: a quarter more, so that a run of them does
    // not copy the record each time.
    const auto grown = [](std::size_t room, std::size_t needed, std::size_t least) {
        return needed <= room ? room : std::min(maximumBytes, std::max(needed, room + room / 4 + least));
    };
    Header* block = allocate(grown(entryRoom, entryCount, 4), grown(byteRoom, byteCount, 32));
    if (block_) {
        // An edited record takes 8-byte entries.
        if (small()) {
            std::size_t i = 0;
            Access::eachEntry(*this, [&](std::uint32_t word, std::uint32_t end) { entriesOf(block)[i++] = {word, end}; });
        } else {
            std::memcpy(entriesOf(block), entries(), block_->count * sizeof(Entry));
        }
        if (block_->byteSize > 0) {
            std::memcpy(bytesOf(block), bytes(), block_->byteSize);
        }
        block->count = block_->count;
        block->byteSize = block_->byteSize;
    }
    adopt(block);
}

std::string_view ADIFFields::nameAt(std::size_t index) const noexcept {
    const std::uint32_t word = nameWordAt(index);
    if (word & commonName) {
        return commonADIFNames[word & ~commonName];
    }
    return {bytes() + startOf(index), word};
}

std::string_view ADIFFields::valueAt(std::size_t index) const noexcept {
    const std::uint32_t word = nameWordAt(index);
    const std::uint32_t start = startOf(index) + ((word & commonName) ? 0 : word);
    return {bytes() + start, endAt(index) - start};
}

std::size_t ADIFFields::lowerBound(std::string_view key, std::uint32_t word) const noexcept {
    std::size_t low = 0;
    std::size_t count = size();
    while (count > 0) {
        const std::size_t half = count / 2;
        const std::size_t middle = low + half;
        const std::uint32_t name = nameWordAt(middle);
        const bool before = (name & word & commonName) ? name < word : compareNames(nameAt(middle), key) < 0;
        if (before) {
            low = middle + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return low;
}

std::optional<std::string_view> ADIFFields::find(std::string_view key) const noexcept {
    if (empty()) {
        return std::nullopt;
    }
    const std::uint32_t word = Access::wordOf(key);
    const std::size_t at = lowerBound(key, word);
    if (at == size()) {
        return std::nullopt;
    }
    const std::uint32_t name = nameWordAt(at);
    const bool equal = ((name | word) & commonName) ? name == word : nameAt(at) == key;
    return equal ? std::optional<std::string_view>(valueAt(at)) : std::nullopt;
}

void ADIFFields::find(const ADIFFieldNames& names, std::span<std::optional<std::string_view>> values) const {
    constexpr std::size_t onStack = 64;
    if (names.size() > onStack || (block_ && !names.uncommon_.empty())) {
        Access::lookup(names, values, Access::eachOf(*this));
        return;
    }
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF field lookup: as many values as names");
    }
    // Common names only, the usual case: every entry is written to its
    // name's slot, slot 0 taking the entries not asked for, without a branch.
    struct Found {
        const char* data;
        std::uint32_t length;
    };
    Found found[onStack + 1]; // left unset: read only where present
    bool present[onStack + 1];
    std::fill_n(present, names.size() + 1, false);
    if (block_) {
        const char* data = bytes();
        const std::uint32_t* slots = names.firstOfCommon_.data();
        std::uint32_t start = 0;
        Access::eachEntry(*this, [&](std::uint32_t word, std::uint32_t end) {
            const std::uint32_t slot = (word & commonName) ? slots[word & ~commonName] : 0;
            found[slot] = {data + start, end - start};
            present[slot] = true;
            start = end;
        });
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t slot = names.firstOfSame_[i] + 1;
        values[i] = present[slot] ? std::optional<std::string_view>(std::in_place, found[slot].data, found[slot].length)
                                  : std::nullopt;
    }
}

void ADIFFields::set(std::string_view key, std::string_view value) {
    const std::uint32_t word = Access::wordOf(key);
    if (!(word & commonName) && key.size() >= commonName) {
        throwTooLarge();
    }
    // A view into the record would move with the bytes it points to.
    std::string keyCopy;
    std::string valueCopy;
    if (block_) {
        if (pointsInto(key, bytes(), block_->byteSize)) {
            keyCopy.assign(key);
            key = keyCopy;
        }
        if (pointsInto(value, bytes(), block_->byteSize)) {
            valueCopy.assign(value);
            value = valueCopy;
        }
    }
    // An edited record takes 8-byte entries.
    if (block_ && small()) {
        reserve(block_->count, block_->byteSize);
    }
    const std::size_t count = size();
    const std::size_t at = lowerBound(key, word);
    const std::size_t nameLength = (word & commonName) ? 0 : key.size();
    const std::size_t byteSize = block_ ? block_->byteSize : 0;

    if (at < count) {
        const std::uint32_t name = entries()[at].name;
        if (((name | word) & commonName) ? name == word : nameAt(at) == key) {
            const std::size_t valueStart = startOf(at) + nameLength;
            const std::size_t oldEnd = entries()[at].end;
            const std::size_t oldLength = oldEnd - valueStart;
            if (value.size() > oldLength) {
                reserve(count, byteSize + (value.size() - oldLength));
            }
            char* data = bytes();
            std::memmove(data + valueStart + value.size(), data + oldEnd, byteSize - oldEnd);
            if (!value.empty()) {
                std::memcpy(data + valueStart, value.data(), value.size());
            }
            // Unsigned arithmetic: a shorter value moves the ends back.
            const auto delta = static_cast<std::uint32_t>(value.size() - oldLength);
            Entry* table = entries();
            for (std::size_t i = at; i < count; ++i) {
                table[i].end += delta;
            }
            block_->byteSize += delta;
            return;
        }
    }

    const std::size_t added = nameLength + value.size();
    if (added > maximumBytes - byteSize) {
        throwTooLarge();
    }
    reserve(count + 1, byteSize + added);
    char* data = bytes();
    Entry* table = entries();
    const std::size_t start = startOf(at);
    std::memmove(data + start + added, data + start, byteSize - start);
    if (nameLength > 0) {
        std::memcpy(data + start, key.data(), nameLength);
    }
    if (!value.empty()) {
        std::memcpy(data + start + nameLength, value.data(), value.size());
    }
    std::memmove(table + at + 1, table + at, (count - at) * sizeof(Entry));
    table[at] = {(word & commonName) ? word : static_cast<std::uint32_t>(nameLength),
                 static_cast<std::uint32_t>(start + added)};
    for (std::size_t i = at + 1; i <= count; ++i) {
        table[i].end += static_cast<std::uint32_t>(added);
    }
    block_->count += 1;
    block_->byteSize += static_cast<std::uint32_t>(added);
}

bool ADIFFields::erase(std::string_view key) {
    if (empty()) {
        return false;
    }
    std::string keyCopy;
    if (small()) {
        // The key may be a name of this record, which moves.
        if (pointsInto(key, bytes(), block_->byteSize)) {
            keyCopy.assign(key);
            key = keyCopy;
        }
        reserve(block_->count, block_->byteSize);
    }
    const std::uint32_t word = Access::wordOf(key);
    const std::size_t count = size();
    const std::size_t at = lowerBound(key, word);
    if (at == count) {
        return false;
    }
    const std::uint32_t name = entries()[at].name;
    if (!(((name | word) & commonName) ? name == word : nameAt(at) == key)) {
        return false;
    }
    char* data = bytes();
    Entry* table = entries();
    const std::uint32_t start = startOf(at);
    const std::uint32_t end = table[at].end;
    const std::uint32_t removed = end - start;
    std::memmove(data + start, data + end, block_->byteSize - end);
    std::memmove(table + at, table + at + 1, (count - at - 1) * sizeof(Entry));
    for (std::size_t i = at; i + 1 < count; ++i) {
        table[i].end -= removed;
    }
    block_->count -= 1;
    block_->byteSize -= removed;
    return true;
}

namespace {

// The fields of `given` (pairs of name and value) in strictly ascending name
// order, of equal names the later.
template <typename Entries> std::vector<Access::Field> sortedFields(const Entries& given) {
    const std::size_t count = given.size();
    bool strictlyAscending = true;
    for (std::size_t i = 1; i < count; ++i) {
        if (compareNames(given[i - 1].first, given[i].first) >= 0) {
            strictlyAscending = false;
            break;
        }
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    if (!strictlyAscending) {
        std::stable_sort(order.begin(), order.end(), [&given](std::size_t a, std::size_t b) {
            return compareNames(given[a].first, given[b].first) < 0;
        });
    }
    std::vector<Access::Field> fields;
    fields.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count && std::string_view(given[order[i]].first) == given[order[i + 1]].first) {
            continue; // the later of equal keys wins
        }
        const auto& [name, value] = given[order[i]];
        fields.push_back({Access::wordOf(name), name, value});
    }
    return fields;
}

} // namespace

void ADIFFields::assign(std::span<const std::pair<std::string_view, std::string_view>> entries) {
    Access::build(*this, sortedFields(entries));
}

void ADIFFields::assign(std::span<const std::pair<std::string, std::string>> entries) {
    Access::build(*this, sortedFields(entries));
}

void ADIFFields::assign(const ADIFFieldNames& names, std::span<const std::optional<std::string_view>> values) {
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF fields: as many values as names");
    }
    if (names.ascending_ && names.uncommon_.empty()) {
        // A reader's fixed layout of common names: built straight from the values.
        std::size_t count = 0;
        std::size_t total = 0;
        for (const auto& value : values) {
            if (value) {
                ++count;
                total += value->size();
            }
        }
        if (total > maximumBytes) {
            throwTooLarge();
        }
        const bool small = Access::fitsSmall(total, 0);
        Header* block = allocate(count, total, small);
        if (block) {
            const auto fill = [&]<bool Small>() {
                char* data = bytesOf(block);
                std::uint32_t at = 0;
                std::size_t k = 0;
                const std::uint32_t* words = names.words_.data();
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (values[i]) {
                        copyBytes(data + at, *values[i]);
                        at += static_cast<std::uint32_t>(values[i]->size());
                        Access::put<Small>(block, k++, words[i], at);
                    }
                }
            };
            if (small) {
                fill.template operator()<true>();
            } else {
                fill.template operator()<false>();
            }
            block->count = static_cast<std::uint32_t>(count);
            block->byteSize = static_cast<std::uint32_t>(total);
        }
        adopt(block);
        return;
    }
    // A row of a layout fits on the stack.
    constexpr std::size_t onStack = 64;
    std::array<Access::Field, onStack> local;
    std::vector<Access::Field> large;
    Access::Field* fields = local.data();
    if (names.size() > onStack) {
        large.resize(names.size());
        fields = large.data();
    }
    std::size_t count = 0;
    const std::size_t n = names.size();
    for (std::size_t k = 0; k < n;) {
        std::size_t runEnd = k + 1;
        while (runEnd < n && !names.startsRun_[runEnd]) {
            ++runEnd;
        }
        // Equal names lie in the given order: the last present one wins.
        for (std::size_t j = runEnd; j > k; --j) {
            const std::uint32_t position = names.order_[j - 1];
            if (values[position]) {
                fields[count++] = {names.words_[position], names.names_[position], *values[position]};
                break;
            }
        }
        k = runEnd;
    }
    Access::build(*this, std::span<const Access::Field>(fields, count));
}

void ADIFFields::assign(const ADIFFieldNames& names, std::span<const std::string_view> values) {
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF fields: as many values as names");
    }
    if (!names.ascending_ || !names.uncommon_.empty()) {
        std::vector<std::optional<std::string_view>> present(values.begin(), values.end());
        assign(names, std::span<const std::optional<std::string_view>>(present));
        return;
    }
    // A reader's fixed layout of common names: built straight from the values.
    std::size_t total = 0;
    for (const std::string_view value : values) {
        total += value.size();
    }
    if (total > maximumBytes) {
        throwTooLarge();
    }
    const bool small = Access::fitsSmall(total, 0);
    Header* block = allocate(values.size(), total, small);
    if (block) {
        const auto fill = [&]<bool Small>() {
            char* data = bytesOf(block);
            std::uint32_t at = 0;
            const std::uint32_t* words = names.words_.data();
            for (std::size_t i = 0; i < values.size(); ++i) {
                copyBytes(data + at, values[i]);
                at += static_cast<std::uint32_t>(values[i].size());
                Access::put<Small>(block, i, words[i], at);
            }
        };
        if (small) {
            fill.template operator()<true>();
        } else {
            fill.template operator()<false>();
        }
        block->count = static_cast<std::uint32_t>(values.size());
        block->byteSize = static_cast<std::uint32_t>(total);
    }
    adopt(block);
}

bool ADIFFields::operator==(const ADIFFields& other) const noexcept {
    // A name is common or stored by what it is, so equal fields lie alike.
    const std::size_t count = size();
    if (count != other.size()) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (block_->byteSize != other.block_->byteSize ||
        (block_->byteSize > 0 && std::memcmp(bytes(), other.bytes(), block_->byteSize) != 0)) {
        return false;
    }
    if (small() == other.small()) {
        return std::memcmp(table(), other.table(), count * entrySize()) == 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (nameWordAt(i) != other.nameWordAt(i) || endAt(i) != other.endAt(i)) {
            return false;
        }
    }
    return true;
}

// ---- ADIFFieldNames ----

ADIFFieldNames::ADIFFieldNames(std::initializer_list<std::string_view> names)
    : ADIFFieldNames(std::span<const std::string_view>(names.begin(), names.size())) {}

ADIFFieldNames::ADIFFieldNames(std::span<const std::string_view> names)
    : names_(names.begin(), names.end()), firstOfCommon_(commonCount, 0) {
    const std::size_t count = names_.size();
    if (count >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("ADIF field names: too many");
    }
    words_.reserve(count);
    for (const std::string& name : names_) {
        words_.push_back(Access::wordOf(name));
    }
    order_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        order_[i] = i;
    }
    std::stable_sort(order_.begin(), order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return compareNames(names_[a], names_[b]) < 0; });
    for (std::size_t i = 1; i < count; ++i) {
        if (compareNames(names_[i - 1], names_[i]) >= 0) {
            ascending_ = false;
            break;
        }
    }
    startsRun_.resize(count);
    firstOfSame_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t position = order_[k];
        startsRun_[k] = k == 0 || names_[order_[k - 1]] != names_[position];
        // The first of equal names comes first in the run.
        firstOfSame_[position] = startsRun_[k] ? position : firstOfSame_[order_[k - 1]];
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (firstOfSame_[i] != i) {
            continue;
        }
        if (words_[i] & Access::commonName) {
            firstOfCommon_[words_[i] & ~Access::commonName] = i + 1;
        } else {
            uncommon_.push_back(i);
        }
    }
}

// ---- Reading ----

namespace {

// The fields of the record under construction, as views into the text until
// the record is built; slots are reused from record to record.
class RecordBuilder {
public:
    bool empty() const noexcept { return count_ == 0; }
    void clear() noexcept {
        count_ = 0;
        allCommon_ = true;
        previous_ = 0;
        closed_.clear();
    }

    // `mayNeedUppercasing`: false when the name is known to be upper-case ASCII.
    [[gnu::always_inline]] void add(std::string_view name, std::string_view value, bool mayNeedUppercasing) {
        if (count_ == slots_.size()) {
            slots_.emplace_back();
            words_.push_back(0);
        }
        Slot& slot = slots_[count_];
        slot.value = value;
        slot.owned = mayNeedUppercasing && needsUppercasing(name);
        if (slot.owned) {
            slot.ownedName = text::uppercased(name);
        }
        // Records of one text mostly list their fields in the same order: the
        // name that followed the previous one last time comes first.
        const std::string_view key = slot.owned ? std::string_view(slot.ownedName) : name;
        std::uint16_t& expected = followers_[previous_];
        int common = -1;
        if (expected != 0 && isCommonName(expected - 1u, key)) {
            common = expected - 1;
        } else {
            common = commonIndex(key);
            if (common >= 0) {
                expected = static_cast<std::uint16_t>(common + 1);
            }
        }
        previous_ = common >= 0 ? static_cast<std::size_t>(common) + 1 : 0;
        if (common >= 0) {
            slot.owned = false;
            slot.name = commonADIFNames[common];
            words_[count_] = Access::commonName | static_cast<std::uint32_t>(common);
        } else {
            slot.name = name;
            words_[count_] = 0;
            allCommon_ = false;
        }
        ++count_;
    }

    // Ends the record: its fields in name order, of equal names the later.
    void close() {
        closed_.clear();
        const std::vector<std::uint32_t>& kept = allCommon_ ? commonOrder() : mixedOrder();
        for (const std::uint32_t position : kept) {
            const Slot& slot = slots_[position];
            closed_.push_back({words_[position], slot.key(), slot.value});
        }
        count_ = 0;
        allCommon_ = true;
        previous_ = 0;
    }

    std::optional<std::string> semanticIdentityHash() const { return identityHash(identityValues()); }
    std::optional<Sha256Digest> semanticIdentityDigest() const { return identityDigest(identityValues()); }

    // The closed record as a record of its own.
    ADIFRecord take() const {
        ADIFRecord record;
        Access::build(record.fields, closed_);
        return record;
    }

private:
    IdentityValues identityValues() const {
        IdentityValues values;
        Access::lookup(identityNames(), values, [this](const auto& visit) {
            for (const Access::Field& field : closed_) {
                visit(field.word, field.name, field.value);
            }
        });
        return values;
    }

    struct Slot {
        std::string_view name;
        std::string ownedName;
        std::string_view value;
        bool owned = false;
        std::string_view key() const noexcept { return owned ? std::string_view(ownedName) : name; }
    };

    // A record of common names only: exports repeat a few layouts, so the
    // order of each recent layout is kept and reused.
    const std::vector<std::uint32_t>& commonOrder() {
        for (const Layout& layout : layouts_) {
            if (layout.words.size() == count_ &&
                std::memcmp(layout.words.data(), words_.data(), count_ * sizeof(std::uint32_t)) == 0) {
                return layout.kept;
            }
        }
        Layout& layout = layouts_[nextLayout_];
        nextLayout_ = (nextLayout_ + 1) % layouts_.size();
        layout.words.assign(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(count_));
        // Common names order as their indexes; text order breaks ties.
        keys_.resize(count_);
        for (std::uint32_t i = 0; i < count_; ++i) {
            keys_[i] = (std::uint64_t{words_[i] & ~Access::commonName} << 32) | i;
        }
        std::sort(keys_.begin(), keys_.end());
        layout.kept.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            if (i + 1 < count_ && (keys_[i] >> 32) == (keys_[i + 1] >> 32)) {
                continue; // a later field of the same name replaces this one
            }
            layout.kept.push_back(static_cast<std::uint32_t>(keys_[i]));
        }
        return layout.kept;
    }

    // Any names. Records hold a few dozen fields, but a server may send any
    // number; the names' first bytes as a number decide most comparisons
    // without reaching into the text. Text order breaks ties, so the last of
    // equal names ends its run.
    const std::vector<std::uint32_t>& mixedOrder() {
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
        mixedKept_.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            const SortKey& key = order_[i];
            if (i + 1 < count_ && key.leading == order_[i + 1].leading && key.name == order_[i + 1].name) {
                continue;
            }
            mixedKept_.push_back(key.position);
        }
        return mixedKept_;
    }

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

    struct Layout {
        std::vector<std::uint32_t> words;
        std::vector<std::uint32_t> kept;
    };

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> words_; // per slot: the common-name word, or 0
    // Per common name + 1 (0: the start of a record or an uncommon name), the
    // common name + 1 that followed it last (0: none yet).
    std::array<std::uint16_t, commonCount + 1> followers_{};
    std::size_t previous_ = 0;
    std::size_t count_ = 0;
    bool allCommon_ = true;
    std::array<Layout, 4> layouts_;
    std::size_t nextLayout_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<SortKey> order_;
    std::vector<std::uint32_t> mixedKept_;
    std::vector<Access::Field> closed_;
};

// Splits the tag that starts at `from` (after its "<") on the bytes when it
// is ASCII up to its ">" before `end`: the first two non-empty pieces between
// ":" separators, and the offset of the ">". False, with nothing decided, for
// any other tag.
inline bool scanPlainTag(std::string_view text, std::size_t from, std::size_t end, std::string_view (&pieces)[2],
                         int& pieceCount, std::size_t& close) noexcept {
    std::size_t start = from;
    // Returns true at the ">", false at a byte that is not ASCII.
    const auto separator = [&](std::size_t at, char c) {
        if (at > start && pieceCount < 2) {
            pieces[pieceCount++] = std::string_view(text.data() + start, at - start);
        }
        start = at + 1;
        if (c == '>') {
            close = at;
        }
    };
    std::size_t i = from;
    // Eight bytes at a time, each word's separators taken in order from one
    // exact mask.
    for (; i + 8 <= end; i += 8) {
        const std::uint64_t word = load(text.data() + i, 8);
        std::uint64_t marks = bytesExactlyEqual(word, ':') | bytesExactlyEqual(word, '>') | (word & highBits);
        while (marks != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            marks &= marks - 1;
            const char c = text[at];
            if (!isASCIIByte(c)) {
                return false;
            }
            separator(at, c);
            if (c == '>') {
                return true;
            }
        }
    }
    for (; i < end; ++i) {
        const char c = text[i];
        if (!isASCIIByte(c)) {
            return false;
        }
        if (c == ':' || c == '>') {
            separator(i, c);
            if (c == '>') {
                return true;
            }
        }
    }
    return false;
}

// True when the ASCII text holds a lower-case letter.
inline bool hasLowerASCII(std::string_view text) noexcept {
    const auto lower = [](std::uint64_t word) {
        // No byte is above 0x7F, so no sum carries into the next byte.
        return ((word + everyByte * (0x80 - 'a')) & ~(word + everyByte * (0x80 - 'z' - 1)) & highBits) != 0;
    };
    const std::size_t n = text.size();
    const char* p = text.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            if (lower(load(p + i, 8))) {
                return true;
            }
        }
        return lower(load(p + n - 8, 8));
    }
    if (n >= 4) {
        return lower(load(p, 4)) || lower(load(p + n - 4, 4));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 'a' && p[i] <= 'z') {
            return true;
        }
    }
    return false;
}

// parseLength for a piece of ASCII: up to 18 plain digits read directly.
inline std::optional<std::uint64_t> parsePlainLength(std::string_view piece) {
    if (piece.size() > 18) {
        return parseLength(piece);
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9) {
            return parseLength(piece);
        }
        value = value * 10 + digit;
    }
    return value;
}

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

        // The first two pieces between ":" separators, empty pieces dropped;
        // any further piece (the data type) is never used. A tag of ASCII
        // followed by ASCII splits on the bytes.
        std::string_view pieces[2];
        int pieceCount = 0;
        std::size_t close = npos;
        const bool plain = scanPlainTag(text, open + 1, end, pieces, pieceCount, close);
        bool mayNeedUppercasing = true;
        bool mayBeNonASCII = true;
        if (plain && (close + 1 >= text.size() || isASCIIByte(text[close + 1]))) {
            mayNeedUppercasing = pieceCount > 0 && hasLowerASCII(pieces[0]);
            mayBeNonASCII = false;
        } else {
            close = clusters.findLone('>', open + 1, end);
            if (close == npos) {
                return;
            }
            pieceCount = 0;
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
        }
        position = close + 1;

        if (pieceCount == 0) {
            continue;
        }
        if (isEORName(pieces[0], mayBeNonASCII)) {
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
        const auto length = mayBeNonASCII ? parseLength(pieces[1]) : parsePlainLength(pieces[1]);
        if (!length) {
            continue;
        }
        const std::size_t valueEnd = clusters.advance(position, *length, end);
        if (valueEnd == npos) {
            return; // truncated value: the record under construction is dropped
        }
        builder.add(pieces[0], std::string_view(text.data() + position, valueEnd - position), mayNeedUppercasing);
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
    while (true) {
        // A chunk is read as a text of its own, so a later "<EOH>" inside one
        // starts that chunk's reading: both are looked for in one pass.
        std::size_t header = npos;
        std::size_t eor = cursor;
        while (true) {
            const auto [found, isRecordEnd] = clusters.findTags("<EOR>", "<EOH>", eor, text.size());
            if (found == npos) {
                return;
            }
            if (isRecordEnd) {
                eor = found;
                break;
            }
            if (header == npos) {
                header = found;
            }
            eor = found + 1;
        }
        const std::size_t chunkEnd = eor + 5;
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
    IdentityValues values;
    fields.find(identityNames(), values);
    return identityHash(values);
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
    // A text that may hold many records against many fingerprints looks
    // them up as digests; so does any other once its lookups add up.
    std::optional<KnownDigests> digests;
    if (!knownFingerprints.empty() && from.size() / 64 >= knownFingerprints.size()) {
        digests.emplace(knownFingerprints);
    }
    std::size_t lookups = 0;
    auto isKnown = [&](const RecordBuilder& record) {
        if (knownFingerprints.empty()) {
            return false;
        }
        if (!digests && ++lookups > std::max<std::size_t>(64, knownFingerprints.size() / 2)) {
            digests.emplace(knownFingerprints);
        }
        if (digests) {
            const auto digest = record.semanticIdentityDigest();
            return digest && digests->contains(*digest);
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
