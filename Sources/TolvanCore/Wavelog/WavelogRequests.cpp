#include "Wavelog/WavelogRequests.hpp"

#include <utility>

#include "Platform/Text.hpp"

namespace tolvan {

namespace {

using json::Json;
using json::ObjectReader;

void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value)
        object[key] = *value;
}

void putOptional(Json& object, const char* key, const std::optional<std::int64_t>& value) {
    if (value)
        object[key] = *value;
}

// The fields the creation body and the contact's own JSON share, after the
// five required ones.
void putCreateOptionals(Json& object, const WavelogQSOCreate& qso) {
    putOptional(object, "freq", qso.frequency);
    putOptional(object, "freq_rx", qso.receiveFrequency);
    putOptional(object, "band_rx", qso.receiveBand);
    putOptional(object, "rst_sent", qso.rstSent);
    putOptional(object, "rst_rcvd", qso.rstReceived);
    putOptional(object, "gridsquare", qso.gridSquare);
    putOptional(object, "name", qso.name);
    putOptional(object, "comment", qso.comment);
    putOptional(object, "notes", qso.notes);
    putOptional(object, "qth", qso.qth);
    putOptional(object, "state", qso.state);
    putOptional(object, "cnty", qso.county);
    putOptional(object, "iota", qso.iota);
    putOptional(object, "qsl_via", qso.qslVia);
    putOptional(object, "tx_pwr", qso.power);
    putOptional(object, "cqz", qso.cqZone);
    putOptional(object, "ituz", qso.ituZone);
    putOptional(object, "prop_mode", qso.propagationMode);
    putOptional(object, "sat_name", qso.satelliteName);
    putOptional(object, "sat_mode", qso.satelliteMode);
    putOptional(object, "sota_ref", qso.sotaReference);
    putOptional(object, "pota_ref", qso.potaReference);
    putOptional(object, "wwff_ref", qso.wwffReference);
}

void putCreateRequired(Json& object, const WavelogQSOCreate& qso) {
    object["call"] = qso.call;
    object["band"] = qso.band;
    object["mode"] = qso.mode;
    object["qso_date"] = qso.qsoDate;
    object["time_on"] = qso.timeOn;
}

} // namespace

WavelogQSOCreate::WavelogQSOCreate(std::string call_, std::string band_, std::string mode_,
                                   std::string qsoDate_, std::string timeOn_)
    : call(std::move(call_)), band(std::move(band_)), mode(std::move(mode_)), qsoDate(std::move(qsoDate_)),
      timeOn(std::move(timeOn_)) {}

WavelogQSOCreate WavelogQSOCreate::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogQSOCreate qso(reader.string("call"), reader.string("band"), reader.string("mode"),
                         reader.string("qso_date"), reader.string("time_on"));
    qso.frequency = reader.optionalInt64("freq");
    qso.receiveFrequency = reader.optionalInt64("freq_rx");
    qso.receiveBand = reader.optionalString("band_rx");
    qso.rstSent = reader.optionalString("rst_sent");
    qso.rstReceived = reader.optionalString("rst_rcvd");
    qso.gridSquare = reader.optionalString("gridsquare");
    qso.name = reader.optionalString("name");
    qso.comment = reader.optionalString("comment");
    qso.notes = reader.optionalString("notes");
    qso.qth = reader.optionalString("qth");
    qso.state = reader.optionalString("state");
    qso.county = reader.optionalString("cnty");
    qso.iota = reader.optionalString("iota");
    qso.qslVia = reader.optionalString("qsl_via");
    qso.power = reader.optionalString("tx_pwr");
    qso.cqZone = reader.optionalString("cqz");
    qso.ituZone = reader.optionalString("ituz");
    qso.propagationMode = reader.optionalString("prop_mode");
    qso.satelliteName = reader.optionalString("sat_name");
    qso.satelliteMode = reader.optionalString("sat_mode");
    qso.sotaReference = reader.optionalString("sota_ref");
    qso.potaReference = reader.optionalString("pota_ref");
    qso.wwffReference = reader.optionalString("wwff_ref");
    return qso;
}

Json WavelogQSOCreate::toJSON() const {
    Json object = Json::object();
    putCreateRequired(object, *this);
    putCreateOptionals(object, *this);
    return object;
}

WavelogQSOUpdate WavelogQSOUpdate::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    WavelogQSOUpdate update;
    update.call = reader.optionalString("call");
    update.band = reader.optionalString("band");
    update.mode = reader.optionalString("mode");
    update.qsoDate = reader.optionalString("qso_date");
    update.timeOn = reader.optionalString("time_on");
    update.frequency = reader.optionalInt64("freq");
    update.receiveBand = reader.optionalString("band_rx");
    update.rstSent = reader.optionalString("rst_sent");
    update.rstReceived = reader.optionalString("rst_rcvd");
    update.gridSquare = reader.optionalString("gridsquare");
    update.name = reader.optionalString("name");
    update.comment = reader.optionalString("comment");
    update.notes = reader.optionalString("notes");
    update.qth = reader.optionalString("qth");
    update.state = reader.optionalString("state");
    update.county = reader.optionalString("cnty");
    update.iota = reader.optionalString("iota");
    update.qslVia = reader.optionalString("qsl_via");
    update.power = reader.optionalString("tx_pwr");
    update.cqZone = reader.optionalString("cqz");
    update.ituZone = reader.optionalString("ituz");
    update.propagationMode = reader.optionalString("prop_mode");
    update.satelliteName = reader.optionalString("sat_name");
    update.satelliteMode = reader.optionalString("sat_mode");
    update.sotaReference = reader.optionalString("sota_ref");
    update.potaReference = reader.optionalString("pota_ref");
    update.wwffReference = reader.optionalString("wwff_ref");
    return update;
}

Json WavelogQSOUpdate::toJSON() const {
    Json object = Json::object();
    putOptional(object, "call", call);
    putOptional(object, "band", band);
    putOptional(object, "mode", mode);
    putOptional(object, "qso_date", qsoDate);
    putOptional(object, "time_on", timeOn);
    putOptional(object, "freq", frequency);
    putOptional(object, "band_rx", receiveBand);
    putOptional(object, "rst_sent", rstSent);
    putOptional(object, "rst_rcvd", rstReceived);
    putOptional(object, "gridsquare", gridSquare);
    putOptional(object, "name", name);
    putOptional(object, "comment", comment);
    putOptional(object, "notes", notes);
    putOptional(object, "qth", qth);
    putOptional(object, "state", state);
    putOptional(object, "cnty", county);
    putOptional(object, "iota", iota);
    putOptional(object, "qsl_via", qslVia);
    putOptional(object, "tx_pwr", power);
    putOptional(object, "cqz", cqZone);
    putOptional(object, "ituz", ituZone);
    putOptional(object, "prop_mode", propagationMode);
    putOptional(object, "sat_name", satelliteName);
    putOptional(object, "sat_mode", satelliteMode);
    putOptional(object, "sota_ref", sotaReference);
    putOptional(object, "pota_ref", potaReference);
    putOptional(object, "wwff_ref", wwffReference);
    return object;
}

Json WavelogADIFImportBody::toJSON() const {
    Json object = Json::object();
    object["adif"] = adif;
    if (dryrun)
        object["dryrun"] = *dryrun;
    object["station_profile_id"] = stationProfileID;
    object["import_type"] = importType;
    return object;
}

Json WavelogCreateBody::toJSON() const {
    Json object = Json::object();
    object["station_profile_id"] = stationProfileID;
    object["import_type"] = "json";
    putCreateRequired(object, qso);
    putCreateOptionals(object, qso);
    return object;
}

} // namespace tolvan
