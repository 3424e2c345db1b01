/*
 * Turns one alignment, given either as a parsed record or as a SAM text line, into BGZF-packed
 * bytes appended through output, and reports the record's index info and sorting key alongside.
 * The text path parses the line against the header's references into a local record and then takes
 * the record path. Each step's false return is passed straight up.
 */
#include "plim/bam/bgzf_record_packing.h"

#include "plim/bam/sam_line_conversion.h"
#include "plim/bgzf/bgzf_blocks.h"

namespace plim::bam::util {

bool pack_bam_record_to_BGZF_blocks(std::vector<std::uint8_t>& output,
                                    BamRecordIndexFileInfo& index_info,
                                    std::uint64_t& sorting_key,
                                    BamRecord const& record,
                                    std::string& error) {
    index_info = extract_index_file_info(record);
    sorting_key = calculate_sorting_key(record.ref_id, record.pos);
    // The serialised record lives only in this local buffer; output receives just its packed form.
    std::vector<std::uint8_t> bytes;
    if (!record.serialise(bytes, error)) {
        return false;
    }
    return plim::bgzf::pack_BGZF_blocks(output, bytes, error);
}

bool pack_sam_line_to_BGZF_blocks(std::vector<std::uint8_t>& output,
                                  BamRecordIndexFileInfo& index_info,
                                  std::uint64_t& sorting_key,
                                  std::string const& sam_line,
                                  AlignmentFileHeader const& header,
                                  std::string& error) {
    BamRecord record;
    if (!parse_sam_line_to_bam_record(sam_line, record, header.references, error)) {
        return false;
    }
    return pack_bam_record_to_BGZF_blocks(output, index_info, sorting_key, record, error);
}

}  // namespace plim::bam::util
