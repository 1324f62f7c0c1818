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

std::vector<std::string> asVector(const SortedStringSet& set) { return {set.begin(), set.end()}; }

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
                // Long texts too, which live on the heap and move by pointer.
                const int value = low + static_cast<int>(random() % (1 + range / 3));
                batch.push_back((value % 2 ? "a long text that does not fit in place " : "") +
                                std::to_string(value));
            }
            reference.insert(batch.begin(), batch.end());
            switch (random() % 4) {
            case 0:
                set.insert(batch.begin(), batch.end());
                break;
            case 1:
                set.insert(std::move(batch));
                break;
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
            const std::string gone = std::to_string(random() % range);
            EXPECT_EQ(set.erase(gone), reference.erase(gone));
            EXPECT_EQ(set.contains("a long text that does not fit in place 1"),
                      reference.contains("a long text that does not fit in place 1"));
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

} // namespace
} // namespace tolvan
