#pragma once

// The INI reader's look-up tables: open addressing with linear probing over
// the numbers that the reader gives its sections and entries. The table
// holds numbers only, four bytes a slot; what an item is, and whether it is
// the one sought, the reader says.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace trelk {

class IniIndex {
public:
    // A slot holds 0, or seven bits of the item's hash above its number + 1,
    // so that a probe seldom has to look at an item that is not the one sought.
    static constexpr unsigned kItemBits = 25;
    // Item numbers stay below this.
    static constexpr std::uint32_t kItemLimit = (std::uint32_t{1} << kItemBits) - 1;

    std::size_t size() const { return used_; }
    std::size_t slot_count() const { return slots_.size(); }

    // Asks matches(item) of each item in hash's chain whose tag agrees, until
    // one answers true; answers whether one did.
    template <class Matches>
    bool find(std::uint64_t hash, Matches matches) const {
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t tag = tag_of(hash);
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return false;
            if ((slot >> kItemBits) == tag && matches((slot & kItemLimit) - 1)) return true;
        }
    }

    // Adds item (below kItemLimit) under hash. When that would fill the table
    // past three quarters, it grows to twice its size first: the old table is
    // freed, then each_item(put) calls put(hash, item) once for every item
    // added before this one, so the reader's own records are all it keeps.
    template <class EachItem>
    void add(std::uint64_t hash, std::uint32_t item, EachItem each_item) {
        if ((used_ + 1) * 4 > slots_.size() * 3) {
            const std::size_t grown = slots_.empty() ? 16 : slots_.size() * 2;
            std::vector<std::uint32_t>().swap(slots_);
            slots_.assign(grown, 0);
            each_item([this](std::uint64_t h, std::uint32_t i) { place(h, i); });
        }
        place(hash, item);
        ++used_;
    }

private:
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 57); }

    void place(std::uint64_t hash, std::uint32_t item) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = tag_of(hash) << kItemBits | (item + 1);
    }

    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
};

// SipHash-1-3 of the bytes under a key drawn once per process from the
// system's random source, with seed folded into the key: no one who writes a
// file can choose keys that share a chain. Different in each run.
std::uint64_t ini_index_hash(std::string_view bytes, std::uint64_t seed);

// The key as the process draws it, from random_source (getrandom, else
// /dev/urandom; rand_s on Windows); when that fails, from what differs
// between runs: the clocks, the process id and where code and stack lie.
using IniIndexKey = std::array<std::uint64_t, 2>;
IniIndexKey draw_ini_index_key(bool (*random_source)(void* out, std::size_t size));

}  // namespace trelk
