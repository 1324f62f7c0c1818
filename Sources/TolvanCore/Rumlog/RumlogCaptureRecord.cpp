/*
 * Converts a RumlogCaptureRecord to and from JSON. fromJSON reads each member through an
 * ObjectReader, which names the failing member's path. The two unsigned members go through
 * readUnsigned, which accepts every JSON form of a whole number and then checks the range. The
 * three optional members are read only when present. toJSON writes the same keys and leaves out
 * absent optionals, so fromJSON reads its output back with the same members.
 */
#include "Rumlog/RumlogCaptureRecord.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "Platform/Decimal.hpp"
#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"

namespace tolvan {

namespace {

// A whole number within 0...maximum; sequence numbers may use all 64 bits.
std::uint64_t readUnsigned(const json::ObjectReader& reader, std::string_view key, std::uint64_t maximum) {
    const nlohmann::json& value = reader.require(key);
    std::optional<std::uint64_t> number;
    // An unsigned value of any size is taken as it is. Only the range check below can reject it.
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // A negative signed value leaves number empty, so the range check below rejects it with
        // the "0 to maximum" text.
        if (value.get<std::int64_t>() >= 0) {
            number = static_cast<std::uint64_t>(value.get<std::int64_t>());
        }
    } else if (const auto text = json::numberText(value)) {
        // Beyond the signed range the reader keeps the number's text.
        if (const auto plain = decimal::plainText(*text)) {
            std::uint64_t parsed = 0;
            // The parse must succeed and consume the whole text. For example,
            // "18446744073709551616" overflows 64 bits, so from_chars reports result_out_of_range
            // and the value is rejected.
            const auto [end, error] = std::from_chars(plain->data(), plain->data() + plain->size(), parsed);
            if (error == std::errc() && end == plain->data() + plain->size()) {
                number = parsed;
            }
        }
    } else {
        reader.fail(key, "Expected a JSON integer");
    }
    // For example, a sourcePort of 70000 exceeds 65535 and fails here with the message "Expected a
    // whole number from 0 to 65535".
    if (!number || *number > maximum) {
        reader.fail(key, "Expected a whole number from 0 to " + std::to_string(maximum));
    }
    return *number;
}

} // namespace

RumlogCaptureRecord RumlogCaptureRecord::fromJSON(const nlohmann::json& json) {
    const json::ObjectReader reader(json);
    RumlogCaptureRecord record;
    record.sequence = readUnsigned(reader, "sequence", std::numeric_limits<std::uint64_t>::max());
    record.receivedAt = isodate::fromJSON(reader.require("receivedAt"), reader.pathOf("receivedAt"));
    record.sourceAddress = reader.string("sourceAddress");
    // The narrowing cast is exact, because readUnsigned has already capped the value at the uint16
    // maximum.
    record.sourcePort = static_cast<std::uint16_t>(
        readUnsigned(reader, "sourcePort", std::numeric_limits<std::uint16_t>::max()));
    // byteCount has no range check here and may be negative.
    record.byteCount = reader.int64("byteCount");
    if (reader.has("message")) {
        record.message = RumlogPeerMessage::fromJSON(reader.require("message"));
    }
    record.parseError = reader.optionalString("parseError");
    record.rawXML = reader.optionalString("rawXML");
    return record;
}

nlohmann::json RumlogCaptureRecord::toJSON() const {
    nlohmann::json json{{"sequence", sequence},
                        {"receivedAt", isodate::format(receivedAt)},
                        {"sourceAddress", sourceAddress},
                        {"sourcePort", sourcePort},
                        {"byteCount", byteCount}};
    // Optional members are written only when present, matching fromJSON's checks for the same
    // keys.
    if (message) {
        json["message"] = message->toJSON();
    }
    if (parseError) {
        json["parseError"] = *parseError;
    }
    if (rawXML) {
        json["rawXML"] = *rawXML;
    }
    return json;
}

} // namespace tolvan
