#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plim/bam/alignment_file_header.h"
#include "plim/bam/bam_record.h"
#include "plim/bam/bam_record_index_file_info.h"

// Packing of single alignment records into BGZF blocks of their own, with what
// an index writer needs to know about where each record sorts.
namespace plim::bam::util {

// The index info and sorting key are set before anything can fail.
bool pack_bam_record_to_BGZF_blocks(std::vector<std::uint8_t>& output,
                                    BamRecordIndexFileInfo& index_info,
                                    std::uint64_t& sorting_key,
                                    BamRecord const& record,
                                    std::string& error);

// Parses the line against the header's references, then packs the record.
bool pack_sam_line_to_BGZF_blocks(std::vector<std::uint8_t>& output,
                                  BamRecordIndexFileInfo& index_info,
                                  std::uint64_t& sorting_key,
                                  std::string const& sam_line,
                                  AlignmentFileHeader const& header,
                                  std::string& error);

}  // namespace plim::bam::util
