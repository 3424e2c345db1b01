#pragma once

// The references the SAM and BAM targets read records against: the stand-in's
// synthetic genome, whose alignments seed their corpora, and one more.

#include <vector>

#include "plim/bam/alignment_file_header.h"

namespace fuzz {

inline const std::vector<plim::bam::RefSeq>& alignment_references() {
    static const std::vector<plim::bam::RefSeq> references{
            {"chr_standin_a", 1000000}, {"chr_standin_b", 250000}, {"chrM", 16569}};
    return references;
}

}  // namespace fuzz
