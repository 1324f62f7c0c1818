/*
 * Turns a contact from an ADIF record, a Wavelog contact or a stored JSON object into one
 * normalised snapshot, and turns snapshots back into ADIF fields, Wavelog updates, hashes and
 * change sets. fromADIF looks up every field it needs in one pass by the ADIFField index, picks
 * among alternative fields, and fills the identity fields and the frequency itself. Both fromADIF
 * and fromWavelog then share fillCommonFields through a source callback. The fields() table drives
 * JSON, equality, change sets and merging. The member arrays fix which fields, and in what order,
 * the content hashes cover.
 */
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

// Placed between values in joinedDigest, so where one field ends and the next begins is part of
// the hashed text.
constexpr char unitSeparator = '\x1F';

// Fields that older documents lack; they read as "" when missing.
bool isNewerField(std::string_view name) {
    // Used only by fromJSON; these are the same four fields that baseliningNewlySupportedFields
    // copies.
    return name == "receiveBand" || name == "power" || name == "cqZone" || name == "ituZone";
}

// A snapshot is made for every contact of both logbooks, whose values are
// nearly always short ASCII: each is normalised into its member in place,
// and only other text takes the general rules.

// text::trimmed for ASCII text.
std::string_view trimmedASCII(std::string_view value) noexcept {
    // Space plus the control range 0x09 to 0x0D: tab, line feed, vertical tab, form feed and
    // carriage return.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    return value;
}

// Values are short: a loop beats the call.
inline bool isASCII(std::string_view value) noexcept {
    // ORs all bytes together: any byte of 0x80 or more, such as the lead byte 0xC3 of a UTF-8 "ä",
    // sets the top bit and makes the result false.
    unsigned char bits = 0;
    for (const char c : value)
        bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

// An empty input only clears `out`; otherwise the trimmed text is assigned into the existing
// string rather than building a new one.
void assignTrimmed(std::string& out, std::string_view value) {
    if (value.empty())
        out.clear();
    else
        out.assign(isASCII(value) ? trimmedASCII(value) : text::trimmed(value));
}
// On the ASCII path only a to z change, so " dl1abc " becomes "DL1ABC"; other text goes through
// text::uppercased after trimming.
void assignTrimmedUpper(std::string& out, std::string_view value) {
    if (value.empty()) {
        out.clear();
        return;
    }
    if (!isASCII(value)) {
        out = text::uppercased(text::trimmed(value));
        return;
    }
    out.assign(trimmedASCII(value));
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}
// Mirrors assignTrimmedUpper, so a band of " 20M" becomes "20m".
void assignTrimmedLower(std::string& out, std::string_view value) {
    if (value.empty()) {
        out.clear();
        return;
    }
    if (!isASCII(value)) {
        out = text::lowercased(text::trimmed(value));
        return;
    }
    out.assign(trimmedASCII(value));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// An absent field and an empty one both read as "", so they normalise alike.
std::string_view orEmpty(std::optional<std::string_view> value) {
    return value.value_or(std::string_view());
}
std::string_view orEmpty(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
}

// Text of one byte per character counts its bytes; any other text counts grapheme clusters, so the
// padding in assignDigits is measured in characters.
std::size_t clusterCount(std::string_view value) {
    if (text::isOneBytePerCharacter(value))
        return value.size();
    text::GraphemeWalker walker(value);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < value.size(); offset = walker.next(offset))
        ++count;
    return count;
}

// text::numericCharacters(value, limit), then padded with "0" to `padded`.
void assignDigits(std::string& out, std::string_view value, std::size_t limit, std::size_t padded) {
    // Non-ASCII text goes through the general rule, and the padding counts clusters rather than
    // bytes.
    if (!isASCII(value)) {
        out = text::numericCharacters(value, limit);
        if (clusterCount(out) < padded)
            out.append(padded - clusterCount(out), '0');
        return;
    }
    // Keeps only the digits, up to `limit` of them, then pads with "0": a time of "12:34" with
    // limit 6 and padded 6 gives "1234", then "123400"; a date of "2024-01-05" with limit 8 and
    // padded 0 gives "20240105".
    out.clear();
    for (const char c : value) {
        if (out.size() == limit)
            break;
        if (c >= '0' && c <= '9')
            out.push_back(c);
    }
    if (out.size() < padded)
        out.append(padded - out.size(), '0');
}

// Frequency text to whole hertz: "," read as ".", the whole text read as a
// double, scaled, rounded half away from zero; "" when it does not read or
// does not fit 64 bits.
std::string frequencyHertz(std::string_view value, double scale) {
    // Digits with at most one decimal mark inside them, as logbooks write a
    // frequency, read as strtod would (both round correctly).
    char plain[40];
    // The fast path copies the text into `plain`, with "," turned into ".", while checking its
    // shape.
    std::size_t length = 0;
    bool digits = false;
    bool mark = false;
    // Only a text of 1 to 40 bytes can be copied into `plain`; any other text goes to the general
    // path.
    bool readable = !value.empty() && value.size() <= sizeof plain;
    for (std::size_t i = 0; readable && i < value.size(); ++i) {
        const char c = value[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if ((c == '.' || c == ',') && digits && !mark && i + 1 < value.size() && value[i + 1] >= '0' &&
                   value[i + 1] <= '9') {
            // A mark counts only once, only after a digit and only before a digit, so "14,074"
            // passes while ".5", "14." and "1.2.3" fall through to the general path.
            mark = true;
        } else if (!(c == '-' && i == 0)) {
            // A "-" is allowed only as the first byte; any other byte, such as an "e" or a blank,
            // ends the fast path.
            readable = false;
        }
        plain[length++] = c == ',' ? '.' : c;
    }
    if (readable && digits) {
        double number = 0;
        // The whole buffer must be consumed: "14,074" read as 14.074 and scaled by 1000000 gives
        // "14074000".
        const auto [end, error] = std::from_chars(plain, plain + length, number);
        if (error == std::errc() && end == plain + length) {
            const auto hertz = floattext::roundedInt64(number * scale);
            return hertz ? std::to_string(*hertz) : std::string();
        }
    }
    // The general path: every "," becomes "." and floattext::parseDouble decides; a text it cannot
    // read gives "".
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
    // bounds[k] is the byte offset after k characters, with the text's end as the last entry, so
    // the date is cut by characters, not bytes.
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
    // Worked cuts: "20240105" has count 8, giving cuts at 4, 6 and 6, so "2024-01-05"; "202401"
    // has count 6, giving cuts at 4, 6 and 4, so "2024-01-01"; an empty text gives "--".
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
Sha256Digest joinedDigest(const S& snapshot, const std::array<std::string S::*, N>& members) {
    // N counts one byte per separator on top of the value lengths, so `length` is at least the
    // joined size.
    std::size_t length = N;
    for (const auto member : members)
        length += (snapshot.*member).size();
    char buffer[512];
    // A join that fits in 512 bytes is hashed from the stack buffer; a longer one is built in a
    // string reserved to `length`.
    if (length <= sizeof buffer) {
        char* out = buffer;
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0)
                *out++ = unitSeparator;
            const std::string& value = snapshot.*members[i];
            out = std::copy(value.begin(), value.end(), out);
        }
        return sha256(std::string_view(buffer, static_cast<std::size_t>(out - buffer)));
    }
    std::string joined;
    joined.reserve(length);
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            joined += unitSeparator;
        joined += snapshot.*members[i];
    }
    return sha256(joined);
}

// The hex of joinedDigest, so contentHash is always the hex text of contentDigest.
template <std::size_t N> std::string joinedHash(const S& snapshot, const std::array<std::string S::*, N>& members) {
    return hexOf(joinedDigest(snapshot, members));
}

// The 22 fields that fields() marks supported, in its order; reordering them changes every content
// hash.
constexpr std::array<std::string S::*, 22> supportedMembers = {
    &S::call,        &S::qsoDate, &S::timeOn,        &S::band,         &S::mode,   &S::frequencyHz,
    &S::receiveBand, &S::rstSent, &S::rstReceived,   &S::gridSquare,   &S::name,   &S::note,
    &S::qth,         &S::state,   &S::county,        &S::iota,         &S::qslVia, &S::power,
    &S::cqZone,      &S::ituZone, &S::satelliteName, &S::satelliteMode};

// supportedMembers without the five identity fields (call, date, time, band, mode), in the same
// order.
constexpr std::array<std::string S::*, 17> nonIdentityMembers = {
    &S::frequencyHz, &S::receiveBand, &S::rstSent, &S::rstReceived,   &S::gridSquare,   &S::name,
    &S::note,        &S::qth,         &S::state,   &S::county,        &S::iota,         &S::qslVia,
    &S::power,       &S::cqZone,      &S::ituZone, &S::satelliteName, &S::satelliteMode};

// The ADIF fields a snapshot reads, looked up in one pass.
enum ADIFField : std::size_t {
    // values in fromADIF is indexed by this enum, so its order must match adifFieldNames entry for
    // entry; adifFieldCount, at 30, sizes that array.
    adifCall, adifDateOff, adifDate, adifTimeOff, adifTimeOn, adifBand, adifSubmode, adifMode, adifFrequency,
    adifReceiveBand, adifRSTSent, adifRSTReceived, adifGridSquare, adifName, adifComment, adifNotes, adifQTH,
    adifState, adifCounty, adifIOTA, adifQSLVia, adifPower, adifCQZone, adifITUZone, adifPropagationMode,
    adifSatelliteName, adifSatelliteMode, adifSOTA, adifPOTA, adifWWFF, adifFieldCount
};

// Built once on first use; the thirty names follow the enum order.
const ADIFFieldNames& adifFieldNames() {
    static const ADIFFieldNames names{
        "CALL",     "QSO_DATE_OFF", "QSO_DATE",   "TIME_OFF", "TIME_ON",  "BAND",      "SUBMODE",  "MODE",
        "FREQ",     "BAND_RX",      "RST_SENT",   "RST_RCVD", "GRIDSQUARE", "NAME",    "COMMENT",  "NOTES",
        "QTH",      "STATE",        "CNTY",       "IOTA",     "QSL_VIA",  "TX_PWR",    "CQZ",      "ITUZ",
        "PROP_MODE", "SAT_NAME",    "SAT_MODE",   "SOTA_REF", "POTA_REF", "WWFF_REF"};
    return names;
}

// The fields both sources fill by the same rule, after the identity fields
// and the frequency; `source` gives a field's value by its ADIF field or
// its Wavelog member.
template <typename Source> void fillCommonFields(S& snapshot, Source&& source) {
    // The ADIF callback uses only the field index and the Wavelog one only the member pointer.
    // Grid square, state, IOTA, propagation mode, satellite and reference fields are upper-cased;
    // the rest are only trimmed.
    assignTrimmed(snapshot.rstSent, source(adifRSTSent, &WavelogQSO::rstSent));
    assignTrimmed(snapshot.rstReceived, source(adifRSTReceived, &WavelogQSO::rstReceived));
    assignTrimmedUpper(snapshot.gridSquare, source(adifGridSquare, &WavelogQSO::gridSquare));
    assignTrimmed(snapshot.name, source(adifName, &WavelogQSO::name));
    // The choice is made on the untrimmed values: a comment of blanks wins.
    const std::string_view comment = source(adifComment, &WavelogQSO::comment);
    // A COMMENT of "  " with NOTES of "x" keeps the comment, and the note ends up as "".
    assignTrimmed(snapshot.note, comment.empty() ? source(adifNotes, &WavelogQSO::notes) : comment);
    assignTrimmed(snapshot.qth, source(adifQTH, &WavelogQSO::qth));
    assignTrimmedUpper(snapshot.state, source(adifState, &WavelogQSO::state));
    assignTrimmed(snapshot.county, source(adifCounty, &WavelogQSO::county));
    assignTrimmedUpper(snapshot.iota, source(adifIOTA, &WavelogQSO::iota));
    assignTrimmed(snapshot.qslVia, source(adifQSLVia, &WavelogQSO::qslVia));
    assignTrimmed(snapshot.power, source(adifPower, &WavelogQSO::power));
    assignTrimmed(snapshot.cqZone, source(adifCQZone, &WavelogQSO::cqZone));
    assignTrimmed(snapshot.ituZone, source(adifITUZone, &WavelogQSO::ituZone));
    assignTrimmedUpper(snapshot.propagationMode, source(adifPropagationMode, &WavelogQSO::propagationMode));
    assignTrimmedUpper(snapshot.satelliteName, source(adifSatelliteName, &WavelogQSO::satelliteName));
    assignTrimmedUpper(snapshot.satelliteMode, source(adifSatelliteMode, &WavelogQSO::satelliteMode));
    assignTrimmedUpper(snapshot.sotaReference, source(adifSOTA, &WavelogQSO::sotaReference));
    assignTrimmedUpper(snapshot.potaReference, source(adifPOTA, &WavelogQSO::potaReference));
    assignTrimmedUpper(snapshot.wwffReference, source(adifWWFF, &WavelogQSO::wwffReference));
}

// A present, non-empty preferred field, else the fallback, which must then be
// present and non-empty.
std::optional<std::string_view> preferred(std::optional<std::string_view> first,
                                          std::optional<std::string_view> fallback) {
    // A QSO_DATE_OFF that is present but "" yields to QSO_DATE; if that is also missing or "", the
    // result is absent and fromADIF fails.
    if (first && !first->empty())
        return first;
    return fallback && !fallback->empty() ? fallback : std::nullopt;
}

} // namespace

// Names double as JSON keys and change-set keys. Only propagationMode and the three references are
// unsupported: they are stored, compared by operator== and written by applying, but never merged,
// hashed or sent to Wavelog.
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
    // One object returned on every path, so that it is made in place: a
    // snapshot moved into its optional is 26 strings moved.
    std::optional<S> result;
    // On failure the optional is emptied, so the partly filled snapshot is never returned.
    if (!fromADIF(adif, result.emplace()))
        result.reset();
    return result;
}

// One lookup fills `values` by enum index: a missing field stays empty, and a present field with
// an empty value holds "".
bool QSOEditableSnapshot::fromADIF(const ADIFRecord& adif, S& snapshot) {
    // Record keys are upper case, so the names can be looked up exactly.
    std::array<std::optional<std::string_view>, adifFieldCount> values;
    adif.fields.find(adifFieldNames(), values);
    const auto call = values[adifCall];
    const auto date = preferred(values[adifDateOff], values[adifDate]);
    const auto time = preferred(values[adifTimeOff], values[adifTimeOn]);
    const auto band = values[adifBand];
    const auto mode = preferred(values[adifSubmode], values[adifMode]);
    // Only these five fields are required; every other field may be absent.
    if (!call || !date || !time || !band || !mode)
        return false;
    assignTrimmedUpper(snapshot.call, *call);
    // The date keeps up to 8 digits unpadded; the time keeps up to 6 and is padded to 6, so "1234"
    // becomes "123400".
    assignDigits(snapshot.qsoDate, *date, 8, 0);
    assignDigits(snapshot.timeOn, *time, 6, 6);
    assignTrimmedLower(snapshot.band, *band);
    assignTrimmedUpper(snapshot.mode, *mode);
    if (const auto freq = values[adifFrequency])
        snapshot.frequencyHz = frequencyHertz(*freq, 1000000.0);
    else
        snapshot.frequencyHz.clear();
    assignTrimmedLower(snapshot.receiveBand, orEmpty(values[adifReceiveBand]));
    // The member pointer argument is ignored; each field comes from `values`.
    fillCommonFields(snapshot, [&values](ADIFField field, auto) { return orEmpty(values[field]); });
    return true;
}

std::optional<QSOEditableSnapshot> QSOEditableSnapshot::fromWavelog(const WavelogQSO& wavelog) {
    // One object returned on every path, as in fromADIF.
    std::optional<S> result;
    if (!fromWavelog(wavelog, result.emplace()))
        result.reset();
    return result;
}

// Expects "YYYY-MM-DD HH:MM:SS"; a text with no blank after its leading blanks, or whose blank is
// its last character, gives no snapshot.
bool QSOEditableSnapshot::fromWavelog(const WavelogQSO& wavelog, S& snapshot) {
    // "YYYY-MM-DD HH:MM:SS": split once at a blank after any leading blanks.
    const std::string_view dateTime = wavelog.qsoDate;
    text::GraphemeWalker walker(dateTime);
    std::size_t start = 0;
    // find returning `start` itself means the character at `start` is a blank, so leading blanks
    // are skipped one cluster at a time.
    while (start < dateTime.size() && walker.find(' ', start) == start)
        start = walker.next(start);
    const std::size_t blank = start < dateTime.size() ? walker.find(' ', start) : std::string_view::npos;
    if (blank == std::string_view::npos || blank + 1 >= dateTime.size())
        return false;
    assignTrimmedUpper(snapshot.call, wavelog.call);
    // Only "-" is removed from the date: "2024-01-05" gives "20240105", and any other character
    // stays.
    snapshot.qsoDate = text::replacingAll(dateTime.substr(start, blank - start), "-", "");
    // "12:34:56" gives "123456", and "12:34" gives "123400".
    assignDigits(snapshot.timeOn, dateTime.substr(blank + 1), 6, 6);
    assignTrimmedLower(snapshot.band, wavelog.band);
    const bool hasSubmode = wavelog.submode && !wavelog.submode->empty();
    assignTrimmedUpper(snapshot.mode, hasSubmode ? *wavelog.submode : wavelog.mode);
    // Wavelog's frequency is taken as already in hertz, so the scale is 1.
    if (wavelog.frequency)
        snapshot.frequencyHz = frequencyHertz(*wavelog.frequency, 1.0);
    else
        snapshot.frequencyHz.clear();
    assignTrimmedLower(snapshot.receiveBand, orEmpty(wavelog.receiveBand));
    // The field index is ignored; each value comes from the Wavelog member, with a missing one
    // reading as "".
    fillCommonFields(snapshot, [&wavelog](ADIFField, std::optional<std::string> WavelogQSO::*member) {
        return orEmpty(wavelog.*member);
    });
    return true;
}

QSOEditableSnapshot QSOEditableSnapshot::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    S snapshot;
    // reader.string is used for the 22 fields that are not listed by isNewerField, so a document
    // lacking one of those goes through the reader's rule for missing strings.
    for (const Field& field : fields()) {
        snapshot.*field.member = isNewerField(field.name) ? reader.optionalString(field.name).value_or("")
                                                          : reader.string(field.name);
    }
    return snapshot;
}

json::Json QSOEditableSnapshot::toJSON() const {
    json::Json object = json::Json::object();
    // Writes all 26 fields, unsupported ones included, under their table names.
    for (const Field& field : fields())
        object[std::string(field.name)] = this->*field.member;
    return object;
}

bool QSOEditableSnapshot::operator==(const QSOEditableSnapshot& other) const {
    // Compares all 26 fields, so two snapshots differing only in an unsupported field are unequal.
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

Sha256Digest QSOEditableSnapshot::semanticIdentityDigest() const {
    return SemanticQSOIdentity::fingerprintDigest(call, qsoDate, timeOn, band, mode);
}

Sha256Digest QSOEditableSnapshot::contentDigest() const {
    return joinedDigest(*this, supportedMembers);
}

std::vector<std::string> QSOEditableSnapshot::identityComponents() const {
    // Date and time form one component, so there are four components.
    return {call, qsoDate + timeOn, band, mode};
}

int QSOEditableSnapshot::identityDifferenceCount(const QSOEditableSnapshot& from) const {
    const auto mine = identityComponents();
    const auto theirs = from.identityComponents();
    int count = 0;
    // A change to the date, the time or both counts as one difference.
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (!text::canonicallyEqual(mine[i], theirs[i]))
            ++count;
    return count;
}

std::map<std::string, std::string>
QSOEditableSnapshot::supportedChanges(const QSOEditableSnapshot& from) const {
    std::map<std::string, std::string> changes;
    // Only supported fields are compared, and the map holds this snapshot's values.
    for (const Field& field : fields())
        if (field.supported && !text::canonicallyEqual(this->*field.member, from.*field.member))
            changes.emplace(field.name, this->*field.member);
    return changes;
}

QSOEditableSnapshot QSOEditableSnapshot::mergingChanges(const QSOEditableSnapshot& from,
                                                        const QSOEditableSnapshot& to) const {
    // A three-way merge: with name "A" in `from`, "B" in `to` and "C" here, the merged name is
    // "B"; a field equal in `from` and `to` keeps this snapshot's value.
    S merged = *this;
    for (const Field& field : fields())
        if (field.supported && !text::canonicallyEqual(to.*field.member, from.*field.member))
            merged.*field.member = to.*field.member;
    return merged;
}

QSOEditableSnapshot
QSOEditableSnapshot::baseliningNewlySupportedFields(const QSOEditableSnapshot& from) const {
    S result = *this;
    // The same four fields that fromJSON fills with "" when they are missing.
    result.receiveBand = from.receiveBand;
    result.power = from.power;
    result.cqZone = from.cqZone;
    result.ituZone = from.ituZone;
    return result;
}

ADIFRecord QSOEditableSnapshot::applying(const ADIFRecord& to) const {
    // Starts from a copy, so every field not set below survives.
    ADIFRecord record = to;
    ADIFFields& f = record.fields;
    f.set("CALL", call);
    f.set("QSO_DATE", qsoDate);
    // Both the start and end date and time fields get the snapshot's single date and time.
    f.set("QSO_DATE_OFF", qsoDate);
    f.set("TIME_ON", timeOn);
    f.set("TIME_OFF", timeOn);
    f.set("BAND", band);
    f.set("BAND_RX", receiveBand);
    f.set("MODE", mode);
    // mode already holds the submode when one was given, so MODE "SSB" with SUBMODE "USB" is
    // written back as MODE "USB" with no SUBMODE.
    f.erase("SUBMODE");
    // An empty frequency keeps the record's FREQ; "14074000" hertz is written as "14.074000".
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
    // The four unsupported fields are written as well.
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
    // Fields are compared under canonical equivalence, so different encodings of the same text
    // send nothing.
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
    // A change to either the date or the time sends both, with the date in dashed form.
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

// Sets all 22 supported fields; the four unsupported ones have no place in the update.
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
