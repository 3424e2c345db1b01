#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plim/bam/alignment_file_header.h"
#include "plim/bam/aux_data.h"
#include "plim/bam/bam_record_index_file_info.h"
#include "plim/bam/io_buffer.h"
#include "plim/bam/sorting_key.h"

namespace plim::bam {

// One alignment record in memory, together with its SAM text line. Filled once
// after default construction, from SAM text (sam_line_conversion.h) or from a
// binary BAM record (deserialise).
struct BamRecord {
    std::int32_t ref_id = -1;
    std::int32_t pos = -1;
    std::string read_name;
    std::uint8_t mapq = 0;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;
    std::int32_t l_seq = 0;
    std::int32_t next_ref_id = -1;
    std::int32_t next_pos = -1;
    std::int32_t tlen = 0;
    // Op code in the low 4 bits, length in the upper 28.
    std::vector<std::uint32_t> cigar;
    // Reference bases covered: the M, D, N, = and X lengths; 1 without ops.
    std::uint64_t reference_span = 1;
    // Two bases per byte, first base in the high nibble.
    std::vector<std::uint8_t> seq;
    // Phred scores without the +33 offset; all 0xFF when the qualities are unknown.
    std::vector<std::uint8_t> qual;
    std::vector<AuxData> aux;
    std::string sam_line;

    std::uint64_t sorting_key() const { return util::calculate_sorting_key(ref_id, pos); }

    // By reference as unsigned (unplaced last), then position, then forward
    // strand before reverse.
    bool operator<(BamRecord const& other) const;

    // Writes this record as one binary BAM alignment record, replacing the
    // content of `output`. Records that the format cannot hold faithfully are
    // refused with a message.
    bool serialise(std::vector<std::uint8_t>& output, std::string& error) const;

    // Reads one binary record at the cursor and regenerates its SAM line. On
    // failure this record is unchanged; the cursor stays where reading stopped.
    bool deserialise(io::IOBuffer& buffer, std::vector<RefSeq> const& references, std::string& error);
};

BamRecordIndexFileInfo extract_index_file_info(BamRecord const& record);

}  // namespace plim::bam
