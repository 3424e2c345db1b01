#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Letter <-> code tables of CIGAR ops and sequence bases in BAM records.
namespace plim::bam::util {

using CodeMap = std::array<std::int16_t, 256>;

// -1 for every character that is not an op letter.
extern CodeMap const CIGAR_OP_CODES_MAP;
// Upper-case IUPAC letters and '='; -1 for everything else.
extern CodeMap const SEQ_CODES_MAP;

// Op code to letter; codes 9 to 15 have none.
inline constexpr char CIGAR_OP_LETTERS[] = "MIDNSHP=X";
inline constexpr int CIGAR_OP_COUNT = 9;
inline constexpr char SEQ_CODE_LETTERS[] = "=ACMGRSVTWYHKDBN";

inline constexpr std::uint32_t CIGAR_OP_SOFT_CLIP = 4;
inline constexpr std::uint32_t CIGAR_OP_REF_SKIP = 3;
// An op length has 28 bits.
inline constexpr std::uint64_t CIGAR_MAX_OP_LENGTH = (std::uint64_t{1} << 28) - 1;

constexpr bool cigar_op_consumes_reference(std::uint32_t code) {
    // M, D, N, = and X.
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

// Sum of the reference-consuming op lengths; 1 when there are no ops.
std::uint64_t cigar_reference_span(std::uint32_t const* ops, std::size_t count);

// SAMv1 bin of [pos, pos + span). A span of 0 is taken as 1, and the end is
// computed in 64 bits so that long alignments near the int32 limit stay sound.
std::uint16_t compute_bin(std::int32_t pos, std::uint64_t span);

}  // namespace plim::bam::util
