#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plim::bam {

// One reference sequence of an alignment header; a reference index is a
// position in the header's list.
struct RefSeq {
    std::string name;
    std::int64_t length = 0;
};

struct AlignmentFileHeader {
    std::vector<RefSeq> references;
};

}  // namespace plim::bam
