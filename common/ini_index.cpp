/*
 * Turns byte strings into the 64-bit hashes that choose an item's slot and tag in the index
 * tables. ini_index_hash takes its key from process_key, which draws two words on first use and
 * keeps them, so a hash computed while a table is filled agrees with one computed at look-up. The
 * draw asks system_random first and otherwise hashes facts about the run under fixed keys. The
 * macro must come before the includes, because the C runtime's stdlib.h declares rand_s only when
 * it is defined.
 */
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random source, through the C runtime
#endif
#include "common/ini_index.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace trelk {
namespace {

// bits must lie in 1 to 63: at 0 the right shift would be by 64, which is undefined for this type.
constexpr std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

template <int Rounds, int FinalRounds>
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    std::uint64_t v0 = k0 ^ 0x736F6D6570736575ull, v1 = k1 ^ 0x646F72616E646F6Dull;
    std::uint64_t v2 = k0 ^ 0x6C7967656E657261ull, v3 = k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotate(v1, 13) ^ v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate(v1, 17) ^ v2;
        v2 = rotate(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) round();
        v0 ^= m;
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Goes from the highest byte down so that the first byte ends up lowest, whatever the
        // machine's byte order.
        for (int b = 7; b >= 0; --b) m = m << 8 | p[i + static_cast<std::size_t>(b)];
        absorb(m);
    }
    // The length's low byte fills the top and the 0 to 7 leftover bytes lie below it. For 11
    // bytes, whole is 8, the top byte is 0x0B and the last three bytes take shifts 0, 8 and 16.
    // Empty input still absorbs one word, here zero.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
    absorb(last);
    v2 ^= 0xFF;
    for (int i = 0; i < FinalRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

bool system_random(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
#ifdef _WIN32
    for (std::size_t i = 0; i < size; i += sizeof(unsigned int)) {
        unsigned int word = 0;
        if (rand_s(&word) != 0) return false;
        // The last word is cut to what is left, so a size that is no multiple of four does not
        // write past out.
        std::memcpy(bytes + i, &word, std::min(sizeof word, size - i));
    }
    return true;
#else
    std::size_t got = 0;
    while (got < size) {
        // Never waits: a pool not yet ready at boot falls back to urandom.
        const ssize_t n = getrandom(bytes + got, size - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == size) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    // Starts over from the first byte; what getrandom delivered before it failed is overwritten.
    got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return got == size;
#endif
}

}  // namespace

IniIndexKey draw_ini_index_key(bool (*random_source)(void* out, std::size_t size)) {
    IniIndexKey key{};
    if (random_source(key.data(), sizeof key)) return key;
    // Without the system's source, what differs from run to run: the clocks,
    // the process and where the system placed its stack and code.
    const int on_stack = 0;
    const std::uint64_t facts[] = {
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
#ifdef _WIN32
        static_cast<std::uint64_t>(_getpid()),
#else
        static_cast<std::uint64_t>(getpid()),
#endif
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&system_random)),
    };
    const std::string_view text(reinterpret_cast<const char*>(facts), sizeof facts);
    // Two fixed key pairs draw two different words from the same facts. ini_index_hash cannot
    // serve here, since it would re-enter process_key while its static is still being initialized.
    return {siphash<2, 4>(text, 1, 2), siphash<2, 4>(text, 3, 4)};
}

namespace {

const IniIndexKey& process_key() {
    // A local static is initialized once even when several threads arrive together.
    static const IniIndexKey key = draw_ini_index_key(system_random);
    return key;
}

}  // namespace

std::uint64_t ini_index_hash(std::string_view bytes, std::uint64_t seed) {
    const IniIndexKey& key = process_key();
    return siphash<1, 3>(bytes, key[0], key[1] ^ seed);
}

}  // namespace trelk
