#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/read_holder/read_holder.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_table.h"

namespace common {

// The alignment-results table of a read and the text forms of a called read:
// its SAM lines with their BED lines, its move-table field and its FASTQ header.
class ReadAlignmentHelper {
public:
    struct AlignmentSamLine {
        std::string sam_line;  // without a line end
        std::vector<std::string> bed_lines;
    };

    // The 19 alignment columns, rows of 320 bytes, row_count zeroed rows. Row 0
    // is the primary alignment. The Python module reads rows by this layout.
    static plim::data_wrappers::v2::DataTable create_alignment_table(std::uint64_t row_count);

    // An independent copy of the read's align_results data set. Throws
    // std::runtime_error when the read has none, or when its element size,
    // count or data do not describe rows of the table's layout.
    static plim::data_wrappers::v2::DataTable create_alignment_table_from_read_holder(const ReadHolder& holder);

    // Replaces the alignment_data group with row 0 and counts the alignments.
    // A table without rows leaves the read without an alignment_data group.
    // Throws std::runtime_error as create_alignment_table_from_read_holder.
    static void copy_alignment_results_to_metadata(ReadHolder& holder);

    static bool read_holder_contains_alignment_data(const ReadHolder& holder);

    // "@<strand id>", the read's SAM fields and its read-group fields, tab
    // separated, without a line end. Throws std::runtime_error when a text
    // would end its field or the line early.
    static std::string extract_fastq_header_line(const interfaces::ReadMetadata& metadata);

    // "mv:B:c,<stride>,<moves...>", or empty when the read has no moves (or
    // no basecall group to give the stride).
    static std::string create_move_table_string_from_read_holder(const ReadHolder& holder);

    // The server's SAM line of each alignment row with the BED lines of that
    // row; empty when the read has no align_results data set.
    static std::vector<AlignmentSamLine> extract_alignment_sam_and_bed_lines_from_read_holder(
        const ReadHolder& holder);

    // The read's SAM lines: the server's lines of an aligned read, else one
    // unmapped line; the first line gets the base-modification fields, the move
    // table when asked for, and the read's own fields. Throws std::runtime_error
    // for a read whose results cannot be written as SAM text, and
    // std::out_of_range for a base-modification context whose motif holds a
    // letter without an IUPAC meaning in a read without a call mask (see
    // generate_modbase_string).
    static std::vector<AlignmentSamLine> extract_sam_and_bed_lines_from_read_holder(
        const ReadHolder& holder, std::uint8_t base_mod_threshold, bool include_moves);
};

}  // namespace common
