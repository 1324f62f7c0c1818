/*
 * Builds the JSON bodies that the Wavelog client sends, and reads a contact or an update back from
 * JSON. A new contact always writes its five required keys through putCreateRequired and its
 * present optional keys through putCreateOptionals. WavelogCreateBody reuses both helpers to place
 * the same keys flat beside station_profile_id and import_type. An update writes only the members
 * that are set, with a null in place of an emptied power. Frequencies here are read with
 * optionalInt64 as whole hertz, unlike the text frequencies of a reply contact.
 */
#include "Wavelog/WavelogRequests.hpp"

#include <utility>

#include "Platform/Text.hpp"
#include "Wavelog/WavelogContactFields.hpp"

namespace tolvan {

namespace {

using json::Json;
using json::ObjectReader;
using wavelog_fields::putOptional;

// The fields the creation body and the contact's own JSON share, after the
// five required ones.
void putCreateOptionals(Json& object, const WavelogQSOCreate& qso) {
    // Shared by the contact's own toJSON and by WavelogCreateBody, so both carry the same optional
    // keys.
    putOptional(object, "freq", qso.frequency);
    putOptional(object, "freq_rx", qso.receiveFrequency);
    putOptional(object, "band_rx", qso.receiveBand);
    const wavelog_fields::Put put{object};
    wavelog_fields::forEachDetail(qso, put);
    wavelog_fields::forEachFigure(qso, put);
    wavelog_fields::forEachReference(qso, put);
}

// Written unconditionally, so an empty call or band still goes out as ""; fromJSON requires all
// five back.
void putCreateRequired(Json& object, const WavelogQSOCreate& qso) {
    object["call"] = qso.call;
    object["band"] = qso.band;
    object["mode"] = qso.mode;
    object["qso_date"] = qso.qsoDate;
    object["time_on"] = qso.timeOn;
}

} // namespace

// Takes the five required texts by value and moves them in; every optional member starts out
// absent.
WavelogQSOCreate::WavelogQSOCreate(std::string call_, std::string band_, std::string mode_,
                                   std::string qsoDate_, std::string timeOn_)
    : call(std::move(call_)), band(std::move(band_)), mode(std::move(mode_)), qsoDate(std::move(qsoDate_)),
      timeOn(std::move(timeOn_)) {}

WavelogQSOCreate WavelogQSOCreate::fromJSON(const Json& value, const std::string& path) {
    const ObjectReader reader(value, path);
    // C++ leaves the order in which these arguments are evaluated unspecified, so when several
    // required keys are missing, which one the failure names may differ between compilers.
    WavelogQSOCreate qso(reader.string("call"), reader.string("band"), reader.string("mode"),
                         reader.string("qso_date"), reader.string("time_on"));
    // freq and freq_rx are whole hertz read as 64-bit integers.
    qso.frequency = reader.optionalInt64("freq");
    qso.receiveFrequency = reader.optionalInt64("freq_rx");
    qso.receiveBand = reader.optionalString("band_rx");
    const wavelog_fields::ReadText read{reader};
    wavelog_fields::forEachDetail(qso, read);
    wavelog_fields::forEachFigure(qso, read);
    wavelog_fields::forEachReference(qso, read);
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
    // The update has no receive-frequency member, so a freq_rx key is ignored here and is never
    // written by toJSON.
    update.frequency = reader.optionalInt64("freq");
    update.receiveBand = reader.optionalString("band_rx");
    const wavelog_fields::ReadText read{reader};
    wavelog_fields::forEachDetail(update, read);
    wavelog_fields::forEachFigure(update, read);
    wavelog_fields::forEachReference(update, read);
    // A null power is the emptied power that toJSON writes.
    if (const Json* power = reader.find("tx_pwr"); power && power->is_null())
        update.power = std::string();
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
    const wavelog_fields::Put put{object};
    wavelog_fields::forEachDetail(*this, put);
    wavelog_fields::forEachFigure(*this, put);
    wavelog_fields::forEachReference(*this, put);
    // Wavelog refuses an empty power text; null clears the field.
    if (power && power->empty())
        object["tx_pwr"] = nullptr;
    return object;
}

// dryrun is written only when set, so an import body has no such key and a dry run sends true;
// import_type defaults to "adif".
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
    // The type is always "json" for a creation, and the contact's keys sit in this same object
    // rather than under a key of their own.
    object["import_type"] = "json";
    putCreateRequired(object, qso);
    putCreateOptionals(object, qso);
    return object;
}

} // namespace tolvan
