/*
 * Turns a CalledRead into a common::ReadHolder laid out as the library keeps results.
 * results_holder copies the identity tags, then barcoding and trims when they are set, adds the
 * base-modification names and a probabilities dataset when the alphabet is not empty, and passes
 * non-empty alignment lists to add_alignments. That helper fills an alignment table one row per
 * alignment, primary first, and joins the SAM records and BED lines into the holder's metadata.
 */
#include "tools/stand_in/result_holder.h"

#include <algorithm>
#include <cstring>

#include "common/read_alignment/read_alignment_helper.h"

namespace stand_in {

namespace {

void add_alignments(common::ReadHolder& holder, const CalledRead& read) {
    auto table = common::ReadAlignmentHelper::create_alignment_table(read.alignments.size());
    // Genome is a fixed-width text column, so it is located by scanning the table's fields and
    // written by copying bytes at its offset in each row; if no such field exists, genome names
    // are left out.
    const plim::data_wrappers::v2::Field* genome = nullptr;
    for (const auto& field : table.fields()) {
        if (field.name == "Genome") {
            genome = &field;
        }
    }
    auto direction = table.view_field<std::int8_t>("Direction");
    auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    auto genome_end = table.view_field<std::int32_t>("GenomeEnd");
    auto strand_start = table.view_field<std::int32_t>("StrandStart");
    auto strand_end = table.view_field<std::int32_t>("StrandEnd");
    auto num_events = table.view_field<std::int32_t>("NumEvents");
    auto num_insertions = table.view_field<std::int32_t>("NumInsertions");
    auto num_deletions = table.view_field<std::int32_t>("NumDeletions");
    auto num_aligned = table.view_field<std::int32_t>("NumAligned");
    auto num_correct = table.view_field<std::int32_t>("NumCorrect");
    auto coverage = table.view_field<float>("Coverage");
    auto identity = table.view_field<float>("Identity");
    auto accuracy = table.view_field<float>("Accuracy");
    auto strand_score = table.view_field<std::int32_t>("StrandScore");
    auto bed_hits = table.view_field<std::int32_t>("BedHits");
    auto mapping_quality = table.view_field<std::int32_t>("MappingQuality");
    auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    auto is_supplementary = table.view_field<std::uint8_t>("IsSupplementary");

    auto& metadata = holder.metadata();
    for (std::size_t row = 0; row < read.alignments.size(); ++row) {
        const Alignment& alignment = read.alignments[row];
        if (genome != nullptr) {
            // The reference names are short; the cut only guards the column width.
            std::size_t length = std::min<std::size_t>(alignment.genome.size(), genome->size);
            // No terminator is added: a 4-byte name in a wider column fills 4 bytes and the rest
            // of the column keeps what the table held.
            std::memcpy(table.data() + row * table.row_size() + genome->offset, alignment.genome.data(), length);
        }
        // The direction character, such as '+', is stored as its character code.
        direction[row] = static_cast<std::int8_t>(alignment.direction);
        genome_start[row] = alignment.genome_start;
        genome_end[row] = alignment.genome_end;
        strand_start[row] = alignment.strand_start;
        strand_end[row] = alignment.strand_end;
        num_events[row] = alignment.num_events;
        num_insertions[row] = alignment.num_insertions;
        num_deletions[row] = alignment.num_deletions;
        num_aligned[row] = alignment.num_aligned;
        num_correct[row] = alignment.num_correct;
        coverage[row] = alignment.coverage;
        identity[row] = alignment.identity;
        accuracy[row] = alignment.accuracy;
        strand_score[row] = alignment.strand_score;
        bed_hits[row] = alignment.bed_hits;
        mapping_quality[row] = alignment.mapping_quality;
        is_secondary[row] = alignment.is_secondary ? 1 : 0;
        is_supplementary[row] = alignment.is_supplementary ? 1 : 0;

        // Records are joined with newlines and no trailing one, so two alignments give
        // "rec1\nrec2".
        metadata.sam_record += (row == 0 ? "" : "\n") + alignment.sam_record;
        // Alignments without BED hits add nothing, so no empty lines appear between the others'
        // BED text.
        if (alignment.bed_hits > 0) {
            metadata.bed_lines += (metadata.bed_lines.empty() ? "" : "\n") + alignment.bed_lines;
        }
    }
    plim::data_wrappers::v2::DataSetData results;
    // The table moves into the dataset, which then owns its buffer.
    results.own(std::move(table));
    holder.datasets.emplace(dataset::align_results, std::move(results));
}

}  // namespace

common::ReadHolder results_holder(const CalledRead& read) {
    common::ReadHolder holder = common::ReadHolder::make_read();
    // The read and sub tags let the client file these results under the right read or sub-read.
    holder.read_tag = read.read_tag;
    holder.sub_tag = read.sub_tag;
    auto& metadata = holder.metadata();
    if (read.barcoding) {
        const Barcoding& b = *read.barcoding;
        interfaces::ReadMetadata::BarcodeData barcode;
        barcode.arrangement = b.arrangement;
        barcode.kit = b.kit;
        barcode.variant = b.variant;
        barcode.score = b.score;
        barcode.front_score = b.front_score;
        barcode.front_begin_index = b.front_begin_index;
        barcode.front_foundseq_length = b.front_foundseq_length;
        barcode.rear_score = b.rear_score;
        barcode.rear_end_index = b.rear_end_index;
        barcode.rear_foundseq_length = b.rear_foundseq_length;
        metadata.barcode_data = barcode;
    }
    if (read.trimming) {
        metadata.barcode_trims = interfaces::ReadMetadata::BarcodeTrims{read.trimming->trim_front, read.trimming->trim_rear};
    }
    // An empty alphabet means the configuration calls no modifications, so neither basecall_data
    // nor the probabilities dataset is set.
    if (!read.base_mod_alphabet.empty()) {
        interfaces::ReadMetadata::BasecallData basecall;
        basecall.base_mod_alphabet = read.base_mod_alphabet;
        basecall.base_mod_long_names = read.base_mod_long_names;
        basecall.base_mod_context = read.base_mod_context;
        metadata.basecall_data = basecall;
        plim::data_wrappers::v2::DataSetData probabilities;
        // The probabilities are copied into a vector the dataset owns, one row per base and
        // base_mod_columns() bytes a row; with six channels, a 10-base read gives 60 bytes.
        probabilities.own(std::vector<std::uint8_t>(read.base_mod_probs), read.sequence.size(), read.base_mod_columns());
        holder.datasets.emplace(dataset::base_mod_probs, std::move(probabilities));
    }
    // Unaligned reads get no alignment table and leave sam_record and bed_lines untouched.
    if (!read.alignments.empty()) {
        add_alignments(holder, read);
    }
    return holder;
}

}  // namespace stand_in
