// The simdjson reader of the sync document must read every document the way
// the tree does: the same state or the same error where it reads one, and no
// reading at all where it leaves the text to the tree.

#include <gtest/gtest.h>

#include <variant>

#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "State/SyncStateDocumentReader.hpp"

namespace tolvan {
namespace {

// The state, the error text, or absent (left to the tree).
using Outcome = std::variant<std::monostate, ContinuousSyncState, std::string>;

// Folds a decoder's result into the three-way Outcome: an engaged optional becomes the state, an
// empty one becomes monostate, and a json::DecodingError becomes its message. Any other exception
// escapes and fails the test. Comparing two Outcomes with == therefore checks both which kind each
// is and, for errors, the exact text.
template <typename Decode> Outcome outcomeOf(Decode decode) {
    try {
        if (auto state = decode())
            return std::move(*state);
        return std::monostate{};
    } catch (const json::DecodingError& error) {
        return std::string(error.what());
    }
}

// The reference reading parses the whole text into a tree and decodes that. Wrapping the state in
// an always-engaged optional means this never yields monostate, so it always gives a state or an
// error text to compare against.
Outcome tree(const std::string& text) {
    return outcomeOf([&] { return std::optional(ContinuousSyncState::fromJSON(json::parse(text))); });
}

TEST(SyncStateDocumentReader, ReadsAnyLayoutAsTheTreeDoesAndLeavesWhatItCannotTell) {
    const std::string fingerprint = sha256Hex("contact");
    const std::string known = R"("knownFingerprints": [")" + fingerprint + R"("])";
    struct Case {
        const char* name;
        std::string text;
        // When false, the reader must return an empty optional and leave the text to the tree; the
        // tree's own result is then not checked here.
        bool reads; // the reader decides itself, state or error
    };
    // Cases the reader must decide come first: valid layouts, repeated keys, escapes and skipped
    // members, then missing, mistyped, out-of-range or badly dated members, which must fail with
    // the tree's text. After them come the cases it must leave alone: null sets, wrong kinds
    // inside a set or in place of a number, broken syntax anywhere (including inside ignored
    // members), invalid UTF-8, trailing text, truncation, a byte-order mark, a non-object and
    // empty text.
    const std::vector<Case> cases{
        {"every member", "{" + known + R"(, "bootstrapRumlogRowID": 41, "lastWavelogID": 12,)"
                             R"( "lastRumlogScanAt": "2024-01-05T09:30:15Z", "lastRumlogRowID": 7,)"
                             R"( "lastSuccessAt": "2024-01-05T09:30:15Z", "lastReconciliationAt": null,)"
                             R"( "pendingInboundFingerprints": ["b", "a"], "stationID": 4})",
         true},
        {"members in any order", R"({"stationID": 4, )" + known + "}", true},
        {"repeated set: later wins", "{" + known + R"(, "knownFingerprints": ["later"], "stationID": 4})", true},
        {"repeated number: later wins", "{" + known + R"(, "stationID": 4, "stationID": 6})", true},
        {"escapes", R"({"stationID": 4, "knownFingerprints": ["a\/b", "\u00e9", "\ud83e\udd8a"]})", true},
        {"escaped key", R"({"st\u0061tionID": 4, )" + known + "}", true},
        {"whole number with a fraction", "{" + known + R"(, "stationID": 4.0})", true},
        {"ignored members of every kind",
         "{" + known + R"(, "stationID": 4, "future": {"x": [1, true, null, "y"]}, "big": 1e400,)"
                       R"( "long": 123456789012345678901234567890})",
         true},
        {"required member missing", "{" + known + "}", true},
        {"required set missing", R"({"stationID": 4})", true},
        {"mistyped member", "{" + known + R"(, "stationID": "4"})", true},
        {"number beyond 64 bits", "{" + known + R"(, "stationID": 123456789012345678901234567890})", true},
        {"bad date", "{" + known + R"(, "stationID": 4, "lastSuccessAt": "2024-01-05 09:30:15"})", true},
        {"set of null", R"({"knownFingerprints": null, "stationID": 4})", false},
        {"pending null", "{" + known + R"(, "pendingInboundFingerprints": null, "stationID": 4})", false},
        {"set with a number", R"({"knownFingerprints": [1], "stationID": 4})", false},
        {"array for a number", "{" + known + R"(, "stationID": 4, "lastRumlogRowID": []})", false},
        {"broken ignored member", "{" + known + R"(, "stationID": 4, "future": [1,]})", false},
        {"broken ignored literal", "{" + known + R"(, "stationID": 4, "future": nul})", false},
        {"bad escape in a set", R"({"knownFingerprints": ["\q"], "stationID": 4})", false},
        {"invalid UTF-8", "{\"knownFingerprints\": [\"caf\xc3\"], \"stationID\": 4}", false},
        {"broken number", "{" + known + R"(, "stationID": 4x})", false},
        {"trailing text", "{" + known + R"(, "stationID": 4} {})", false},
        {"truncated", "{" + known + R"(, "stationID": 4)", false},
        {"byte-order mark", "\xEF\xBB\xBF{" + known + R"(, "stationID": 4})", false},
        {"not an object", "[]", false},
        {"empty", "", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const Outcome fast = outcomeOf([&] { return SyncStateDocumentReader::read(item.text); });
        // The reader decides exactly when the case says so: a state or error when reads is true,
        // and absent when it is false.
        EXPECT_EQ(!std::holds_alternative<std::monostate>(fast), item.reads);
        if (item.reads) {
            // For decided cases the whole outcome must match, so an error must carry the same text
            // as the tree's error, not merely be an error.
            EXPECT_EQ(fast, tree(item.text));
        }
    }
}

// The writer's own output must read back equal when every member is set. That includes
// fingerprints needing quote escapes and a pending set that is empty rather than absent, so the
// empty array is read as an engaged, empty set.
TEST(SyncStateDocumentReader, ReadsTheWritersDocumentWithEveryMember) {
    ContinuousSyncState state = ContinuousSyncState::fresh(7);
    state.lastWavelogID = 99;
    state.lastRumlogRowID = 12;
    state.bootstrapRumlogRowID = 41;
    state.knownFingerprints = SortedStringSet{sha256Hex("a"), sha256Hex("b"), "other", "say \"hi\""};
    state.pendingInboundFingerprints = SortedStringSet{};
    EXPECT_EQ(SyncStateDocumentReader::read(state.documentText()), state);
}

} // namespace
} // namespace tolvan
