#pragma once

#include <cstdint>

#include "plim/bam/sorting_key.h"

namespace plim::bam {

// Where a packed record lies, as an index writer needs it.
struct BamRecordIndexFileInfo {
    std::uint64_t reference_span = 0;
    std::int32_t ref_id = -1;
    std::int32_t pos = -1;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;

    bool operator<(BamRecordIndexFileInfo const& other) const {
        return util::calculate_sorting_key(ref_id, pos) < util::calculate_sorting_key(other.ref_id, other.pos);
    }
};

}  // namespace plim::bam
