/*
 * Checks that MotifMatcher reports each motif match, overlaps included, as its start plus the
 * given offset, and which motifs its constructor refuses.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plim/bam/motif_matcher.h"

namespace {

using plim::bam::MotifMatcher;

struct HitCase {
    std::string motif;
    std::uint64_t offset;
    std::string sequence;
    std::vector<std::uint64_t> hits;
};

// NN matches ACGT at 0, 1 and 2, reported as 1, 2, 3; lowercase sequence letters never match,
// while a U in the sequence matches a T in the motif.
TEST(MotifMatcher, FindsEveryHitIncludingOverlaps) {
    const std::vector<HitCase> cases = {
        {"CG", 0, "CGCG", {0, 2}},
        {"NN", 1, "ACGT", {1, 2, 3}},
        {"RCG", 1, "ACGT", {1}},
        {"CG", 0, "acgt", {}},
        {"AA", 0, "AAAA", {0, 1, 2}},
        {"T", 0, "TUT", {0, 1, 2}},
        {"CG", 0, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MotifMatcher(c.motif, c.offset).get_motif_hits(c.sequence), c.hits)
            << c.motif << " on " << c.sequence;
    }
}

TEST(MotifMatcher, RefusesLettersWithoutMeaningAndOverlongMotifs) {
    // Lowercase, U, unknown letters and dashes throw out_of_range, while only excess length throws
    // runtime_error.
    for (const char* motif : {"Cg", "UA", "XG", "C-G"}) {
        EXPECT_THROW(MotifMatcher(motif, 0), std::out_of_range) << motif;
    }
    EXPECT_NO_THROW(MotifMatcher(std::string(plim::bam::MAX_MOTIF_LENGTH, 'N'), 0));
    EXPECT_THROW(MotifMatcher(std::string(plim::bam::MAX_MOTIF_LENGTH + 1, 'N'), 0), std::runtime_error);
}

}  // namespace
