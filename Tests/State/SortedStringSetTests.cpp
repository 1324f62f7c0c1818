#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "State/SortedStringSet.hpp"

namespace tolvan {
namespace {

std::vector<std::string> asVector(const std::set<std::string>& reference) {
    return {reference.begin(), reference.end()};
}

std::vector<std::string> asVector(const SortedStringSet& set) {
    std::vector<std::string> texts;
    for (const std::string_view text : set)
        texts.emplace_back(text);
    return texts;
}

// Texts of every kind the set holds apart: 64 lower-case hex digits (held as
// digests), 64 bytes of other kinds and shorter ones, all sorting among each
// other; bytes above 0x7f sort after ASCII as in std::string.
std::string textOf(int value) {
    std::string text = (value % 5 ? "" : "\xc3") + std::to_string(value);
    if (value % 2)
        text.resize(SortedStringSet::inlineLength, "azAf"[value / 2 % 4]);
    return text;
}

// Batches of every shape (before, after, between and among the texts already
// held, with repeats inside a batch and of held texts) against std::set.
TEST(SortedStringSet, BatchesSingleAdditionsAndRemovalsMatchAnOrderedSet) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        SortedStringSet set;
        std::set<std::string> reference;
        const int range = 1 + static_cast<int>(random() % 60);
        for (int step = 0; step < 12; ++step) {
            std::vector<std::string> batch;
            const int count = static_cast<int>(random() % 20);
            const int low = static_cast<int>(random() % range);
            for (int i = 0; i < count; ++i) {
                const int value = low + static_cast<int>(random() % (1 + range / 3));
                batch.push_back(textOf(value));
            }
            reference.insert(batch.begin(), batch.end());
            switch (random() % 4) {
            case 0:
                set.insert(batch.begin(), batch.end());
                break;
            case 1: {
                const SortedStringSet other(batch);
                set.insert(other.begin(), other.end());
                break;
            }
            case 2:
                for (auto& text : batch) {
                    const bool wasNew = !set.contains(text);
                    EXPECT_EQ(set.insert(text), wasNew);
                }
                break;
            default:
                for (auto& text : batch)
                    set.append(text);
                break;
            }
            ASSERT_EQ(asVector(set), asVector(reference)) << "round " << round << " step " << step;
            const std::string gone = textOf(static_cast<int>(random() % range));
            EXPECT_EQ(set.contains(gone), reference.contains(gone));
            EXPECT_EQ(set.erase(gone), reference.erase(gone));
            EXPECT_FALSE(set.contains(gone));
        }
    }
}

TEST(SortedStringSet, SingleInsertTellsWhetherTheTextWasNew) {
    SortedStringSet set{"b", "a", "b"};
    EXPECT_EQ(asVector(set), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(set.insert("c"));
    EXPECT_FALSE(set.insert("a"));
    EXPECT_EQ(set, (SortedStringSet{"c", "b", "a"}));
    EXPECT_FALSE(set.contains(""));
}

// A digest is spelled out again in the iterator: copies of an iterator keep
// their own text, and only lower-case hex of the full length is a digest.
TEST(SortedStringSet, DigestTextsReadBackExactlyThroughIteratorCopies) {
    const std::string lower = "00ff" + std::string(60, 'e');
    const std::string upper = "00FF" + std::string(60, 'E');
    const std::string shorter = lower.substr(1);
    const SortedStringSet set{upper, lower, shorter, "0"};
    auto first = set.begin();
    const auto kept = first++;
    EXPECT_EQ(*kept, "0");
    EXPECT_EQ(*first, upper);
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
              (std::vector<std::string>{"0", upper, lower, shorter}));
    EXPECT_TRUE(set.contains(lower));
    EXPECT_FALSE(set.contains("00Ff" + std::string(60, 'e')));
}

} // namespace
} // namespace tolvan
