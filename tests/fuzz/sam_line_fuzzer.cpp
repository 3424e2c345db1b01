// One SAM text line, as the server sends it for an alignment, parsed into a
// record and packed as a BAM record in BGZF blocks. A line that parses must
// pack, unpack and read back as the line the record regenerates, or be
// refused with a reason.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plim/bam/bam_record.h"
#include "plim/bam/bgzf_record_packing.h"
#include "plim/bam/io_buffer.h"
#include "tests/fuzz/alignment_references.h"
#include "plim/bam/sam_line_conversion.h"
#include "plim/bgzf/bgzf_blocks.h"

namespace {

const plim::bam::AlignmentFileHeader HEADER{fuzz::alignment_references()};

void check_packed(const plim::bam::BamRecord& record) {
    std::vector<std::uint8_t> packed;
    plim::bam::BamRecordIndexFileInfo index_info;
    std::uint64_t sorting_key = 0;
    std::string error;
    if (!plim::bam::util::pack_bam_record_to_BGZF_blocks(packed, index_info, sorting_key, record, error)) {
        if (error.empty()) {
            __builtin_trap();
        }
        return;
    }
    std::istringstream stream(std::string(packed.begin(), packed.end()));
    std::vector<std::uint8_t> unpacked;
    while (plim::bgzf::read_BGZF_block(stream, unpacked, error) > 0) {
    }
    if (!error.empty()) {
        __builtin_trap();
    }
    plim::bam::io::IOBuffer buffer(unpacked.data(), unpacked.size());
    plim::bam::BamRecord reread;
    if (!reread.deserialise(buffer, HEADER.references, error) || buffer.remaining() != 0 ||
        reread.sam_line != record.sam_line) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    plim::bam::BamRecord record;
    std::string error;
    try {
        if (!plim::bam::util::parse_sam_line_to_bam_record(line, record, HEADER.references, error)) {
            if (error.empty()) {
                __builtin_trap();
            }
            return 0;
        }
    } catch (const std::runtime_error& failure) {
        // Only numbers in i, f and B fields that do not parse are documented
        // to throw, and with this text; any other throw is a finding.
        if (std::string_view(failure.what()).rfind("Failed to parse: ", 0) != 0) {
            throw;
        }
        return 0;
    }
    if (!plim::bam::util::update_sam_line(HEADER.references, record, error)) {
        if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    check_packed(record);
    return 0;
}
