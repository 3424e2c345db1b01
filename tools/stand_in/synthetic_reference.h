#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stand_in {

// The small made-up reference every "alignment index" of the stand-in
// stands for, and the made-up BED regions every "BED file" stands for.
// Standard library only: tests use it to recompute expected alignments.
struct ReferenceSequence {
    std::string name;
    std::int32_t length = 0;
};

const std::vector<ReferenceSequence>& reference_sequences();

// SAM header of an index loaded with the given path and aligner options.
std::string sam_header(const std::string& index_path, const std::string& aligner_options);

// The BED lines ("name\tstart\tend\tregion") of the regions that overlap
// [start, end) on the named reference, in position order.
std::vector<std::string> bed_lines_overlapping(const std::string& genome, std::int32_t start, std::int32_t end);

// BED regions: one of BED_REGION_LENGTH bases every BED_REGION_SPACING bases.
constexpr std::int32_t BED_REGION_SPACING = 5000;
constexpr std::int32_t BED_REGION_LENGTH = 1000;

}  // namespace stand_in
