#pragma once

#include <cstdint>
#include <string_view>

namespace interfaces {

// 32-bit FNV-1a over the bytes of a full field name ("group::field"). The
// views are keyed by it; callers hash literal names at compile time.
constexpr uint32_t metadata_field_hash(std::string_view name) noexcept {
    uint32_t hash = 0x811c9dc5u;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

}  // namespace interfaces
