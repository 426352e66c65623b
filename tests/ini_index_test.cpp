#include "common/ini_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trelk {
namespace {

// What a reader keeps beside its index: the items' hashes, by number.
struct Items {
    IniIndex index;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> added;  // hash, item
    int rebuilds = 0;

    void add(std::uint64_t hash, std::uint32_t item) {
        index.add(hash, item, [this](auto put) {
            ++rebuilds;
            for (const auto& [h, i] : added) put(h, i);
        });
        added.emplace_back(hash, item);
    }
    // The items find asks about for hash, in the order asked, when none matches.
    std::vector<std::uint32_t> asked(std::uint64_t hash) const {
        std::vector<std::uint32_t> out;
        EXPECT_FALSE(index.find(hash, [&](std::uint32_t item) {
            out.push_back(item);
            return false;
        }));
        return out;
    }
    bool finds(std::uint64_t hash, std::uint32_t item) const {
        std::uint32_t seen = 0;
        return index.find(hash, [&](std::uint32_t i) {
            seen = i;
            return i == item;
        }) && seen == item;
    }
};

TEST(IniIndex, FindsEveryItemThroughEachGrowth) {
    Items items;
    EXPECT_FALSE(items.finds(ini_index_hash("k", 0), 0)) << "an empty index finds nothing";
    const std::uint32_t n = 40000;
    for (std::uint32_t i = 0; i < n; ++i) {
        items.add(ini_index_hash("key_" + std::to_string(i), 7), i);
        // Never more than three quarters full: a probe ends at an empty slot.
        ASSERT_LE(items.index.size() * 4, items.index.slot_count() * 3) << i;
    }
    EXPECT_EQ(items.index.size(), n);
    EXPECT_EQ(items.index.slot_count(), 65536u);
    EXPECT_EQ(items.rebuilds, 13) << "16 slots, then doubled each time it would pass 3/4";
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_TRUE(items.finds(ini_index_hash("key_" + std::to_string(i), 7), i)) << i;
    EXPECT_FALSE(items.finds(ini_index_hash("key_" + std::to_string(n), 7), n));
    EXPECT_FALSE(items.finds(ini_index_hash("key_1", 8), 1)) << "another seed, another hash";
}

TEST(IniIndex, ItemNumbersUpToTheLimitComeBackWhole) {
    Items items;
    const std::uint32_t numbers[] = {0, 1, std::uint32_t{1} << 24, (std::uint32_t{1} << 24) | 5,
                                     IniIndex::kItemLimit - 1};
    const std::uint64_t top_tag = std::uint64_t{0x7F} << 57;  // all seven tag bits set
    for (std::uint32_t item : numbers) items.add(top_tag | item, item);
    for (std::uint32_t item : numbers) EXPECT_TRUE(items.finds(top_tag | item, item)) << item;
}

TEST(IniIndex, AProbeAsksOnlyItemsWhoseTagAgrees) {
    Items items;
    // Five items in one chain (the same low bits); two tags among them.
    const std::uint64_t tag_a = std::uint64_t{3} << 57, tag_b = std::uint64_t{100} << 57;
    items.add(tag_a | 5, 10);
    items.add(tag_b | 5, 11);
    items.add(tag_a | 5, 12);
    items.add(tag_b | 5, 13);
    items.add(tag_a | 6, 14);  // placed after the chain it runs into
    EXPECT_EQ(items.asked(tag_a | 5), (std::vector<std::uint32_t>{10, 12, 14}))
        << "the chain in the order added, then the item placed behind it";
    EXPECT_EQ(items.asked(tag_b | 5), (std::vector<std::uint32_t>{11, 13}));
    EXPECT_EQ(items.asked((std::uint64_t{9} << 57) | 5), std::vector<std::uint32_t>{});
    EXPECT_EQ(items.asked(tag_a | 10), std::vector<std::uint32_t>{}) << "an empty slot ends the probe";
    EXPECT_TRUE(items.finds(tag_b | 5, 13));
}

TEST(IniIndex, AGrownTableHoldsWhatTheReaderPutsBack) {
    // The old table is gone when it grows: an item that the reader leaves out
    // of its walk is not found afterwards, though it was found before.
    Items items;
    for (std::uint32_t i = 0; i < 12; ++i) items.add(i, i);
    EXPECT_EQ(items.rebuilds, 1) << "the first item makes the table";
    EXPECT_TRUE(items.finds(3, 3));
    items.added.erase(items.added.begin() + 3);
    items.add(12, 12);
    EXPECT_EQ(items.rebuilds, 2);
    EXPECT_EQ(items.index.slot_count(), 32u);
    EXPECT_FALSE(items.finds(3, 3));
    for (std::uint32_t i : {0u, 4u, 11u, 12u}) EXPECT_TRUE(items.finds(i, i)) << i;
}

}  // namespace
}  // namespace trelk
