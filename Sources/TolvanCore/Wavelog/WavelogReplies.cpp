/*
 * Decodes and encodes the Wavelog reply records. Each fromJSON wraps the value and its path in an
 * ObjectReader, reads keys in a fixed order, and lets the reader fail the record on the first
 * missing or mistyped key. Nested records and arrays are read with a longer path, so an error
 * points at the exact element. Each toJSON writes back the keys fromJSON reads, with putOptional
 * for optional members. The contact's detail, figure and reference fields go through the shared
 * wavelog_fields visitors rather than being listed here.
 */
#include "Wavelog/WavelogReplies.hpp"

#include "Platform/Decimal.hpp"
#include "Wavelog/WavelogContactFields.hpp"

namespace tolvan {

namespace {

using json::Json;
using json::ObjectReader;
using wavelog_fields::putOptional;

// A field that Wavelog sends as a string or as a number and that is held as
// text: a string unchanged, a number in plain decimal with its exact digits.
std::optional<std::string> flexibleText(const ObjectReader& reader, std::string_view key) {
    // A missing key and an explicit null both read as absent, so the field is optional either way.
    const Json* value = reader.find(key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    // A number is turned into text and then into plain decimal by plainText; for example, a number
    // 14074000 becomes the string "14074000".
    if (json::isNumber(*value)) {
        const auto text = json::numberText(*value);
        // A number with no text fails the read with the same message as a wrong type, so *text
        // below is reached only with a value.
        if (!text)
            reader.fail(key, "Expected a JSON string or number.");
        auto plain = decimal::plainText(*text);
        // More than 38 significant digits fails the field rather than returning a shortened value.
        if (!plain)
            reader.fail(key, "The number does not fit a decimal of 38 significant digits.");
        return plain;
    }
    // A string is returned as sent, without checking that it holds a number, so "14.074" and any
    // other text pass.
    if (value->is_string())
        return json::asString(*value, reader.pathOf(key));
    // Any other type, such as a boolean, array or object, fails the field.
    reader.fail(key, "Expected a JSON string or number.");
}

// Reads a required array in which every element must be a string; an element of another type fails
// with an indexed path, such as the key's path followed by [2] for the third element.
std::vector<std::string> stringArray(const ObjectReader& reader, std::string_view key) {
    const Json& array = reader.array(key);
    std::vector<std::string> result;
    result.reserve(array.size());
    const std::string path = reader.pathOf(key);
    for (std::size_t i = 0; i < array.size(); ++i)
        result.push_back(json::asString(array[i], path + "[" + std::to_string(i) + "]"));
    return result;
}

} // namespace

// All six keys are required; a missing one, or a value of the wrong type, fails the whole block.
WavelogListMeta WavelogListMeta::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogListMeta meta;
    meta.page = reader.int64("page");
    meta.perPage = reader.int64("per_page");
    meta.count = reader.int64("count");
    meta.total = reader.int64("total");
    meta.totalPages = reader.int64("total_pages");
    meta.hasMore = reader.boolean("has_more");
    return meta;
}

// Writes the same six snake_case keys that fromJSON reads.
Json WavelogListMeta::toJSON() const {
    return Json{{"page", page},   {"per_page", perPage},       {"count", count},
                {"total", total}, {"total_pages", totalPages}, {"has_more", hasMore}};
}

// id, call, band, mode and qso_date are required, and the first bad key fails the contact; freq
// and freq_rx go through flexibleText, so each may be a string, a number or null.
WavelogQSO WavelogQSO::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogQSO qso;
    qso.id = reader.int64("id");
    qso.stationID = reader.optionalInt64("station_id");
    qso.call = reader.string("call");
    qso.band = reader.string("band");
    qso.mode = reader.string("mode");
    qso.submode = reader.optionalString("submode");
    qso.frequency = flexibleText(reader, "freq");
    qso.receiveFrequency = flexibleText(reader, "freq_rx");
    qso.receiveBand = reader.optionalString("band_rx");
    qso.qsoDate = reader.string("qso_date");
    wavelog_fields::forEachDetail(qso, wavelog_fields::ReadText{reader});
    // The figure pass uses flexibleText, while the passes on either side use ReadText, so only the
    // figure fields accept a JSON number as freq does.
    wavelog_fields::forEachFigure(qso, [&reader](const char* key, std::optional<std::string>& field) {
        field = flexibleText(reader, key);
    });
    wavelog_fields::forEachReference(qso, wavelog_fields::ReadText{reader});
    return qso;
}

// A flexible field that arrived as a number is written back as a JSON string: freq 14074000
// becomes "14074000". fromJSON accepts either form, so decoding the output gives the same text.
Json WavelogQSO::toJSON() const {
    Json object = Json::object();
    object["id"] = id;
    putOptional(object, "station_id", stationID);
    object["call"] = call;
    object["band"] = band;
    object["mode"] = mode;
    putOptional(object, "submode", submode);
    putOptional(object, "freq", frequency);
    putOptional(object, "freq_rx", receiveFrequency);
    putOptional(object, "band_rx", receiveBand);
    object["qso_date"] = qsoDate;
    // The three passes write their fields with this Put, after the fixed keys above.
    const wavelog_fields::Put put{object};
    wavelog_fields::forEachDetail(*this, put);
    wavelog_fields::forEachFigure(*this, put);
    wavelog_fields::forEachReference(*this, put);
    return object;
}

WavelogQSOPage WavelogQSOPage::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogQSOPage page;
    // data must be an array; each element is decoded as a WavelogQSO with its indexed path, and
    // one bad contact fails the whole page.
    page.data =
        wavelog_detail::decodeValue<std::vector<WavelogQSO>>(reader.array("data"), reader.pathOf("data"));
    // meta is required here; require fails when it is absent.
    page.meta = WavelogListMeta::fromJSON(reader.require("meta"), reader.pathOf("meta"));
    return page;
}

Json WavelogQSOPage::toJSON() const {
    return Json{{"data", wavelog_detail::encodeValue(data)}, {"meta", meta.toJSON()}};
}

WavelogADIFData WavelogADIFData::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogADIFData data;
    // exported is required; lastfetchedid may be missing or null.
    data.exported = reader.int64("exported");
    data.lastFetchedID = reader.optionalInt64("lastfetchedid");
    // A missing or null adif becomes "", and toJSON always writes adif, so such a reply re-encodes
    // with "adif":"".
    data.adif = reader.optionalString("adif").value_or(std::string());
    return data;
}

Json WavelogADIFData::toJSON() const {
    Json object = Json::object();
    object["exported"] = exported;
    putOptional(object, "lastfetchedid", lastFetchedID);
    object["adif"] = adif;
    return object;
}

WavelogADIFPage WavelogADIFPage::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogADIFPage page;
    // Both data and meta are required, unlike in the envelope, where data is optional.
    page.data = WavelogADIFData::fromJSON(reader.require("data"), reader.pathOf("data"));
    page.meta = WavelogListMeta::fromJSON(reader.require("meta"), reader.pathOf("meta"));
    return page;
}

Json WavelogADIFPage::toJSON() const {
    return Json{{"data", data.toJSON()}, {"meta", meta.toJSON()}};
}

WavelogStation WavelogStation::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogStation station;
    // id, name, callsign and active are required; uuid, gridsquare, city and country may be
    // absent.
    station.id = reader.int64("id");
    station.uuid = reader.optionalString("uuid");
    station.name = reader.string("name");
    station.callsign = reader.string("callsign");
    station.gridsquare = reader.optionalString("gridsquare");
    station.city = reader.optionalString("city");
    station.country = reader.optionalString("country");
    station.active = reader.boolean("active");
    return station;
}

Json WavelogStation::toJSON() const {
    Json object = Json::object();
    object["id"] = id;
    putOptional(object, "uuid", uuid);
    object["name"] = name;
    object["callsign"] = callsign;
    putOptional(object, "gridsquare", gridsquare);
    putOptional(object, "city", city);
    putOptional(object, "country", country);
    object["active"] = active;
    return object;
}

WavelogImportSummary WavelogImportSummary::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogImportSummary summary;
    summary.parsed = reader.int64("parsed");
    summary.imported = reader.int64("imported");
    summary.skipped = reader.int64("skipped");
    // messages is required and must be an array of strings, even when it is empty.
    summary.messages = stringArray(reader, "messages");
    return summary;
}

Json WavelogImportSummary::toJSON() const {
    return Json{{"parsed", parsed}, {"imported", imported}, {"skipped", skipped}, {"messages", messages}};
}

WavelogADIFValidation WavelogADIFValidation::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogADIFValidation validation;
    validation.dryrun = reader.boolean("dryrun");
    validation.parsed = reader.int64("parsed");
    return validation;
}

Json WavelogADIFValidation::toJSON() const {
    return Json{{"dryrun", dryrun}, {"parsed", parsed}};
}

WavelogAPIError WavelogAPIError::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    // Both keys are optional, so an empty object decodes to an error with neither code nor
    // message, and toJSON writes that back as an empty object.
    return WavelogAPIError{reader.optionalString("code"), reader.optionalString("message")};
}

Json WavelogAPIError::toJSON() const {
    Json object = Json::object();
    putOptional(object, "code", code);
    putOptional(object, "message", message);
    return object;
}

} // namespace tolvan
