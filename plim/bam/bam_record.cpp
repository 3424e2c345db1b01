/*
 * Gives alignment records a total order for sorting and copies the positional fields that an index
 * writer needs out of a record.
 */
#include "plim/bam/bam_record.h"

namespace plim::bam {

namespace {

constexpr std::uint16_t FLAG_REVERSE_STRAND = 0x10;

}  // namespace

bool BamRecord::operator<(BamRecord const& other) const {
    // Casting to unsigned turns -1 into 4294967295, so unplaced records sort after every valid
    // reference id.
    auto const reference = static_cast<std::uint32_t>(ref_id);
    auto const other_reference = static_cast<std::uint32_t>(other.ref_id);
    if (reference != other_reference) {
        return reference < other_reference;
    }
    if (pos != other.pos) {
        return pos < other.pos;
    }
    // Two records on the same strand at the same place compare false both ways and count as
    // equivalent.
    return (flag & FLAG_REVERSE_STRAND) == 0 && (other.flag & FLAG_REVERSE_STRAND) != 0;
}

BamRecordIndexFileInfo extract_index_file_info(BamRecord const& record) {
    return BamRecordIndexFileInfo{record.reference_span, record.ref_id, record.pos, record.bin, record.flag};
}

}  // namespace plim::bam
