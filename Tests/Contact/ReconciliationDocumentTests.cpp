// The reconciliation document written directly is the compact text of its
// JSON tree, byte for byte, and reads back as the same state.

#include <gtest/gtest.h>

#include <limits>

#include "Contact/QSOReconciliation.hpp"
#include "Platform/Json.hpp"
#include "Support/ReconciliationSamples.hpp"

namespace tolvan {
namespace {

using testsupport::sampleSnapshot;

TEST(ReconciliationDocument, IsTheCompactTextOfItsJSON) {
    ReconciliationState empty;
    empty.stationID = 3;
    EXPECT_EQ(empty.documentText(), json::writeCompact(empty.toJSON()));

    // Ids whose decimal texts sort otherwise than the numbers; texts that
    // need escaping, non-ASCII letters and a byte that is not UTF-8.
    const ReconciliationState state = testsupport::sampleState(
        {{9, "Ann"}, {10, "J\xC3\xBCrgen"}, {-2, "say \"hi\"\\"}, {100, "a/b\tc\n"}, {7, "bad \xFF byte"}}, 7);
    const std::string text = state.documentText();
    EXPECT_EQ(text, json::writeCompact(state.toJSON()));

    // Ids of every length, the longest texts included, in the order of
    // their texts.
    ReconciliationState extremes;
    extremes.stationID = 4;
    for (const std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                  std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{-10},
                                  std::int64_t{1234567890123456789}, std::int64_t{12345678}, std::int64_t{123456789}})
        extremes.links.emplace(id, ReconciliationLink(id, 1, sampleSnapshot("K1", "Ann"), sampleSnapshot("K1", "Ann")));
    EXPECT_EQ(extremes.documentText(), json::writeCompact(extremes.toJSON()));

    // Many links go out in pieces that join to the same text.
    ReconciliationState large;
    large.stationID = 1;
    for (std::int64_t id = 1; id <= 2000; ++id)
        large.links.emplace(id, ReconciliationLink(id, id, sampleSnapshot("K" + std::to_string(id), "Ann"),
                                                   sampleSnapshot("K" + std::to_string(id), "Ann")));
    std::vector<std::string> pieces;
    large.writeDocument([&pieces](std::string_view piece) { pieces.emplace_back(piece); });
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& piece : pieces)
        joined += piece;
    EXPECT_EQ(joined, json::writeCompact(large.toJSON()));
    ReconciliationState valid = state;
    valid.links.erase(7);
    EXPECT_EQ(ReconciliationState::fromJSON(json::parse(valid.documentText())), valid);
}

TEST(ReconciliationDocument, PendingChangesAndTheJournalGenerationRoundTripAndStayOutWhenUnused) {
    ReconciliationState state;
    state.stationID = 5;
    state.links.emplace(9, ReconciliationLink(9, 27, sampleSnapshot("K9", "Ann"), sampleSnapshot("K9", "Ann")));
    EXPECT_EQ(state.documentText().find("pendingChanges"), std::string::npos);
    EXPECT_EQ(state.documentText().find("journalGeneration"), std::string::npos);

    state.journalGeneration = 3;
    PendingReconciliationChange replacement;
    replacement.side = PendingReconciliationChange::Side::rumlog;
    replacement.link = ReconciliationLink(9, std::nullopt, sampleSnapshot("K9", "Annie"), sampleSnapshot("K9", "Annie"));
    state.pendingChanges.emplace(9, replacement);
    PendingReconciliationChange patch;
    patch.link = ReconciliationLink(12, 4, sampleSnapshot("K12", "J\xC3\xBCrgen"), sampleSnapshot("K12", "J\xC3\xBCrgen"));
    state.pendingChanges.emplace(12, patch);
    const std::string text = state.documentText();
    EXPECT_EQ(text, json::writeCompact(state.toJSON()));
    EXPECT_EQ(ReconciliationState::fromJSON(json::parse(text)), state);

    // A reader that knows only the older members finds them all in place.
    const json::Json older = json::parse(text);
    EXPECT_EQ(older.at("links").size(), 1u);
    EXPECT_EQ(older.at("stationID"), 5);

    json::Json badSide = state.toJSON();
    badSide["pendingChanges"]["9"]["side"] = "both";
    EXPECT_THROW(ReconciliationState::fromJSON(badSide), json::DecodingError);
}

} // namespace
} // namespace tolvan
