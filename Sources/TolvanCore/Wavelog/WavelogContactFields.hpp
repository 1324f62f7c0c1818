#pragma once

// The optional fields that a Wavelog contact, its creation and its update
// share, with their keys on the wire, so that every record reads and writes
// them alike. Each visit gets the key and the record's member.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Json.hpp"

namespace tolvan::wavelog_fields {

// Reports, locator, name, comments and location.
template <typename Record, typename Visit> void forEachDetail(Record& record, Visit&& visit) {
    visit("rst_sent", record.rstSent);
    visit("rst_rcvd", record.rstReceived);
    visit("gridsquare", record.gridSquare);
    visit("name", record.name);
    visit("comment", record.comment);
    visit("notes", record.notes);
    visit("qth", record.qth);
    visit("state", record.state);
    visit("cnty", record.county);
    visit("iota", record.iota);
    visit("qsl_via", record.qslVia);
}

// Power and zones: texts in requests; Wavelog replies send them as strings or numbers.
template <typename Record, typename Visit> void forEachFigure(Record& record, Visit&& visit) {
    visit("tx_pwr", record.power);
    visit("cqz", record.cqZone);
    visit("ituz", record.ituZone);
}

// Propagation, satellite and award references.
template <typename Record, typename Visit> void forEachReference(Record& record, Visit&& visit) {
    visit("prop_mode", record.propagationMode);
    visit("sat_name", record.satelliteName);
    visit("sat_mode", record.satelliteMode);
    visit("sota_ref", record.sotaReference);
    visit("pota_ref", record.potaReference);
    visit("wwff_ref", record.wwffReference);
}

inline void putOptional(json::Json& object, const char* key, const std::optional<std::string>& value) {
    if (value)
        object[key] = *value;
}

inline void putOptional(json::Json& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value)
        object[key] = *value;
}

// Writers and readers for the visits above.
struct Put {
    json::Json& object;
    template <typename Value> void operator()(const char* key, const Value& value) const {
        putOptional(object, key, value);
    }
};

struct ReadText {
    const json::ObjectReader& reader;
    void operator()(const char* key, std::optional<std::string>& value) const {
        value = reader.optionalString(key);
    }
};

} // namespace tolvan::wavelog_fields
