// Binary BAM alignment records read one after another from a buffer, as a
// reader of an uncompressed BAM stream does. Every record read must be
// written again as a record that reads back to the same SAM line, or is
// refused with a reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plim/bam/bam_record.h"
#include "plim/bam/io_buffer.h"
#include "tests/fuzz/alignment_references.h"

namespace {

const std::vector<plim::bam::RefSeq>& REFERENCES = fuzz::alignment_references();

void check_round_trip(const plim::bam::BamRecord& record) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!record.serialise(bytes, error)) {
        if (error.empty()) {
            __builtin_trap();
        }
        return;
    }
    plim::bam::io::IOBuffer again(bytes.data(), bytes.size());
    plim::bam::BamRecord reread;
    if (!reread.deserialise(again, REFERENCES, error) || again.remaining() != 0 ||
        reread.sam_line != record.sam_line) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plim::bam::io::IOBuffer buffer(data, size);
    while (buffer.remaining() > 0) {
        plim::bam::BamRecord record;
        std::string error;
        if (!record.deserialise(buffer, REFERENCES, error)) {
            if (error.empty()) {
                __builtin_trap();  // a refusal always says why
            }
            break;
        }
        check_round_trip(record);
    }
    return 0;
}
