/*
 * Normalises the five descriptive fields of a contact into a SemanticQSOIdentity and joins call,
 * timestamp, band and mode into one canonical string, whose SHA-256 is the contact's fingerprint.
 * The frequency is normalised and stored but takes no part in that string, in equality or in
 * hashing. The Raw constructor differs from the normalising one only in taking its texts as they
 * stand. fingerprint and fingerprintDigest build the canonical string straight into a stack buffer
 * for short ASCII fields and otherwise construct the identity, so both paths must yield the same
 * bytes.
 */
#include "Contact/SemanticQSOIdentity.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/Decimal.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/Text.hpp"

namespace tolvan {
namespace {

constexpr char unitSeparator = '\x1F';

// Space, plus the range '\t' to '\r': tab, line feed, vertical tab, form feed and carriage return.
bool hasASCIIWhiteSpace(std::string_view text) noexcept {
    for (char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            return true;
        }
    }
    return false;
}

std::string normalizeTimestamp(std::string_view timestamp) {
    // Timestamps are nearly always one run of ASCII digits.
    if (text::isASCII(timestamp) && !hasASCIIWhiteSpace(timestamp)) {
        return std::string(timestamp);
    }
    // Runs of white space collapse to one space, which the two replacements then remove beside
    // colons: " 12 : 30 " becomes "12 : 30", then "12: 30", then "12:30"; other spaces stay.
    std::string joined;
    joined.reserve(timestamp.size());
    for (std::string_view run : text::whiteSpaceSeparatedRuns(timestamp)) {
        if (!joined.empty()) {
            joined.push_back(' ');
        }
        joined.append(run);
    }
    joined = text::replacingAll(joined, " :", ":");
    return text::replacingAll(joined, ": ", ":");
}

std::string commasAsPoints(std::string text) {
    for (char& c : text) {
        if (c == ',') {
            c = '.';
        }
    }
    return text;
}

// Commas become points before the leading number is taken; when no leading number is found, the
// trimmed text with points is kept whole.
std::string normalizeFrequency(std::string_view frequency) {
    std::string value = commasAsPoints(std::string(text::trimmed(frequency)));
    if (auto number = decimal::leadingNumberPlainText(value)) {
        return std::move(*number);
    }
    return value;
}

} // namespace

SemanticQSOIdentity::SemanticQSOIdentity(std::string_view givenCall, std::string_view givenTimestamp,
                                         std::string_view givenBand, std::string_view givenMode,
                                         std::string_view givenFrequency)
    : call(text::uppercased(text::trimmed(givenCall))), timestamp(normalizeTimestamp(givenTimestamp)),
      band(commasAsPoints(text::lowercased(text::trimmed(givenBand)))),
      mode(text::uppercased(text::trimmed(givenMode))), frequency(normalizeFrequency(givenFrequency)) {}

// Takes the texts exactly as given; fromJSON uses it so stored identities are not normalised a
// second time.
SemanticQSOIdentity::SemanticQSOIdentity(Raw, std::string rawCall, std::string rawTimestamp,
                                         std::string rawBand, std::string rawMode, std::string rawFrequency)
    : call(std::move(rawCall)), timestamp(std::move(rawTimestamp)), band(std::move(rawBand)),
      mode(std::move(rawMode)), frequency(std::move(rawFrequency)) {}

SemanticQSOIdentity SemanticQSOIdentity::fromJSON(const nlohmann::json& json) {
    json::ObjectReader reader(json);
    return SemanticQSOIdentity(Raw{}, reader.string("call"), reader.string("timestamp"),
                               reader.string("band"), reader.string("mode"), reader.string("frequency"));
}

nlohmann::json SemanticQSOIdentity::toJSON() const {
    return nlohmann::json{
        {"call", call}, {"timestamp", timestamp}, {"band", band}, {"mode", mode}, {"frequency", frequency}};
}

std::string SemanticQSOIdentity::canonicalString() const {
    std::string canonical;
    // The reserve counts the three 0x1F separators between the four fields.
    canonical.reserve(call.size() + timestamp.size() + band.size() + mode.size() + 3);
    canonical.append(call).push_back(unitSeparator);
    canonical.append(timestamp).push_back(unitSeparator);
    canonical.append(band).push_back(unitSeparator);
    canonical.append(mode);
    return canonical;
}

std::string SemanticQSOIdentity::sha256() const {
    return sha256Hex(canonicalString());
}

namespace {

// Appends the ASCII text less its leading and trailing white space (as
// text::trimmed has it for ASCII), mapped byte by byte; false, with nothing
// appended, when the text is not ASCII or does not fit.
template <typename Map> bool appendTrimmedASCII(std::string_view text, char*& out, const char* end, Map map) {
    // OR-ing every byte sets bit 7 exactly when some byte is not ASCII, so one test rejects the
    // whole text.
    unsigned char bits = 0;
    for (const char c : text) {
        bits |= static_cast<unsigned char>(c);
    }
    if (bits >= 0x80) {
        return false;
    }
    const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t begin = 0;
    std::size_t stop = text.size();
    while (begin < stop && isBlank(text[begin])) {
        ++begin;
    }
    while (stop > begin && isBlank(text[stop - 1])) {
        --stop;
    }
    // The room check comes before any byte is written, so a failing call leaves `out` where it
    // was.
    if (static_cast<std::size_t>(end - out) < stop - begin) {
        return false;
    }
    for (std::size_t i = begin; i < stop; ++i) {
        *out++ = map(text[i]);
    }
    return true;
}

// A timestamp part that normalizeTimestamp leaves as it is.
bool appendPlainTimestamp(std::string_view text, char*& out, const char* end) {
    // Date and time pass only when ASCII without white space; joined, they form text that
    // normalizeTimestamp returns unchanged, so copying them back to back matches the slow path.
    if (static_cast<std::size_t>(end - out) < text.size() || !text::isASCII(text) || hasASCIIWhiteSpace(text)) {
        return false;
    }
    out = std::copy(text.begin(), text.end(), out);
    return true;
}

// ASCII-only versions of the call and mode uppercasing and of the band's lowercasing with commas
// turned to points; they agree with the constructor because non-ASCII texts never reach them.
char upperASCII(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char bandASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : (c == ',' ? '.' : c);
}

} // namespace

namespace {

// The canonical string of SemanticQSOIdentity(call, date followed by time,
// band, mode, any frequency), handed to `digest`. Fingerprints are taken for
// every record of a logbook, nearly always of short ASCII texts: those are
// normalised straight into the canonical string on the stack.
template <typename Digest>
auto canonicalDigest(std::string_view call, std::string_view date, std::string_view time, std::string_view band,
                     std::string_view mode, const Digest& digest) {
    // Any field that is not ASCII, or that does not fit in these 256 bytes, sends the whole
    // identity down the fallback below.
    char canonical[256];
    char* out = canonical;
    const char* const end = canonical + sizeof canonical;
    const auto separator = [&out, end] {
        if (out == end) {
            return false;
        }
        *out++ = unitSeparator;
        return true;
    };
    if (appendTrimmedASCII(call, out, end, upperASCII) && separator() && appendPlainTimestamp(date, out, end) &&
        appendPlainTimestamp(time, out, end) && separator() && appendTrimmedASCII(band, out, end, bandASCII) &&
        separator() && appendTrimmedASCII(mode, out, end, upperASCII)) {
        return digest(std::string_view(canonical, static_cast<std::size_t>(out - canonical)));
    }
    // The fallback joins date and time as the fast path does and passes no frequency, which the
    // canonical string leaves out anyway.
    std::string timestamp;
    timestamp.reserve(date.size() + time.size());
    timestamp.append(date).append(time);
    return digest(SemanticQSOIdentity(call, timestamp, band, mode, std::string_view()).canonicalString());
}

} // namespace

std::string SemanticQSOIdentity::fingerprint(std::string_view call, std::string_view date, std::string_view time,
                                             std::string_view band, std::string_view mode) {
    return canonicalDigest(call, date, time, band, mode, [](std::string_view text) { return sha256Hex(text); });
}

std::array<unsigned char, 32> SemanticQSOIdentity::fingerprintDigest(std::string_view call, std::string_view date,
                                                                     std::string_view time, std::string_view band,
                                                                     std::string_view mode) {
    return canonicalDigest(call, date, time, band, mode, [](std::string_view text) { return tolvan::sha256(text); });
}

bool SemanticQSOIdentity::operator==(const SemanticQSOIdentity& other) const {
    // Frequency is never compared, so identities that differ only in frequency are equal.
    if (call == other.call && timestamp == other.timestamp && band == other.band && mode == other.mode) {
        return true;
    }
    // Fields holding the separator themselves can still join to the same text.
    return canonicalString() == other.canonicalString();
}

} // namespace tolvan

// Hashes the canonical string that equality falls back to, so equal identities hash alike.
std::size_t std::hash<tolvan::SemanticQSOIdentity>::operator()(
    const tolvan::SemanticQSOIdentity& identity) const noexcept {
    return std::hash<std::string>{}(identity.canonicalString());
}
