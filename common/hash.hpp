#pragma once

#include <cstdint>
#include <string_view>

namespace trelk {

// FNV-1a, 64 bits: cheap, stable across platforms and builds, and good
// enough where no one chooses the bytes to collide.
inline constexpr std::uint64_t kFnv1a64Basis = 0xCBF29CE484222325ull;

inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t basis = kFnv1a64Basis) {
    std::uint64_t h = basis;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

}  // namespace trelk
