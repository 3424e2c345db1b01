/*
 * Writes the nested parts of a called read's results into a FlatBuffers builder, one function per
 * part, each returning the null offset 0 when the read holds nothing of that kind. Every function
 * builds its strings and child tables first and only then the table that refers to them, because a
 * FlatBuffers builder cannot start a string or table while another table is open. The alignment
 * writer turns the read's alignment data into a table of fixed-width rows and walks it row by row,
 * taking lines from the read's SAM and BED texts in the same order as the rows.
 */
#include "ipc_tools/result_block_writers.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/contract/contract.h"
#include "common/read_alignment/read_alignment_helper.h"

namespace ipc_tools {

namespace {

using plim::data_wrappers::v2::DataTable;


// Looks a field up by name over the raw field list, because the genome column is fixed-width text
// rather than a numeric column a typed view can read.
const plim::data_wrappers::v2::Field& field_named(const DataTable& table, const std::string& name) {
    // A later field of the same name replaces an earlier one, as in the table's own lookup.
    const auto& fields = table.fields();
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        if (field->name == name) {
            return *field;
        }
    }
    // A missing column throws std::out_of_range, with the same message std::map::at gives.
    throw std::out_of_range("map::at");
}

// The genome text of one row, up to its terminating zero and never past the row.
std::string genome_of_row(const DataTable& table, const plim::data_wrappers::v2::Field& genome, std::uint64_t row) {
    // Both bounds are clamped to the row. Row size 100, offset 90, field size 20: width is min(21,
    // 10) = 10, so the text never runs into the next row. The +1 leaves room for a terminating
    // zero that fills the whole field.
    const std::uint64_t offset = std::min(genome.offset, table.row_size());
    const std::uint64_t width = std::min(genome.size + 1, table.row_size() - offset);
    const auto* text = reinterpret_cast<const char*>(table.data() + row * table.row_size() + offset);
    // strnlen stops at the first zero inside the width; a field with no zero yields all `width`
    // bytes.
    return std::string(text, strnlen(text, width));
}

}  // namespace

flatbuffers::Offset<selvo_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const common::ReadHolder& read) {
    const auto& barcode = read.metadata().barcode_data;
    if (!barcode) {
        // 0 is the null offset, so the caller's parent table simply omits this field.
        return 0;
    }
    // CreateSharedString stores one copy of a string that is built more than once in the same
    // builder. Kit, arrangement and variant names repeat from read to read, so sharing them saves
    // space.
    const auto kit = builder.CreateSharedString(barcode->kit);
    const auto arrangement = builder.CreateSharedString(barcode->arrangement);
    const auto variant = builder.CreateSharedString(barcode->variant);
    // The front result uses the begin index and the rear result uses the end index, each with its
    // own score and found-sequence length.
    const auto front = selvo_ipc::CreateBarcodeResults(builder, barcode->front_score, barcode->front_begin_index,
                                                       barcode->front_foundseq_length);
    const auto rear = selvo_ipc::CreateBarcodeResults(builder, barcode->rear_score, barcode->rear_end_index,
                                                      barcode->rear_foundseq_length);
    // The alias is the caller's own naming and never travels.
    return selvo_ipc::CreateBarcodeArrangementResults(builder, arrangement, kit, variant, barcode->score, front, rear);
}

flatbuffers::Offset<selvo_ipc::TrimResults> append_trim_results(flatbuffers::FlatBufferBuilder& builder,
                                                                const common::ReadHolder& read) {
    const auto& trims = read.metadata().barcode_trims;
    if (!trims) {
        return 0;
    }
    return selvo_ipc::CreateTrimResults(builder, trims->trim_front, trims->trim_rear);
}

flatbuffers::Offset<selvo_ipc::BaseModData> append_modbase_results(flatbuffers::FlatBufferBuilder& builder,
                                                                   const common::ReadHolder& read) {
    if (read.datasets.count(dataset::base_mod_probs) == 0) {
        return 0;
    }
    const auto& basecall_data = read.metadata().basecall_data;
    // Base-modification probabilities without basecall metadata break a precondition, so this
    // fails the contract instead of writing empty texts.
    QUORVEL_CONTRACT(basecall_data.has_value());
    const auto alphabet = builder.CreateString(basecall_data->base_mod_alphabet);
    const auto long_names = builder.CreateString(basecall_data->base_mod_long_names);
    const auto context = builder.CreateString(basecall_data->base_mod_context);
    return selvo_ipc::CreateBaseModData(builder, alphabet, long_names, context);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const common::ReadHolder& read) {
    if (!common::ReadAlignmentHelper::read_holder_contains_alignment_data(read)) {
        return 0;
    }
    // The row count of this table decides how many SAM lines and BED lines are consumed below.
    const DataTable table = common::ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    const auto& genome = field_named(table, "Genome");
    const auto direction = table.view_field<std::int8_t>("Direction");
    const auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    const auto genome_end = table.view_field<std::int32_t>("GenomeEnd");
    const auto strand_start = table.view_field<std::int32_t>("StrandStart");
    const auto strand_end = table.view_field<std::int32_t>("StrandEnd");
    const auto num_events = table.view_field<std::int32_t>("NumEvents");
    const auto num_insertions = table.view_field<std::int32_t>("NumInsertions");
    const auto num_deletions = table.view_field<std::int32_t>("NumDeletions");
    const auto num_aligned = table.view_field<std::int32_t>("NumAligned");
    const auto num_correct = table.view_field<std::int32_t>("NumCorrect");
    const auto coverage = table.view_field<float>("Coverage");
    const auto identity = table.view_field<float>("Identity");
    const auto accuracy = table.view_field<float>("Accuracy");
    const auto strand_score = table.view_field<std::int32_t>("StrandScore");
    const auto bed_hits = table.view_field<std::int32_t>("BedHits");
    const auto mapping_quality = table.view_field<std::int32_t>("MappingQuality");
    const auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto is_supplementary = table.view_field<std::uint8_t>("IsSupplementary");

    const auto& metadata = read.metadata();
    // One SAM line per row, in order. If the text has fewer lines than there are rows, getline
    // leaves the later rows with an empty record.
    std::istringstream sam_lines(metadata.sam_record);
    std::istringstream bed_text(metadata.bed_lines);

    std::vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>> rows;
    rows.reserve(table.row_count());
    for (std::uint64_t row = 0; row < table.row_count(); ++row) {
        const auto genome_text = builder.CreateString(genome_of_row(table, genome, row));

        std::string sam_line;
        std::getline(sam_lines, sam_line);
        const auto sam_record = builder.CreateString(sam_line);

        std::string row_bed_lines;
        // Row `row` takes the next bed_hits[row] lines of the BED text and joins them with '\n',
        // with no trailing newline. For BedHits {2, 0, 1} and the text "a\nb\nc", the rows get
        // "a\nb", "" and "c". A zero or negative count takes no lines.
        for (std::int32_t hit = 0; hit < bed_hits[row]; ++hit) {
            std::string bed_line;
            std::getline(bed_text, bed_line);
            // An empty line, which is also what getline gives once the text is used up, means the
            // hit counts promise more lines than the text holds.
            QUORVEL_CONTRACT_MSG(!bed_line.empty(), "BED hit without a corresponding BED line: " + metadata.bed_lines);
            if (hit > 0) {
                row_bed_lines += '\n';
            }
            row_bed_lines += bed_line;
        }
        const auto bed_lines = builder.CreateString(row_bed_lines);

        // Direction is stored as an unsigned byte, so -1 becomes 255. The flag bytes become bools,
        // with any non-zero value read as true.
        rows.push_back(selvo_ipc::CreateAlignmentResults(
                builder, genome_text, genome_start[row], genome_end[row], strand_start[row], strand_end[row],
                num_events[row], num_insertions[row], num_deletions[row], num_aligned[row], num_correct[row],
                coverage[row], identity[row], accuracy[row], strand_score[row], sam_record, bed_hits[row], bed_lines,
                static_cast<std::uint8_t>(direction[row]), mapping_quality[row], is_secondary[row] != 0,
                is_supplementary[row] != 0));
    }
    // The vector is built only after the loop, since each entry's table must be finished before a
    // vector can refer to it.
    return builder.CreateVector(rows);
}

}  // namespace ipc_tools
