// The content of kit files for downloads, transfers and digests: bytes without a
// pattern that a transfer cutting or repeating blocks could still match, the same
// for the same size and seed on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace qv::test {

inline std::string random_kit_bytes(std::size_t size, std::uint64_t seed = 0) {
    std::string bytes(size, '\0');
    // splitmix64: eight bytes a step, fast enough for kits of tens of megabytes.
    std::uint64_t state = seed;
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(bytes.data() + at, &z, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

}  // namespace qv::test
