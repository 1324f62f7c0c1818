/*
 * Unit tests for the RUMlog peer message and the capture record. They check how a root element and
 * a raw value map to a RumlogMessageKind, and that a message lower-cases its root element and
 * field names while lookups ignore case. They also check that a message's JSON round-trips while
 * decoding rejects missing or mistyped members. For the capture record, they check that only the
 * optional members it holds are written and that the values read are range-checked.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "Rumlog/RumlogCaptureRecord.hpp"
#include "Rumlog/RumlogPeerMessage.hpp"

namespace tolvan {
namespace {

using Fields = RumlogPeerMessage::Fields;
using json::Json;

TEST(RumlogMessageKind, FromRootElementAndRawValues) {
    // Root element matching ignores case but not spelling: "contactinfo" and "CONTACTDELETE"
    // match, while "app_info", an unrelated root and the empty string map to unknown.
    const std::vector<std::pair<const char*, RumlogMessageKind>> roots = {
        {"AppInfo", RumlogMessageKind::appInfo},
        {"contactinfo", RumlogMessageKind::contactInfo},
        {"ContactReplace", RumlogMessageKind::contactReplace},
        {"CONTACTDELETE", RumlogMessageKind::contactDelete},
        {"QsoLogged", RumlogMessageKind::unknown},
        {"app_info", RumlogMessageKind::unknown},
        {"", RumlogMessageKind::unknown},
    };
    for (const auto& [root, kind] : roots) {
        SCOPED_TRACE(root);
        EXPECT_EQ(rumlogMessageKindForRootElement(root), kind);
    }

    // Each kind, unknown included, has a snake_case raw value that converts both ways.
    const std::vector<std::pair<RumlogMessageKind, const char*>> raw = {
        {RumlogMessageKind::appInfo, "app_info"},
        {RumlogMessageKind::contactInfo, "contact_info"},
        {RumlogMessageKind::contactReplace, "contact_replace"},
        {RumlogMessageKind::contactDelete, "contact_delete"},
        {RumlogMessageKind::unknown, "unknown"},
    };
    for (const auto& [kind, text] : raw) {
        EXPECT_EQ(rawValue(kind), text);
        EXPECT_EQ(rumlogMessageKindFromRawValue(text), kind);
    }
    // Raw values match exactly, unlike root elements: a different case or a missing underscore
    // yields no kind at all rather than unknown.
    EXPECT_EQ(rumlogMessageKindFromRawValue("App_Info"), std::nullopt);
    EXPECT_EQ(rumlogMessageKindFromRawValue("appinfo"), std::nullopt);
}

TEST(RumlogPeerMessage, InitialiserLowerCasesAndLookupsIgnoreCase) {
    // The constructor gets mixed-case root and field names; the expected fields below are the
    // lower-cased names with their values unchanged.
    const RumlogPeerMessage message("ContactReplace", {{"ID", "17"},
                                                       {"Call", "N0CALL"},
                                                       {"TimeStamp", "2024-01-05 12:34:00"},
                                                       {"OLDCALL", "N0CALM"},
                                                       {"oldTimestamp", "2024-01-05 12:33:00"}});
    EXPECT_EQ(message.rootElement, "contactreplace");
    EXPECT_EQ(message.kind, RumlogMessageKind::contactReplace);
    EXPECT_EQ(message.fields, (Fields{{"id", "17"},
                                      {"call", "N0CALL"},
                                      {"timestamp", "2024-01-05 12:34:00"},
                                      {"oldcall", "N0CALM"},
                                      {"oldtimestamp", "2024-01-05 12:33:00"}}));
    // The named accessors read the id, call, timestamp, oldcall and oldtimestamp fields.
    EXPECT_EQ(message.contactID(), "17");
    EXPECT_EQ(message.callsign(), "N0CALL");
    EXPECT_EQ(message.timestamp(), "2024-01-05 12:34:00");
    EXPECT_EQ(message.oldCallsign(), "N0CALM");
    EXPECT_EQ(message.oldTimestamp(), "2024-01-05 12:33:00");
    // Subscripting lower-cases the requested name too, so "CALL" finds call; an absent field
    // yields nullopt rather than an empty string.
    EXPECT_EQ(message["CALL"], "N0CALL");
    EXPECT_EQ(message["band"], std::nullopt);

    // Names equal after lower-casing keep one of the values.
    const RumlogPeerMessage clash("a", {{"CALL", "ONE"}, {"call", "TWO"}});
    // The test does not fix which value survives the clash, so it accepts either one.
    ASSERT_EQ(clash.fields.size(), 1U);
    EXPECT_TRUE(clash["call"] == "ONE" || clash["call"] == "TWO");

    // A present empty value is present.
    EXPECT_EQ(RumlogPeerMessage("a", {{"id", ""}}).contactID(), "");
}

TEST(RumlogPeerMessage, JSONRoundTripAndStrictReading) {
    const RumlogPeerMessage message("ContactInfo", {{"call", "N0CALL"}, {"note", "a \"quoted\" / text"}});
    const Json encoded = message.toJSON();
    // kind is written as its raw value and rootElement in lower case; the round trip goes through
    // compact text, so quotes and slashes in values must survive escaping.
    EXPECT_EQ(encoded, json::parse(R"({"kind":"contact_info","rootElement":"contactinfo",)"
                                   R"("fields":{"call":"N0CALL","note":"a \"quoted\" / text"}})"));
    EXPECT_EQ(RumlogPeerMessage::fromJSON(json::parse(json::writeCompact(encoded))), message);

    // Decoding takes the values as they stand, even when they disagree.
    const auto raw = RumlogPeerMessage::fromJSON(
        json::parse(R"({"kind":"app_info","rootElement":"ContactInfo","fields":{"CALL":"x"}})"));
    // The kind is not derived again from rootElement, and field names keep their case, so a
    // decoded message can differ from one built with the constructor.
    EXPECT_EQ(raw.kind, RumlogMessageKind::appInfo);
    EXPECT_EQ(raw.rootElement, "ContactInfo");
    EXPECT_EQ(raw.fields, (Fields{{"CALL", "x"}}));

    // Each entry breaks one rule: an unrecognised kind; a missing kind, rootElement or fields; a
    // non-string field value; fields given as an array; and a top-level array.
    const std::vector<const char*> bad = {
        R"({"kind":"appinfo","rootElement":"a","fields":{}})",
        R"({"rootElement":"a","fields":{}})",
        R"({"kind":"unknown","fields":{}})",
        R"({"kind":"unknown","rootElement":"a"})",
        R"({"kind":"unknown","rootElement":"a","fields":{"id":7}})",
        R"({"kind":"unknown","rootElement":"a","fields":[]})",
        R"(["unknown"])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(RumlogPeerMessage::fromJSON(json::parse(text)), json::DecodingError);
    }
}

// Sets only the members the record requires; receivedAt is built from whole seconds, so its text
// form has no fraction.
RumlogCaptureRecord minimalRecord() {
    RumlogCaptureRecord record;
    record.sequence = 3;
    record.receivedAt = std::chrono::sys_days{std::chrono::year{2024} / 1 / 5} + std::chrono::hours{9} +
                        std::chrono::minutes{30} + std::chrono::seconds{15};
    record.sourceAddress = "127.0.0.1";
    record.sourcePort = 12060;
    record.byteCount = 87;
    return record;
}

TEST(RumlogCaptureRecord, WritesOnlyPresentMembers) {
    const Json minimal = minimalRecord().toJSON();
    // receivedAt is written as ISO 8601 UTC text with a Z suffix, and the absent message,
    // parseError and rawXML leave no keys at all.
    EXPECT_EQ(minimal, json::parse(R"({"sequence":3,"receivedAt":"2024-01-05T09:30:15Z",)"
                                   R"("sourceAddress":"127.0.0.1","sourcePort":12060,"byteCount":87})"));

    auto full = minimalRecord();
    full.message = RumlogPeerMessage("AppInfo", {{"StationName", "X"}});
    full.parseError = "Malformed RUMlog XML: x";
    full.rawXML = "<AppInfo/>";
    const Json encoded = full.toJSON();
    EXPECT_EQ(encoded["message"], full.message->toJSON());
    EXPECT_EQ(encoded["parseError"], "Malformed RUMlog XML: x");
    EXPECT_EQ(encoded["rawXML"], "<AppInfo/>");

    // Both the bare record and the full one must decode back equal after a trip through compact
    // text.
    for (const auto& record : {minimalRecord(), full}) {
        EXPECT_EQ(RumlogCaptureRecord::fromJSON(json::parse(json::writeCompact(record.toJSON()))), record);
    }
}

TEST(RumlogCaptureRecord, ReadingChecksRequiredMembersAndRanges) {
    const Json good = minimalRecord().toJSON();

    auto withMaxSequence = good;
    // sequence accepts the full unsigned 64-bit range, so the largest value survives writing and
    // parsing.
    withMaxSequence["sequence"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(RumlogCaptureRecord::fromJSON(json::parse(json::writeCompact(withMaxSequence))).sequence,
              std::numeric_limits<std::uint64_t>::max());
    auto withNulls = good;
    // A null optional member reads as absent, giving a record equal to the minimal one.
    withNulls["message"] = nullptr;
    withNulls["rawXML"] = nullptr;
    EXPECT_EQ(RumlogCaptureRecord::fromJSON(withNulls), minimalRecord());

    // A null Json in this table means the key is removed; every other entry puts in a value out of
    // range or of the wrong type, such as a port of 65536, a date without a time or a fractional
    // byte count.
    const std::vector<std::pair<const char*, Json>> changes = {
        {"sequence", Json()},        {"receivedAt", Json()},
        {"sourceAddress", Json()},   {"sourcePort", Json()},
        {"byteCount", Json()},       {"sequence", -1},
        {"sequence", "3"},           {"sourcePort", 65536},
        {"sourcePort", -1},          {"receivedAt", "2024-01-05"},
        {"receivedAt", 726000000.0}, {"byteCount", 1.5},
        {"parseError", 7},           {"message", Json::object()},
        {"rawXML", Json::array()},
    };
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        auto changed = good;
        // Required keys are tested by removal, because a null optional member is accepted above.
        if (value.is_null()) {
            changed.erase(key);
        } else {
            changed[key] = value;
        }
        EXPECT_THROW(RumlogCaptureRecord::fromJSON(changed), json::DecodingError);
    }
}

} // namespace
} // namespace tolvan
