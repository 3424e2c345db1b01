/*
 * Builds the made-up reference's SAM header and its BED region lines from one fixed list of two
 * sequences, so both outputs name the same sequences and lengths. The list is a function-local
 * static, made on the first call and shared by every caller.
 */
#include "tools/stand_in/synthetic_reference.h"

namespace stand_in {

const std::vector<ReferenceSequence>& reference_sequences() {
    static const std::vector<ReferenceSequence> sequences{{"chr_standin_a", 1000000}, {"chr_standin_b", 250000}};
    return sequences;
}

std::string sam_header(const std::string& index_path, const std::string& aligner_options) {
    std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& sequence : reference_sequences()) {
        header += "@SQ\tSN:" + sequence.name + "\tLN:" + std::to_string(sequence.length) + "\n";
    }
    header += "@PG\tID:stand_in_aligner\tPN:stand_in_aligner\tVN:1.0\tCL:align " + index_path;
    if (!aligner_options.empty()) {
        header += " " + aligner_options;
    }
    header += "\n";
    return header;
}

std::vector<std::string> bed_lines_overlapping(const std::string& genome, std::int32_t start, std::int32_t end) {
    std::vector<std::string> lines;
    // An empty or reversed range overlaps nothing, so no lines are returned.
    if (end <= start) {
        return lines;
    }
    for (const auto& sequence : reference_sequences()) {
        if (sequence.name != genome) {
            continue;
        }
        // Regions are shorter than their spacing, so the region starting at or before start is the
        // only earlier one that can reach into the range: start 6500 gives first 1, and that
        // region, 5000 to 6000, is skipped by the check below.
        std::int32_t first = start / BED_REGION_SPACING;
        for (std::int32_t k = first; k * BED_REGION_SPACING < end && k * BED_REGION_SPACING < sequence.length; ++k) {
            std::int32_t region_start = k * BED_REGION_SPACING;
            std::int32_t region_end = region_start + BED_REGION_LENGTH;
            if (region_end <= start) {
                continue;
            }
            lines.push_back(genome + "\t" + std::to_string(region_start) + "\t" + std::to_string(region_end) +
                            "\tregion_" + std::to_string(k));
        }
    }
    return lines;
}

}  // namespace stand_in
