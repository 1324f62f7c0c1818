#include "Wavelog/WavelogQSOPageReader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/Decimal.hpp"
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

// A plain integer token that surely fits 64 bits: the general decoder's
// reading of larger ones and of whole numbers with a fraction is its own.
std::int64_t integerOf(od::value& value) {
    const std::string_view token = numberOf(value);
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

class PageReader {
public:
    explicit PageReader(std::string_view text) : text_(text) {}

    WavelogQSOPage page(od::document& document) {
        WavelogQSOPage result;
        bool haveData = false;
        bool haveMeta = false;
        for (auto member : take(document.get_object())) {
            od::field field = take(std::move(member));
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
        return result;
    }

private:
    std::string_view text_;

    static std::string requiredText(od::value& value) {
        if (take(value.type()) != od::json_type::string) {
            throw GiveUp{};
        }
        return std::string(stringOf(value));
    }

    static std::optional<std::string> optionalText(od::value& value) {
        if (isNull(value)) {
            return std::nullopt;
        }
        return requiredText(value);
    }

    static std::optional<std::string> flexibleText(od::value& value) {
        switch (take(value.type())) {
        case od::json_type::null:
            if (!take(value.is_null())) {
                throw GiveUp{};
            }
            return std::nullopt;
        case od::json_type::string:
            return std::string(stringOf(value));
        case od::json_type::number: {
            auto plain = decimal::plainText(numberOf(value));
            if (!plain) {
                throw GiveUp{};
            }
            return plain;
        }
        default:
            throw GiveUp{};
        }
    }

    static WavelogListMeta meta(od::value value) {
        WavelogListMeta meta;
        unsigned seen = 0;
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            const std::string_view key = keyOf(field);
            od::value item = field.value();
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
                meta.page = integerOf(item);
                break;
            case 1:
                meta.perPage = integerOf(item);
                break;
            case 2:
                meta.count = integerOf(item);
                break;
            case 3:
                meta.total = integerOf(item);
                break;
            case 4:
                meta.totalPages = integerOf(item);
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

    void contacts(od::value value, std::vector<WavelogQSO>& out) {
        od::array list = take(value.get_array());
        // Each contact opens one object, so this bounds their number from
        // above and the vector need not move its large contacts to grow;
        // capped, as braces inside texts count too.
        constexpr std::size_t reserveAtMost = 10000;
        std::size_t braces = 0;
        for (const char* at = text_.data(), *end = at + text_.size();
             braces < reserveAtMost &&
             (at = static_cast<const char*>(std::memchr(at, '{', static_cast<std::size_t>(end - at))));
             ++at) {
            ++braces;
        }
        out.reserve(out.size() + braces);
        for (auto element : list) {
            od::value item = take(std::move(element));
            // Read in place: a contact is large to move.
            contact(item, out.emplace_back());
        }
    }

    static void contact(od::value& value, WavelogQSO& qso) {
        std::uint64_t seen = 0;
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            const int index = fieldOf(keyOf(field));
            od::value item = field.value();
            if (index < 0) {
                checkValue(item, 3);
                continue;
            }
            if ((seen & (std::uint64_t{1} << index)) != 0) {
                throw GiveUp{};
            }
            seen |= std::uint64_t{1} << index;
            read(qso, index, item);
        }
        constexpr std::uint64_t required = (std::uint64_t{1} << fId) | (std::uint64_t{1} << fCall) |
                                           (std::uint64_t{1} << fBand) | (std::uint64_t{1} << fMode) |
                                           (std::uint64_t{1} << fQsoDate);
        if ((seen & required) != required) {
            throw GiveUp{};
        }
    }

    static void read(WavelogQSO& qso, int field, od::value& value) {
        switch (field) {
        case fId:
            qso.id = integerOf(value);
            return;
        case fStationID:
            if (isNull(value)) {
                qso.stationID.reset();
            } else {
                qso.stationID = integerOf(value);
            }
            return;
        case fCall:
            qso.call = requiredText(value);
            return;
        case fBand:
            qso.band = requiredText(value);
            return;
        case fMode:
            qso.mode = requiredText(value);
            return;
        case fQsoDate:
            qso.qsoDate = requiredText(value);
            return;
        case fFreq:
            qso.frequency = flexibleText(value);
            return;
        case fFreqRx:
            qso.receiveFrequency = flexibleText(value);
            return;
        case fTxPwr:
            qso.power = flexibleText(value);
            return;
        case fCqz:
            qso.cqZone = flexibleText(value);
            return;
        case fItuz:
            qso.ituZone = flexibleText(value);
            return;
        default:
            optionalField(qso, field) = optionalText(value);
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
    // The general decoder refuses a byte-order mark, which later simdjson
    // versions pass over.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // simdjson reads a little past the text's end, into room a copy gives
    // it. A run reads its pages one after another on one thread, which
    // keeps the room and the parser's index from page to page; both go
    // with the thread.
    thread_local std::unique_ptr<char[]> padded;
    thread_local std::size_t paddedSize = 0;
    if (paddedSize < text.size() + simdjson::SIMDJSON_PADDING) {
        paddedSize = text.size() + simdjson::SIMDJSON_PADDING;
        padded = std::make_unique_for_overwrite<char[]>(paddedSize);
    }
    std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    thread_local od::parser parser;
    try {
        od::document document = take(parser.iterate(padded.get(), text.size(), text.size() + simdjson::SIMDJSON_PADDING));
        return PageReader(text).page(document);
    } catch (const GiveUp&) {
        return std::nullopt;
    }
}

} // namespace tolvan
