#include "common/ini_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hash.hpp"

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

// The first reader's hash: FNV-1a from a fixed seed, then mixed. Anyone could
// compute it, and so choose keys that fill one stretch of the table.
std::uint64_t unseeded_hash(std::string_view bytes, std::uint64_t seed) {
    std::uint64_t h = fnv1a64(bytes, kFnv1a64Basis ^ seed);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

TEST(IniIndex, KeysChosenToCollideUnderAFixedHashSpreadOut) {
    // What the reader hashes a key of the first section with.
    const std::uint64_t first_section = 0x9E3779B97F4A7C15ull;
    // 4096 keys fill a table of 8192 slots; each chosen so that the fixed hash
    // puts it in the first 128, where linear probing would walk the whole run.
    const std::size_t n = 4096, slots = 8192, stretch = 128;
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; keys.size() < n; ++i) {
        std::string key = "k" + std::to_string(i);
        if ((unseeded_hash(key, first_section) & (slots - 1)) < stretch) keys.push_back(std::move(key));
    }
    std::vector<int> per_slot(slots);
    std::size_t in_stretch = 0;
    for (const auto& key : keys) {
        const std::size_t slot = ini_index_hash(key, first_section) & (slots - 1);
        ++per_slot[slot];
        in_stretch += slot < stretch;
    }
    // About n / 64 = 64 by chance; all n with the fixed hash.
    EXPECT_LT(in_stretch, 160u);
    EXPECT_LE(*std::max_element(per_slot.begin(), per_slot.end()), 8) << "a few keys a slot at most";

    // What linear probing walks to place them all, as the index does: about
    // 2.5 slots a key at this load, where the fixed hash takes n * n / 2.
    std::vector<bool> taken(slots);
    std::size_t probes = 0;
    for (const auto& key : keys) {
        std::size_t i = ini_index_hash(key, first_section) & (slots - 1);
        for (++probes; taken[i]; ++probes) i = (i + 1) & (slots - 1);
        taken[i] = true;
    }
    EXPECT_LT(probes, 8 * n);
}

TEST(IniIndex, TheHashIsKeyedPerProcess) {
    const std::uint64_t first_section = 0x9E3779B97F4A7C15ull;
    for (const char* key : {"", "k", "num_devices", "a key of more than eight bytes"})
        EXPECT_NE(ini_index_hash(key, first_section), unseeded_hash(key, first_section)) << key;
    EXPECT_NE(ini_index_hash("k", 0), ini_index_hash("k", 1)) << "the seed still tells sections apart";
    EXPECT_EQ(ini_index_hash("k", 5), ini_index_hash("k", 5)) << "the same all through the run";
}

TEST(IniIndex, AKeyWithoutTheSystemsRandomSourceStillDiffersEachTime) {
    static int asked;
    asked = 0;  // the test may run again in the same process
    auto failing = [](void*, std::size_t) {
        ++asked;
        return false;
    };
    auto given = [](void* out, std::size_t size) {
        std::memset(out, 0x5A, size);
        return true;
    };
    EXPECT_EQ(draw_ini_index_key(given), (IniIndexKey{0x5A5A5A5A5A5A5A5Aull, 0x5A5A5A5A5A5A5A5Aull}));
    const IniIndexKey first = draw_ini_index_key(failing);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const IniIndexKey second = draw_ini_index_key(failing);
    EXPECT_EQ(asked, 2);
    EXPECT_NE(first, second) << "the clocks moved";
    EXPECT_NE(first, (IniIndexKey{0, 0}));
}

// Each process draws its own key; tests/ini_index_key_test.sh runs this twice.
TEST(IniIndex, DISABLED_PrintsItsHash) {
    std::printf("hash %016llx\n", static_cast<unsigned long long>(ini_index_hash("k", 0)));
}

}  // namespace
}  // namespace trelk
