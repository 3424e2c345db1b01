#pragma once

// Splits one fuzz input into several: each chunk is a 4-byte little-endian
// length and that many bytes; a length past the end takes what is left. A
// mutated length thus truncates or merges chunks instead of discarding the
// input, which keeps the fuzzer exploring the later messages too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<std::string> split_chunks(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at + 4 <= size) {
        std::uint32_t length = 0;
        std::memcpy(&length, data + at, 4);
        at += 4;
        const std::size_t take = length < size - at ? length : size - at;
        chunks.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }
    return chunks;
}

inline void append_chunk(std::string& out, const std::string& chunk) {
    const auto length = static_cast<std::uint32_t>(chunk.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    out.append(prefix, 4);
    out += chunk;
}

}  // namespace fuzz
