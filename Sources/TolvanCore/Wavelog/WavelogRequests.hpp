#pragma once

// The JSON bodies the Wavelog client sends, and the two records they are made
// from: a new contact (WavelogQSOCreate) and the fields an edit changes
// (WavelogQSOUpdate). Frequencies are whole hertz written as JSON integers.

#include <cstdint>
#include <optional>
#include <string>

#include "Contact/ADIF.hpp"
#include "Platform/Json.hpp"

namespace tolvan {

struct WavelogQSOCreate {
    std::string call;
    std::string band;
    std::string mode;
    std::string qsoDate;                          // "YYYY-MM-DD"
    std::string timeOn;                           // as in ADIF
    std::optional<std::int64_t> frequency;        // hertz
    std::optional<std::int64_t> receiveFrequency; // hertz
    std::optional<std::string> receiveBand;
    std::optional<std::string> rstSent;
    std::optional<std::string> rstReceived;
    std::optional<std::string> gridSquare;
    std::optional<std::string> name;
    std::optional<std::string> comment;
    std::optional<std::string> notes;
    std::optional<std::string> qth;
    std::optional<std::string> state;
    std::optional<std::string> county;
    std::optional<std::string> iota;
    std::optional<std::string> qslVia;
    std::optional<std::string> power;
    std::optional<std::string> cqZone;
    std::optional<std::string> ituZone;
    std::optional<std::string> propagationMode;
    std::optional<std::string> satelliteName;
    std::optional<std::string> satelliteMode;
    std::optional<std::string> sotaReference;
    std::optional<std::string> potaReference;
    std::optional<std::string> wwffReference;

    WavelogQSOCreate(std::string call, std::string band, std::string mode, std::string qsoDate,
                     std::string timeOn);

    // The contact of an ADIF record, or absent when it lacks a call, band,
    // mode or time on, or its QSO_DATE is not 8 characters. A FREQ that does
    // not read as megahertz, or whose hertz value is not finite or does not
    // fit 64 bits, leaves the frequency absent.
    static std::optional<WavelogQSOCreate> fromADIF(const ADIFRecord& adif);

    // Its own JSON: the five required keys always, optional keys when present.
    static WavelogQSOCreate fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogQSOCreate&) const = default;
};

// The PATCH body of a contact update: exactly the fields that are set are
// sent. An empty text that is set is sent as "", except the power, which
// Wavelog takes only as a number or null: an emptied power is sent as null
// (and read back from null).
struct WavelogQSOUpdate {
    std::optional<std::string> call;
    std::optional<std::string> band;
    std::optional<std::string> mode;
    std::optional<std::string> qsoDate; // "YYYY-MM-DD"
    std::optional<std::string> timeOn;
    std::optional<std::int64_t> frequency; // hertz
    std::optional<std::string> receiveBand;
    std::optional<std::string> rstSent;
    std::optional<std::string> rstReceived;
    std::optional<std::string> gridSquare;
    std::optional<std::string> name;
    std::optional<std::string> comment;
    std::optional<std::string> notes;
    std::optional<std::string> qth;
    std::optional<std::string> state;
    std::optional<std::string> county;
    std::optional<std::string> iota;
    std::optional<std::string> qslVia;
    std::optional<std::string> power;
    std::optional<std::string> cqZone;
    std::optional<std::string> ituZone;
    std::optional<std::string> propagationMode;
    std::optional<std::string> satelliteName;
    std::optional<std::string> satelliteMode;
    std::optional<std::string> sotaReference;
    std::optional<std::string> potaReference;
    std::optional<std::string> wwffReference;

    // Reading accepts any subset of the keys.
    static WavelogQSOUpdate fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogQSOUpdate&) const = default;
};

// The body of the ADIF import and of its dry run.
struct WavelogADIFImportBody {
    std::int64_t stationProfileID = 0;
    std::string importType = "adif";
    std::string adif;
    std::optional<bool> dryrun; // absent for an import, true for a dry run

    json::Json toJSON() const;
};

// The body of a contact creation: one flat object holding the station, the
// import type "json" and the contact's keys.
struct WavelogCreateBody {
    std::int64_t stationProfileID = 0;
    WavelogQSOCreate qso;

    json::Json toJSON() const;
};

} // namespace tolvan
