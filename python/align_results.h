#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace apps {

// One row of a read's alignment table, byte for byte, so that table rows are
// copied into NumPy record arrays without touching each field. The two bytes
// after the flags are the table's row padding and belong to every record.
struct AlignResults {
    char genome[254];
    char direction[2];
    int32_t genome_start;
    int32_t genome_end;
    int32_t strand_start;
    int32_t strand_end;
    int32_t num_events;
    int32_t num_insertions;
    int32_t num_deletions;
    int32_t num_aligned;
    int32_t num_correct;
    float coverage;
    float identity;
    float accuracy;
    int32_t score;
    int32_t bed_hits;
    int32_t mapping_quality;
    uint8_t secondary_alignment;
    uint8_t supplementary_alignment;
};

static_assert(std::is_standard_layout_v<AlignResults> && std::is_trivially_copyable_v<AlignResults>);
static_assert(sizeof(AlignResults) == 320, "an alignment record is one padded table row");
static_assert(alignof(AlignResults) == 4);
static_assert(offsetof(AlignResults, genome) == 0);
static_assert(offsetof(AlignResults, direction) == 254);
static_assert(offsetof(AlignResults, genome_start) == 256);
static_assert(offsetof(AlignResults, genome_end) == 260);
static_assert(offsetof(AlignResults, strand_start) == 264);
static_assert(offsetof(AlignResults, strand_end) == 268);
static_assert(offsetof(AlignResults, num_events) == 272);
static_assert(offsetof(AlignResults, num_insertions) == 276);
static_assert(offsetof(AlignResults, num_deletions) == 280);
static_assert(offsetof(AlignResults, num_aligned) == 284);
static_assert(offsetof(AlignResults, num_correct) == 288);
static_assert(offsetof(AlignResults, coverage) == 292);
static_assert(offsetof(AlignResults, identity) == 296);
static_assert(offsetof(AlignResults, accuracy) == 300);
static_assert(offsetof(AlignResults, score) == 304);
static_assert(offsetof(AlignResults, bed_hits) == 308);
static_assert(offsetof(AlignResults, mapping_quality) == 312);
static_assert(offsetof(AlignResults, secondary_alignment) == 316);
static_assert(offsetof(AlignResults, supplementary_alignment) == 317);

}  // namespace apps
