#pragma once

#include <cstdint>

namespace plim::bam::util {

// refID in the upper 32 bits, pos sign-extended over all 64: a negative
// position sets every upper bit, so unplaced records sort after all placed ones.
constexpr std::uint64_t calculate_sorting_key(std::int32_t ref_id, std::int32_t pos) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ref_id)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::int64_t>(pos));
}

}  // namespace plim::bam::util
