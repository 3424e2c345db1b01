#pragma once

#include <string>
#include <vector>

#include "plim/bam/alignment_file_header.h"
#include "plim/bam/bam_record.h"

namespace plim::bam::util {

// Fills a freshly constructed record from one SAM text line (no line end).
// Returns false with a message for a malformed line; the record is then left
// as far as it was filled. Unparseable numbers in i, f and B fields throw
// std::runtime_error("Failed to parse: ...").
bool parse_sam_line_to_bam_record(std::string const& line,
                                  BamRecord& record,
                                  std::vector<RefSeq> const& references,
                                  std::string& error);

// Regenerates the record's SAM line from its fields. TLEN is written as 0. The
// line is replaced only on success; failure always sets a message.
bool update_sam_line(std::vector<RefSeq> const& references, BamRecord& record, std::string& error);

}  // namespace plim::bam::util
