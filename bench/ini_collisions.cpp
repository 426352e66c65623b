// Writes an INI file of COUNT keys in one section, each chosen so that the
// first reader's fixed hash puts it in the first 1/64 of the table that
// holds them all: there linear probing walks one run of every key before it.
//   trelk-bench-ini-collisions COUNT > FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/hash.hpp"

namespace {

// The first reader's hash of a key of the first section.
std::uint64_t fixed_hash(const std::string& key) {
    std::uint64_t h = trelk::fnv1a64(key, trelk::kFnv1a64Basis ^ 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (count <= 0 || count > 10000000) {
        std::fprintf(stderr, "usage: trelk-bench-ini-collisions COUNT\n");
        return 2;
    }
    // The table the reader ends with: never more than three quarters full.
    std::uint64_t slots = 16;
    while (static_cast<std::uint64_t>(count) * 4 > slots * 3) slots *= 2;
    std::printf("[s]\n");
    long written = 0;
    for (std::uint64_t i = 0; written < count; ++i) {
        char key[24];
        std::snprintf(key, sizeof key, "k%llx", static_cast<unsigned long long>(i));
        if ((fixed_hash(key) & (slots - 1)) >= slots / 64) continue;
        std::printf("%s = v\n", key);
        ++written;
    }
    return 0;
}
