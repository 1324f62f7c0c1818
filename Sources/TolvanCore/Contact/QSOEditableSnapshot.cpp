#include "Contact/QSOEditableSnapshot.hpp"

#include "Platform/Decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/FloatText.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

namespace {

using S = QSOEditableSnapshot;

constexpr char unitSeparator = '\x1F';

// Fields that older documents lack; they read as "" when missing.
bool isNewerField(std::string_view name) {
    return name == "receiveBand" || name == "power" || name == "cqZone" || name == "ituZone";
}

std::string trimmedText(std::string_view value) {
    return std::string(text::trimmed(value));
}
std::string trimmedUpper(std::string_view value) {
    return text::uppercased(text::trimmed(value));
}
std::string trimmedLower(std::string_view value) {
    return text::lowercased(text::trimmed(value));
}

std::string_view orEmpty(std::optional<std::string_view> value) {
    return value.value_or(std::string_view());
}
std::string_view orEmpty(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
}

std::size_t clusterCount(std::string_view value) {
    if (text::isOneBytePerCharacter(value))
        return value.size();
    text::GraphemeWalker walker(value);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < value.size(); offset = walker.next(offset))
        ++count;
    return count;
}

// The numeric characters of the time, padded with "0" to six and cut at six.
std::string normalizedTime(std::string_view value) {
    std::string digits = text::numericCharacters(value, 6);
    digits.append(6 - clusterCount(digits), '0');
    return digits;
}

// Frequency text to whole hertz: "," read as ".", the whole text read as a
// double, scaled, rounded half away from zero; "" when it does not read or
// does not fit 64 bits.
std::string frequencyHertz(std::string_view value, double scale) {
    const std::string dotted = text::replacingAll(value, ",", ".");
    const auto number = floattext::parseDouble(dotted);
    if (!number)
        return {};
    const auto hertz = floattext::roundedInt64(*number * scale);
    return hertz ? std::to_string(*hertz) : std::string();
}

// The first four characters, "-", the next two, "-", the last two
// ("20240105" -> "2024-01-05"); shorter texts give what they have.
std::string dashedDate(std::string_view value) {
    std::vector<std::size_t> bounds;
    if (text::isOneBytePerCharacter(value)) {
        for (std::size_t i = 0; i <= value.size(); ++i)
            bounds.push_back(i);
    } else {
        text::GraphemeWalker walker(value);
        for (std::size_t offset = 0; offset < value.size(); offset = walker.next(offset))
            bounds.push_back(offset);
        bounds.push_back(value.size());
    }
    const std::size_t count = bounds.size() - 1;
    const std::size_t afterYear = bounds[std::min<std::size_t>(4, count)];
    const std::size_t afterMonth = bounds[std::min<std::size_t>(6, count)];
    const std::size_t lastTwo = bounds[count >= 2 ? count - 2 : 0];
    std::string result(value.substr(0, afterYear));
    result += '-';
    result.append(value.substr(afterYear, afterMonth - afterYear));
    result += '-';
    result.append(value.substr(lastTwo));
    return result;
}

template <std::size_t N>
std::string joinedHash(const S& snapshot, const std::array<std::string S::*, N>& members) {
    std::size_t length = N;
    for (const auto member : members)
        length += (snapshot.*member).size();
    std::string joined;
    joined.reserve(length);
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            joined += unitSeparator;
        joined += snapshot.*members[i];
    }
    return sha256Hex(joined);
}

constexpr std::array<std::string S::*, 22> supportedMembers = {
    &S::call,        &S::qsoDate, &S::timeOn,        &S::band,         &S::mode,   &S::frequencyHz,
    &S::receiveBand, &S::rstSent, &S::rstReceived,   &S::gridSquare,   &S::name,   &S::note,
    &S::qth,         &S::state,   &S::county,        &S::iota,         &S::qslVia, &S::power,
    &S::cqZone,      &S::ituZone, &S::satelliteName, &S::satelliteMode};

constexpr std::array<std::string S::*, 17> nonIdentityMembers = {
    &S::frequencyHz, &S::receiveBand, &S::rstSent, &S::rstReceived,   &S::gridSquare,   &S::name,
    &S::note,        &S::qth,         &S::state,   &S::county,        &S::iota,         &S::qslVia,
    &S::power,       &S::cqZone,      &S::ituZone, &S::satelliteName, &S::satelliteMode};

// The fields both sources fill by the same rule, after the identity fields
// and the frequency.
template <typename Source> void fillCommonFields(S& snapshot, Source&& source) {
    snapshot.rstSent = trimmedText(source("RST_SENT", &WavelogQSO::rstSent));
    snapshot.rstReceived = trimmedText(source("RST_RCVD", &WavelogQSO::rstReceived));
    snapshot.gridSquare = trimmedUpper(source("GRIDSQUARE", &WavelogQSO::gridSquare));
    snapshot.name = trimmedText(source("NAME", &WavelogQSO::name));
    // The choice is made on the untrimmed values: a comment of blanks wins.
    const std::string_view comment = source("COMMENT", &WavelogQSO::comment);
    snapshot.note = trimmedText(comment.empty() ? source("NOTES", &WavelogQSO::notes) : comment);
    snapshot.qth = trimmedText(source("QTH", &WavelogQSO::qth));
    snapshot.state = trimmedUpper(source("STATE", &WavelogQSO::state));
    snapshot.county = trimmedText(source("CNTY", &WavelogQSO::county));
    snapshot.iota = trimmedUpper(source("IOTA", &WavelogQSO::iota));
    snapshot.qslVia = trimmedText(source("QSL_VIA", &WavelogQSO::qslVia));
    snapshot.power = trimmedText(source("TX_PWR", &WavelogQSO::power));
    snapshot.cqZone = trimmedText(source("CQZ", &WavelogQSO::cqZone));
    snapshot.ituZone = trimmedText(source("ITUZ", &WavelogQSO::ituZone));
    snapshot.propagationMode = trimmedUpper(source("PROP_MODE", &WavelogQSO::propagationMode));
    snapshot.satelliteName = trimmedUpper(source("SAT_NAME", &WavelogQSO::satelliteName));
    snapshot.satelliteMode = trimmedUpper(source("SAT_MODE", &WavelogQSO::satelliteMode));
    snapshot.sotaReference = trimmedUpper(source("SOTA_REF", &WavelogQSO::sotaReference));
    snapshot.potaReference = trimmedUpper(source("POTA_REF", &WavelogQSO::potaReference));
    snapshot.wwffReference = trimmedUpper(source("WWFF_REF", &WavelogQSO::wwffReference));
}

// A present, non-empty preferred field, else the fallback, which must then be
// present and non-empty.
std::optional<std::string_view> preferred(const ADIFRecord& adif, std::string_view first,
                                          std::string_view fallback) {
    auto value = adif.fields.find(first);
    if (value && !value->empty())
        return value;
    value = adif.fields.find(fallback);
    return value && !value->empty() ? value : std::nullopt;
}

} // namespace

const std::array<S::Field, 26>& QSOEditableSnapshot::fields() {
    static const std::array<Field, 26> table = {{
        {"call", &S::call, true},
        {"qsoDate", &S::qsoDate, true},
        {"timeOn", &S::timeOn, true},
        {"band", &S::band, true},
        {"mode", &S::mode, true},
        {"frequencyHz", &S::frequencyHz, true},
        {"receiveBand", &S::receiveBand, true},
        {"rstSent", &S::rstSent, true},
        {"rstReceived", &S::rstReceived, true},
        {"gridSquare", &S::gridSquare, true},
        {"name", &S::name, true},
        {"note", &S::note, true},
        {"qth", &S::qth, true},
        {"state", &S::state, true},
        {"county", &S::county, true},
        {"iota", &S::iota, true},
        {"qslVia", &S::qslVia, true},
        {"power", &S::power, true},
        {"cqZone", &S::cqZone, true},
        {"ituZone", &S::ituZone, true},
        {"propagationMode", &S::propagationMode, false},
        {"satelliteName", &S::satelliteName, true},
        {"satelliteMode", &S::satelliteMode, true},
        {"sotaReference", &S::sotaReference, false},
        {"potaReference", &S::potaReference, false},
        {"wwffReference", &S::wwffReference, false},
    }};
    return table;
}

std::optional<QSOEditableSnapshot> QSOEditableSnapshot::fromADIF(const ADIFRecord& adif) {
    // Record keys are upper case, so the names can be looked up exactly.
    const auto call = adif.fields.find("CALL");
    const auto date = preferred(adif, "QSO_DATE_OFF", "QSO_DATE");
    const auto time = preferred(adif, "TIME_OFF", "TIME_ON");
    const auto band = adif.fields.find("BAND");
    const auto mode = preferred(adif, "SUBMODE", "MODE");
    if (!call || !date || !time || !band || !mode)
        return std::nullopt;

    S snapshot;
    snapshot.call = trimmedUpper(*call);
    snapshot.qsoDate = text::numericCharacters(*date, 8);
    snapshot.timeOn = normalizedTime(*time);
    snapshot.band = trimmedLower(*band);
    snapshot.mode = trimmedUpper(*mode);
    if (const auto freq = adif.fields.find("FREQ"))
        snapshot.frequencyHz = frequencyHertz(*freq, 1000000.0);
    snapshot.receiveBand = trimmedLower(orEmpty(adif.fields.find("BAND_RX")));
    fillCommonFields(snapshot,
                     [&adif](std::string_view key, auto) { return orEmpty(adif.fields.find(key)); });
    return snapshot;
}

std::optional<QSOEditableSnapshot> QSOEditableSnapshot::fromWavelog(const WavelogQSO& wavelog) {
    // "YYYY-MM-DD HH:MM:SS": split once at a blank after any leading blanks.
    const std::string_view dateTime = wavelog.qsoDate;
    text::GraphemeWalker walker(dateTime);
    std::size_t start = 0;
    while (start < dateTime.size() && walker.find(' ', start) == start)
        start = walker.next(start);
    const std::size_t blank = start < dateTime.size() ? walker.find(' ', start) : std::string_view::npos;
    if (blank == std::string_view::npos || blank + 1 >= dateTime.size())
        return std::nullopt;

    S snapshot;
    snapshot.call = trimmedUpper(wavelog.call);
    snapshot.qsoDate = text::replacingAll(dateTime.substr(start, blank - start), "-", "");
    snapshot.timeOn = normalizedTime(dateTime.substr(blank + 1));
    snapshot.band = trimmedLower(wavelog.band);
    const bool hasSubmode = wavelog.submode && !wavelog.submode->empty();
    snapshot.mode = trimmedUpper(hasSubmode ? *wavelog.submode : wavelog.mode);
    if (wavelog.frequency)
        snapshot.frequencyHz = frequencyHertz(*wavelog.frequency, 1.0);
    snapshot.receiveBand = trimmedLower(orEmpty(wavelog.receiveBand));
    fillCommonFields(snapshot, [&wavelog](std::string_view, std::optional<std::string> WavelogQSO::*member) {
        return orEmpty(wavelog.*member);
    });
    return snapshot;
}

QSOEditableSnapshot QSOEditableSnapshot::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    S snapshot;
    for (const Field& field : fields()) {
        snapshot.*field.member = isNewerField(field.name) ? reader.optionalString(field.name).value_or("")
                                                          : reader.string(field.name);
    }
    return snapshot;
}

json::Json QSOEditableSnapshot::toJSON() const {
    json::Json object = json::Json::object();
    for (const Field& field : fields())
        object[std::string(field.name)] = this->*field.member;
    return object;
}

bool QSOEditableSnapshot::operator==(const QSOEditableSnapshot& other) const {
    for (const Field& field : fields())
        if (!text::canonicallyEqual(this->*field.member, other.*field.member))
            return false;
    return true;
}

std::string QSOEditableSnapshot::semanticIdentityHash() const {
    return SemanticQSOIdentity::fingerprint(call, qsoDate, timeOn, band, mode);
}

std::string QSOEditableSnapshot::contentHash() const {
    return joinedHash(*this, supportedMembers);
}

std::string QSOEditableSnapshot::nonIdentityContentHash() const {
    return joinedHash(*this, nonIdentityMembers);
}

std::vector<std::string> QSOEditableSnapshot::identityComponents() const {
    return {call, qsoDate + timeOn, band, mode};
}

int QSOEditableSnapshot::identityDifferenceCount(const QSOEditableSnapshot& from) const {
    const auto mine = identityComponents();
    const auto theirs = from.identityComponents();
    int count = 0;
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (!text::canonicallyEqual(mine[i], theirs[i]))
            ++count;
    return count;
}

std::map<std::string, std::string>
QSOEditableSnapshot::supportedChanges(const QSOEditableSnapshot& from) const {
    std::map<std::string, std::string> changes;
    for (const Field& field : fields())
        if (field.supported && !text::canonicallyEqual(this->*field.member, from.*field.member))
            changes.emplace(field.name, this->*field.member);
    return changes;
}

QSOEditableSnapshot QSOEditableSnapshot::mergingChanges(const QSOEditableSnapshot& from,
                                                        const QSOEditableSnapshot& to) const {
    S merged = *this;
    for (const Field& field : fields())
        if (field.supported && !text::canonicallyEqual(to.*field.member, from.*field.member))
            merged.*field.member = to.*field.member;
    return merged;
}

QSOEditableSnapshot
QSOEditableSnapshot::baseliningNewlySupportedFields(const QSOEditableSnapshot& from) const {
    S result = *this;
    result.receiveBand = from.receiveBand;
    result.power = from.power;
    result.cqZone = from.cqZone;
    result.ituZone = from.ituZone;
    return result;
}

ADIFRecord QSOEditableSnapshot::applying(const ADIFRecord& to) const {
    ADIFRecord record = to;
    ADIFFields& f = record.fields;
    f.set("CALL", call);
    f.set("QSO_DATE", qsoDate);
    f.set("QSO_DATE_OFF", qsoDate);
    f.set("TIME_ON", timeOn);
    f.set("TIME_OFF", timeOn);
    f.set("BAND", band);
    f.set("BAND_RX", receiveBand);
    f.set("MODE", mode);
    f.erase("SUBMODE");
    if (!frequencyHz.empty()) {
        // A value that is not finite would write "inf" into the logbook; the
        // existing FREQ is kept instead, as for any text that does not read.
        if (const auto hertz = floattext::parseDouble(frequencyHz); hertz && std::isfinite(*hertz))
            f.set("FREQ", floattext::fixed(*hertz / 1000000.0, 6));
    }
    f.set("RST_SENT", rstSent);
    f.set("RST_RCVD", rstReceived);
    f.set("GRIDSQUARE", gridSquare);
    f.set("NAME", name);
    f.set("COMMENT", note);
    f.set("QTH", qth);
    f.set("STATE", state);
    f.set("CNTY", county);
    f.set("IOTA", iota);
    f.set("QSL_VIA", qslVia);
    f.set("TX_PWR", power);
    f.set("CQZ", cqZone);
    f.set("ITUZ", ituZone);
    f.set("PROP_MODE", propagationMode);
    f.set("SAT_NAME", satelliteName);
    f.set("SAT_MODE", satelliteMode);
    f.set("SOTA_REF", sotaReference);
    f.set("POTA_REF", potaReference);
    f.set("WWFF_REF", wwffReference);
    return record;
}

WavelogQSOUpdate QSOEditableSnapshot::wavelogUpdate(const QSOEditableSnapshot& changesFrom) const {
    const S& base = changesFrom;
    auto differs = [this, &base](std::string S::*member) {
        return !text::canonicallyEqual(this->*member, base.*member);
    };
    auto carry = [&](std::optional<std::string>& target, std::string S::*member) {
        if (differs(member))
            target = this->*member;
    };

    WavelogQSOUpdate update;
    carry(update.call, &S::call);
    carry(update.band, &S::band);
    carry(update.mode, &S::mode);
    if (differs(&S::qsoDate) || differs(&S::timeOn)) {
        update.qsoDate = dashedDate(qsoDate);
        update.timeOn = timeOn;
    }
    if (differs(&S::frequencyHz))
        update.frequency = decimal::int64Value(frequencyHz);
    carry(update.receiveBand, &S::receiveBand);
    carry(update.rstSent, &S::rstSent);
    carry(update.rstReceived, &S::rstReceived);
    carry(update.gridSquare, &S::gridSquare);
    carry(update.name, &S::name);
    carry(update.comment, &S::note);
    carry(update.qth, &S::qth);
    carry(update.state, &S::state);
    carry(update.county, &S::county);
    carry(update.iota, &S::iota);
    carry(update.qslVia, &S::qslVia);
    carry(update.power, &S::power);
    carry(update.cqZone, &S::cqZone);
    carry(update.ituZone, &S::ituZone);
    carry(update.satelliteName, &S::satelliteName);
    carry(update.satelliteMode, &S::satelliteMode);
    return update;
}

WavelogQSOUpdate QSOEditableSnapshot::wavelogUpdate() const {
    WavelogQSOUpdate update;
    update.call = call;
    update.band = band;
    update.mode = mode;
    update.qsoDate = dashedDate(qsoDate);
    update.timeOn = timeOn;
    update.frequency = decimal::int64Value(frequencyHz);
    update.receiveBand = receiveBand;
    update.rstSent = rstSent;
    update.rstReceived = rstReceived;
    update.gridSquare = gridSquare;
    update.name = name;
    update.comment = note;
    update.qth = qth;
    update.state = state;
    update.county = county;
    update.iota = iota;
    update.qslVia = qslVia;
    update.power = power;
    update.cqZone = cqZone;
    update.ituZone = ituZone;
    update.satelliteName = satelliteName;
    update.satelliteMode = satelliteMode;
    return update;
}

} // namespace tolvan
