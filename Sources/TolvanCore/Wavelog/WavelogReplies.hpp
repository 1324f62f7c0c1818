#pragma once

// The JSON records in which a Wavelog API v2 server answers. Each decodes
// strictly: a missing required key or a value of the wrong JSON type fails the
// whole record with json::DecodingError; keys a record does not name are
// ignored. Encoding writes every required key and the optional keys present.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Json.hpp"

namespace tolvan {

// The paging block of the contact list and of the ADIF export.
struct WavelogListMeta {
    std::int64_t page = 0;
    std::int64_t perPage = 0;
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t totalPages = 0;
    bool hasMore = false;

    static WavelogListMeta fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogListMeta&) const = default;
};

// One contact as Wavelog holds it. The five flexible fields (frequency,
// receiveFrequency, power, cqZone, ituZone) accept a JSON string or number
// and are held as text; a number keeps its exact decimal digits.
struct WavelogQSO {
    std::int64_t id = 0;
    std::optional<std::int64_t> stationID;
    std::string call;
    std::string band;
    std::string mode;
    std::optional<std::string> submode;
    std::optional<std::string> frequency;        // hertz
    std::optional<std::string> receiveFrequency; // hertz
    std::optional<std::string> receiveBand;
    std::string qsoDate; // "YYYY-MM-DD HH:MM:SS": date and time on in one text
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

    // Reads the fields in order; the first failing field ends the read.
    static WavelogQSO fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogQSO&) const = default;
};

// The reply of the contact list (a top-level object, not an envelope).
struct WavelogQSOPage {
    std::vector<WavelogQSO> data;
    WavelogListMeta meta;

    static WavelogQSOPage fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogQSOPage&) const = default;
};

// The payload of one ADIF export page.
struct WavelogADIFData {
    std::int64_t exported = 0;
    std::optional<std::int64_t> lastFetchedID; // the next export's "since_id"
    std::string adif;                          // a missing or null "adif" reads as ""

    static WavelogADIFData fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogADIFData&) const = default;
};

// The reply of the ADIF export (a top-level object, not an envelope).
struct WavelogADIFPage {
    WavelogADIFData data;
    WavelogListMeta meta;

    static WavelogADIFPage fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogADIFPage&) const = default;
};

// One station profile; identified by `id`.
struct WavelogStation {
    std::int64_t id = 0;
    std::optional<std::string> uuid;
    std::string name;
    std::string callsign;
    std::optional<std::string> gridsquare;
    std::optional<std::string> city;
    std::optional<std::string> country;
    bool active = false;

    static WavelogStation fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogStation&) const = default;
};

// The value of an ADIF import reply.
struct WavelogImportSummary {
    std::int64_t parsed = 0;
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
    std::vector<std::string> messages;

    static WavelogImportSummary fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogImportSummary&) const = default;
};

// The value of an ADIF dry-run reply.
struct WavelogADIFValidation {
    bool dryrun = false;
    std::int64_t parsed = 0;

    static WavelogADIFValidation fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogADIFValidation&) const = default;
};

// The error object of a reply envelope; "code" and "message" must be strings
// when present.
struct WavelogAPIError {
    std::optional<std::string> code;
    std::optional<std::string> message;

    static WavelogAPIError fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;
    bool operator==(const WavelogAPIError&) const = default;
};

namespace wavelog_detail {
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename T> T decodeValue(const json::Json& value, const std::string& path) {
    if constexpr (IsVector<T>::value) {
        if (!value.is_array())
            json::failAt(path, "Expected to decode an array.");
        T result;
        result.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i)
            result.push_back(T::value_type::fromJSON(value[i], path + "[" + std::to_string(i) + "]"));
        return result;
    } else {
        return T::fromJSON(value, path);
    }
}

template <typename T> json::Json encodeValue(const T& value) {
    if constexpr (IsVector<T>::value) {
        json::Json array = json::Json::array();
        for (const auto& element : value)
            array.push_back(element.toJSON());
        return array;
    } else {
        return value.toJSON();
    }
}
} // namespace wavelog_detail

// The body of most replies: an optional value and an optional error object.
// T is a reply record or a std::vector of one.
template <typename T> struct WavelogEnvelope {
    std::optional<T> data;
    std::optional<WavelogAPIError> error;

    static WavelogEnvelope fromJSON(const json::Json& value, const std::string& path = {}) {
        const json::ObjectReader reader(value, path);
        WavelogEnvelope envelope;
        if (reader.has("data"))
            envelope.data = wavelog_detail::decodeValue<T>(reader.require("data"), reader.pathOf("data"));
        if (reader.has("error"))
            envelope.error = WavelogAPIError::fromJSON(reader.require("error"), reader.pathOf("error"));
        return envelope;
    }

    json::Json toJSON() const {
        json::Json object = json::Json::object();
        if (data)
            object["data"] = wavelog_detail::encodeValue(*data);
        if (error)
            object["error"] = error->toJSON();
        return object;
    }

    bool operator==(const WavelogEnvelope&) const = default;
};

} // namespace tolvan
