/*
 * Builds a WavelogQSOCreate from one ADIF record. Call, band, mode, QSO date and time on are
 * required. The date is reshaped from YYYYMMDD to YYYY-MM-DD, the band is lowercased, FREQ in
 * megahertz becomes hertz, and six free-text fields are copied when present. A missing required
 * field or a date of the wrong length gives no contact at all.
 */
#include "Wavelog/WavelogRequests.hpp"

#include <utility>

#include "Platform/FloatText.hpp"
#include "Platform/Text.hpp"

// Kept apart from the encoders so that a program sending request bodies does
// not need the ADIF reader.

namespace tolvan {

namespace {

// An absent field stays absent, while a present but empty one becomes an empty string.
std::optional<std::string> optionalField(const ADIFRecord& adif, std::string_view name) {
    if (const auto value = adif[name])
        return std::string(*value);
    return std::nullopt;
}

// "YYYYMMDD" (eight characters, not tested further) as "YYYY-MM-DD".
std::optional<std::string> dashedDate(std::string_view date) {
    // With one byte per character the split is by byte offsets 4, 2 and 2, giving ten characters
    // with two dashes.
    if (text::isOneBytePerCharacter(date)) {
        if (date.size() != 8)
            return std::nullopt;
        std::string result;
        result.reserve(10);
        result.append(date.substr(0, 4))
            .append("-")
            .append(date.substr(4, 2))
            .append("-")
            .append(date.substr(6, 2));
        return result;
    }
    // Otherwise the split counts graphemes: four, then two, then two that must end exactly at the
    // text's end. Any shortfall yields npos and so no date.
    text::GraphemeWalker walker(date);
    const std::size_t afterYear = walker.advance(0, 4);
    const std::size_t afterMonth =
        afterYear == std::string_view::npos ? afterYear : walker.advance(afterYear, 2);
    if (afterMonth == std::string_view::npos || walker.advance(afterMonth, 2) != date.size())
        return std::nullopt;
    std::string result(date.substr(0, afterYear));
    result.append("-")
        .append(date.substr(afterYear, afterMonth - afterYear))
        .append("-")
        .append(date.substr(afterMonth));
    return result;
}

} // namespace

std::optional<WavelogQSOCreate> WavelogQSOCreate::fromADIF(const ADIFRecord& adif) {
    const auto call = adif["CALL"];
    const auto band = adif["BAND"];
    const auto mode = adif["MODE"];
    const auto date = adif["QSO_DATE"];
    const auto timeOn = adif["TIME_ON"];
    // QSO_DATE is not tested for emptiness here; dashedDate decides whether its length fits.
    if (!call || call->empty() || !band || band->empty() || !mode || mode->empty() || !date || !timeOn ||
        timeOn->empty())
        return std::nullopt;
    auto qsoDate = dashedDate(*date);
    if (!qsoDate)
        return std::nullopt;

    WavelogQSOCreate qso(std::string(*call), text::lowercased(*band), std::string(*mode), std::move(*qsoDate),
                         std::string(*timeOn));
    // For example, "14.074" parses to 14.074 and becomes 14074000 hertz. A FREQ that does not
    // parse leaves frequency unset rather than failing the contact.
    if (const auto freq = adif["FREQ"]) {
        // Megahertz to hertz; a value that is not finite or does not fit 64
        // bits is left out rather than wrapped.
        if (const auto megahertz = floattext::parseDouble(*freq))
            qso.frequency = floattext::roundedInt64(*megahertz * 1000000.0);
    }
    qso.rstSent = optionalField(adif, "RST_SENT");
    qso.rstReceived = optionalField(adif, "RST_RCVD");
    qso.gridSquare = optionalField(adif, "GRIDSQUARE");
    qso.name = optionalField(adif, "NAME");
    qso.comment = optionalField(adif, "COMMENT");
    qso.notes = optionalField(adif, "NOTES");
    return qso;
}

} // namespace tolvan
