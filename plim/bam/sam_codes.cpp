/*
 * Holds the letter-to-code tables for CIGAR ops and sequence bases, filled once at static
 * initialisation from a letter string and a parallel code array, and derives a CIGAR's reference
 * span and the bin of the interval it covers.
 */
#include "plim/bam/sam_codes.h"

namespace plim::bam::util {

namespace {

CodeMap make_map(char const* letters, std::int16_t const* codes, std::size_t count) {
    CodeMap map{};
    map.fill(-1);
    for (std::size_t i = 0; i < count; ++i) {
        map[static_cast<unsigned char>(letters[i])] = codes[i];
    }
    return map;
}

CodeMap make_cigar_map() {
    static constexpr std::int16_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    return make_map("MIDNSHP=X", codes, 9);
}

CodeMap make_seq_map() {
    // T and U both get code 8, so U is stored as T; the seventeen letters share sixteen codes.
    static constexpr std::int16_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 15};
    return make_map("=ACMGRSVTUWYHKDBN", codes, 17);
}

}  // namespace

CodeMap const CIGAR_OP_CODES_MAP = make_cigar_map();
CodeMap const SEQ_CODES_MAP = make_seq_map();

std::uint64_t cigar_reference_span(std::uint32_t const* ops, std::size_t count) {
    if (count == 0) {
        return 1;
    }
    std::uint64_t span = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (cigar_op_consumes_reference(ops[i] & 0xFU)) {
            span += ops[i] >> 4;
        }
    }
    return span;
}

std::uint16_t compute_bin(std::int32_t pos, std::uint64_t span) {
    std::int64_t const begin = pos;
    std::int64_t const end = begin + static_cast<std::int64_t>(span == 0 ? 1 : span) - 1;
    std::int64_t bin = 0;
    // Levels are tried from 16 kb windows upwards: pos 100 with span 50 gives end 149, both in
    // window 0, so bin 4681; if no level holds both ends the bin stays 0.
    if (begin >> 14 == end >> 14) {
        bin = 4681 + (begin >> 14);
    } else if (begin >> 17 == end >> 17) {
        bin = 585 + (begin >> 17);
    } else if (begin >> 20 == end >> 20) {
        bin = 73 + (begin >> 20);
    } else if (begin >> 23 == end >> 23) {
        bin = 9 + (begin >> 23);
    } else if (begin >> 26 == end >> 26) {
        bin = 1 + (begin >> 26);
    }
    // The bin field has 16 bits; positions beyond the binning scheme's 2^29
    // wrap as they do in every BAM writer.
    return static_cast<std::uint16_t>(bin);
}

}  // namespace plim::bam::util
