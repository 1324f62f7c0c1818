/*
 * Checks that SemanticQSOIdentity::fromMessage yields an identity only when call, timestamp, band
 * and mode are all present. The values are normalised: call trimmed and upper-cased, a double
 * space in the timestamp reduced to one, band lower-cased, mode upper-cased. Field names match
 * regardless of case.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Contact/SemanticQSOIdentity.hpp"
#include "Rumlog/RumlogPeerMessage.hpp"

namespace tolvan {
namespace {

using Fields = RumlogPeerMessage::Fields;

TEST(SemanticQSOIdentityFromMessage, NeedsFourFieldsAndPrefersTransmitFrequency) {
    const Fields complete = {
        {"Call", " n0call "}, {"Timestamp", "2024-01-05  12:34:00"}, {"Band", "20M"}, {"Mode", "ft8"}};
    const auto base = SemanticQSOIdentity::fromMessage(RumlogPeerMessage("ContactInfo", complete));
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(*base, SemanticQSOIdentity("N0CALL", "2024-01-05 12:34:00", "20m", "FT8", ""));
    EXPECT_EQ(base->call, "N0CALL");
    EXPECT_EQ(base->timestamp, "2024-01-05 12:34:00");
    EXPECT_EQ(base->frequency, "");

    // Removing any single one of the four required fields must give nullopt.
    for (const char* missing : {"Call", "Timestamp", "Band", "Mode"}) {
        SCOPED_TRACE(missing);
        auto fields = complete;
        fields.erase(missing);
        EXPECT_EQ(SemanticQSOIdentity::fromMessage(RumlogPeerMessage("ContactInfo", fields)), std::nullopt);
    }

    struct Case {
        Fields extra;
        const char* frequency;
    };
    // rxfreq alone turns 14,0740 into 14.074, with the comma made a point and the trailing zero
    // dropped. txfreq wins over rxfreq when both are present. A present but empty TXFREQ still
    // wins and yields an empty frequency.
    const std::vector<Case> frequencies = {
        {{{"rxfreq", "14,0740"}}, "14.074"},
        {{{"txfreq", "14075.5"}, {"rxfreq", "14074"}}, "14075.5"},
        {{{"TXFREQ", ""}, {"rxfreq", "14074"}}, ""},
    };
    for (const auto& c : frequencies) {
        auto fields = complete;
        fields.insert(c.extra.begin(), c.extra.end());
        const auto identity = SemanticQSOIdentity::fromMessage(RumlogPeerMessage("ContactInfo", fields));
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->frequency, c.frequency);
    }
}

} // namespace
} // namespace tolvan
