/*
 * Turns a read's data sets and metadata into its alignment table and its SAM, BED and FASTQ-header
 * text. The alignment table is copied out of the align_results data set with a layout rebuilt from
 * that set's own field list. copy_alignment_results_to_metadata reads row 0 of it into the
 * metadata. The SAM path pairs each row with the next line of the server's SAM record and with as
 * many BED lines as that row's BedHits. When no usable alignment is left, one unmapped line is
 * built instead, and base-modification, move and read fields are appended to the first line only.
 */
#include "common/read_alignment/read_alignment_helper.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/bam_file_tags/bam_file_tags.h"
#include "common/bam_file_tags/unclassified.h"
#include "common/read_alignment/read_field_tags.h"
#include "plim/bam/base_mod_tags.h"
#include "plim/bam/sam_text_helpers.h"

namespace common {
namespace {

using plim::data_wrappers::v2::DataSetData;
using plim::data_wrappers::v2::DataSetType;
using plim::data_wrappers::v2::DataTable;
using plim::data_wrappers::v2::VecView;

// A server's bed-hit count is trusted only this far; beyond the stored lines
// every further line is empty, so a wild count would only fill memory.
constexpr std::int32_t MAX_BED_HITS_PER_ALIGNMENT = 1024;

// Null when the read holds no data set of that kind; each caller decides whether that is an error
// or an empty result.
const DataSetData* find_data_set(const ReadHolder& holder, dataset kind) {
    const auto it = holder.datasets.find(kind);
    return it == holder.datasets.end() ? nullptr : &it->second;
}

// Refuses a non-string set and a string set without an object; the reference returned points into
// the data set, so it is only valid while the holder keeps that set.
const std::string& owned_text(const DataSetData& data_set) {
    if (data_set.type != DataSetType::STRING || data_set.object == nullptr) {
        throw std::runtime_error("Data does not view string data.");
    }
    return *static_cast<const std::string*>(data_set.object);
}

// Only UINT8 sets are accepted; the view is built from the set's data pointer and count with a
// step of 1.
VecView<const std::uint8_t> byte_view(const DataSetData& data_set) {
    if (data_set.type != DataSetType::UINT8) {
        throw std::runtime_error("Invalid array type requested.");
    }
    return VecView<const std::uint8_t>(static_cast<const std::uint8_t*>(data_set.data), data_set.count, 1);
}

// Both the unmapped line and the base-modification field need the sequence, so its absence throws
// with the read id.
const std::string& read_sequence(const ReadHolder& holder) {
    const DataSetData* sequence = find_data_set(holder, dataset::sequence);
    if (sequence == nullptr) {
        throw std::runtime_error("Read " + holder.metadata().read_id +
                                 " does not contain a sequence! Cannot generate SAM line.");
    }
    return owned_text(*sequence);
}

// Lines of a line-feed separated text; once it is used up every line is empty.
class LineReader {
public:
    // An empty text starts used up, so it yields only empty strings.
    explicit LineReader(std::string_view text) : m_rest(text), m_done(text.empty()) {}

    // For "a\nb" the calls return "a", "b", then "" on every later call; a trailing line feed, as
    // in "a\n", ends the text without an extra empty line.
    std::string next() {
        if (m_done) {
            return std::string();
        }
        const std::size_t end = m_rest.find('\n');
        std::string line(m_rest.substr(0, end));
        if (end == std::string_view::npos) {
            m_done = true;
        } else {
            m_rest.remove_prefix(end + 1);
            m_done = m_rest.empty();
        }
        return line;
    }

private:
    // The text not yet returned, viewing the caller's string, which must outlive the reader.
    std::string_view m_rest;
    // Set once the last line has been returned.
    bool m_done;
};

// Searches backwards; a missing name throws std::out_of_range with the text a map's at() gives, so
// callers see the same exception as for a lookup by name.
const plim::data_wrappers::v2::Field& find_field(const DataTable& table, const std::string& name) {
    // The name refers to the newest field added under it.
    const auto& fields = table.fields();
    const auto it = std::find_if(fields.rbegin(), fields.rend(),
                                 [&](const plim::data_wrappers::v2::Field& field) { return field.name == name; });
    if (it == fields.rend()) {
        throw std::out_of_range("map::at");
    }
    return *it;
}

// Reads row 0 of a column; callers make sure the table has a row first.
template <typename T>
T first_row(const DataTable& table, const std::string& column) {
    return table.view_field<T>(column)[0];
}

}  // namespace

// Each field takes its place in the order added, so adding, moving or resizing a column changes
// the row layout; the field sizes here sum to 316 bytes, which padding to a multiple of 8 makes
// 320.
DataTable ReadAlignmentHelper::create_alignment_table(std::uint64_t row_count) {
    DataTable table;
    table.add_field("Genome", DataSetType::FIXED_STRING, 253);
    table.add_field("Direction", DataSetType::INT8);
    for (const char* column : {"GenomeStart", "GenomeEnd", "StrandStart", "StrandEnd", "NumEvents",
                               "NumInsertions", "NumDeletions", "NumAligned", "NumCorrect"}) {
        table.add_field(column, DataSetType::INT32);
    }
    for (const char* column : {"Coverage", "Identity", "Accuracy"}) {
        table.add_field(column, DataSetType::FLOAT);
    }
    for (const char* column : {"StrandScore", "BedHits", "MappingQuality"}) {
        table.add_field(column, DataSetType::INT32);
    }
    table.add_field("IsSecondary", DataSetType::UINT8);
    table.add_field("IsSupplementary", DataSetType::UINT8);
    table.allocate_rows(row_count);
    return table;
}

// The layout comes from the data set's own field list, not from create_alignment_table, so a table
// with other columns is copied as it is.
DataTable ReadAlignmentHelper::create_alignment_table_from_read_holder(const ReadHolder& holder) {
    const DataSetData* results = find_data_set(holder, dataset::align_results);
    if (results == nullptr) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    DataTable table;
    for (const auto& field : results->fields) {
        table.add_field(field.name, field.type, field.size);
    }
    // The data set's description comes from outside this unit: rows are
    // copied only when it really holds that many rows of this layout.
    // Row allocation pads the row size to a multiple of 8.
    const std::uint64_t row_size = (table.row_size() + 7) / 8 * 8;
    // An empty layout or zero rows skips the check; otherwise each element must be exactly one
    // padded row and the data must exist before memcpy reads count rows of it.
    if (row_size != 0 && results->count != 0 && (results->element_size != row_size || results->data == nullptr)) {
        throw std::runtime_error("Align results do not hold rows of their table layout.");
    }
    table.allocate_rows(results->count);
    // Zero rows give zero bytes, and then memcpy is skipped, so a null data pointer is never
    // handed to it.
    if (table.byte_size() != 0) {
        std::memcpy(table.data(), results->data, table.byte_size());
    }
    return table;
}

// The table is built before the metadata is touched, so if building it throws, the old
// alignment_data is left as it was.
void ReadAlignmentHelper::copy_alignment_results_to_metadata(ReadHolder& holder) {
    interfaces::ReadMetadata& metadata = holder.metadata();
    const DataTable table = create_alignment_table_from_read_holder(holder);
    if (table.row_count() == 0) {
        // No row, no primary alignment.
        metadata.alignment_data.reset();
        return;
    }
    // The int8 value is kept as a single character in the direction string.
    const auto direction = static_cast<char>(first_row<std::int8_t>(table, "Direction"));

    // emplace replaces any earlier group, so the += counts below start from a freshly constructed
    // group, not from earlier totals.
    auto& alignment = metadata.alignment_data.emplace();
    const auto& genome_field = find_field(table, "Genome");
    // Genome is read straight from the row bytes: the bound is the field's size plus one, cut to
    // the bytes left in the row, so strnlen stops at a terminator or at that bound. E.g. offset 0,
    // size 253 and a 320-byte row give min(254, 320) = 254.
    const std::uint64_t genome_width =
        std::min<std::uint64_t>(genome_field.size + 1, table.row_size() - std::min(genome_field.offset, table.row_size()));
    const char* genome = reinterpret_cast<const char*>(table.data() + genome_field.offset);
    alignment.genome.assign(genome, strnlen(genome, genome_width));
    alignment.direction.assign(1, direction);

    alignment.genome_start = first_row<std::int32_t>(table, "GenomeStart");
    alignment.genome_end = first_row<std::int32_t>(table, "GenomeEnd");
    alignment.strand_start = first_row<std::int32_t>(table, "StrandStart");
    alignment.strand_end = first_row<std::int32_t>(table, "StrandEnd");
    alignment.num_events = first_row<std::int32_t>(table, "NumEvents");
    alignment.num_insertions = first_row<std::int32_t>(table, "NumInsertions");
    alignment.num_deletions = first_row<std::int32_t>(table, "NumDeletions");
    alignment.num_aligned = first_row<std::int32_t>(table, "NumAligned");
    alignment.num_correct = first_row<std::int32_t>(table, "NumCorrect");
    alignment.coverage = first_row<float>(table, "Coverage");
    alignment.identity = first_row<float>(table, "Identity");
    alignment.accuracy = first_row<float>(table, "Accuracy");
    alignment.strand_score = first_row<std::int32_t>(table, "StrandScore");
    alignment.mapping_quality = first_row<std::int32_t>(table, "MappingQuality");
    alignment.bed_hits = first_row<std::int32_t>(table, "BedHits");

    // A row starting at reference position 0 is not counted as an alignment.
    const auto starts = table.view_field<std::int32_t>("GenomeStart");
    const auto secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto supplementary = table.view_field<std::uint8_t>("IsSupplementary");
    // Every row, the primary included, is counted: rows with starts 100, 0, 5 and secondary flags
    // 0, 1, 0 give 2 alignments and 1 secondary alignment.
    for (std::uint64_t row = 0; row < table.row_count(); ++row) {
        alignment.num_alignments += starts[row] != 0 ? 1 : 0;
        alignment.num_secondary_alignments += secondary[row] != 0 ? 1 : 0;
        alignment.num_supplementary_alignments += supplementary[row] != 0 ? 1 : 0;
    }
}

// Only presence is tested; a data set with no rows still counts.
bool ReadAlignmentHelper::read_holder_contains_alignment_data(const ReadHolder& holder) {
    return holder.datasets.count(dataset::align_results) != 0;
}

// The read's fields are built without a configuration, so they never include the BED-hit field;
// the read-group fields follow them.
std::string ReadAlignmentHelper::extract_fastq_header_line(const interfaces::ReadMetadata& metadata) {
    namespace tags = bam_file_tags;
    check_sam_field_text(metadata.strand_id, "the strand id");
    std::vector<std::string> fields = get_read_field_tags(metadata, nullptr);

    // Empty values are written as "unknown", e.g. an empty model version gives a read group ending
    // in "_unknown".
    const auto or_unknown = [](const std::string& text) -> std::string_view {
        return text.empty() ? std::string_view("unknown") : std::string_view(text);
    };
    const auto& barcode = metadata.barcode_data;
    std::string read_group = std::string(tags::READ_GROUP_ID_TAG) + metadata.run_id + "_" +
                             std::string(or_unknown(metadata.model_version_id));
    // Any non-empty arrangement joins the read group, the unclassified one included.
    if (barcode && !barcode->arrangement.empty()) {
        read_group += "_" + barcode->arrangement;
    }
    fields.push_back(std::move(read_group));
    fields.push_back(std::string(tags::RUN_START_TIME_TAG) + std::string(or_unknown(metadata.exp_start_time)));
    fields.push_back(std::string(tags::FLOWCELL_ID_TAG) + std::string(or_unknown(metadata.flow_cell_id)));
    fields.push_back(std::string(tags::SAMPLE_ID_TAG) + std::string(or_unknown(metadata.sample_id)));
    if (!metadata.gpu_name.empty()) {
        fields.push_back(std::string(tags::GPU_NAME_TAG) + metadata.gpu_name);
    }
    // The barcode fields, unlike the read group, skip the unclassified arrangement.
    if (barcode && !barcode->arrangement.empty() && barcode->arrangement != kravel::UNCLASSIFIED) {
        fields.push_back(std::string(tags::BARCODE_TAG) + barcode->arrangement);
        fields.push_back(std::string(tags::BARCODE_ALIAS_TAG) + barcode->alias);
    }

    std::ostringstream line;
    // Every field is checked as it is written, so a tab or line end in any value throws instead of
    // splitting the header.
    line << '@' << metadata.strand_id;
    for (const std::string& field : fields) {
        check_sam_field_text(field, "a read-group field");
        line << '\t' << field;
    }
    return line.str();
}

std::string ReadAlignmentHelper::create_move_table_string_from_read_holder(const ReadHolder& holder) {
    const DataSetData* moves = find_data_set(holder, dataset::movement);
    if (moves == nullptr) {
        return std::string();
    }
    // The stride lives in the basecall group; a read put together by hand may
    // carry moves without one, and then has no move field.
    const auto& basecall = holder.metadata().basecall_data;
    if (!basecall) {
        return std::string();
    }
    const VecView<const std::uint8_t> view = byte_view(*moves);
    // Only the low byte of model_stride is kept and read as signed: 5 stays 5, while 0x1FE becomes
    // -2.
    const auto stride = static_cast<std::int8_t>(static_cast<std::uint8_t>(basecall->model_stride & 0xFF));
    std::string output;
    std::string error;
    // A failed generation gives no move field rather than an exception, and the error text is
    // dropped.
    if (!plim::bam::util::generate_move_table_string(output, view, stride, error)) {
        return std::string();
    }
    return output;
}

std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& holder) {
    std::vector<AlignmentSamLine> results;
    if (!read_holder_contains_alignment_data(holder)) {
        return results;
    }
    const DataTable table = create_alignment_table_from_read_holder(holder);
    const auto hits = table.view_field<std::int32_t>("BedHits");
    const interfaces::ReadMetadata& metadata = holder.metadata();
    // Row n takes the n-th SAM line; BED lines are consumed in order, each row taking as many as
    // its BedHits.
    LineReader sam_lines(metadata.sam_record);
    LineReader bed_lines(metadata.bed_lines);
    results.reserve(table.row_count());
    for (std::uint64_t row = 0; row < table.row_count(); ++row) {
        AlignmentSamLine line;
        line.sam_line = sam_lines.next();
        const std::int32_t count = std::min(hits[row], MAX_BED_HITS_PER_ALIGNMENT);
        for (std::int32_t i = 0; i < count; ++i) {
            line.bed_lines.push_back(bed_lines.next());
        }
        results.push_back(std::move(line));
    }
    return results;
}

std::vector<ReadAlignmentHelper::AlignmentSamLine> ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
    const ReadHolder& holder, std::uint8_t base_mod_threshold, bool include_moves) {
    const interfaces::ReadMetadata& metadata = holder.metadata();
    std::vector<AlignmentSamLine> results;
    if (read_holder_contains_alignment_data(holder)) {
        results = extract_alignment_sam_and_bed_lines_from_read_holder(holder);
        // A table without rows is a read without an alignment.
        if (!results.empty()) {
            const std::string& primary = results.front().sam_line;
            // A SAM line has 11 mandatory fields and so at least 10 tabs; this also guarantees
            // that the tab searches below find the third field.
            if (std::count(primary.begin(), primary.end(), '\t') < 10) {
                throw std::runtime_error("Malformed alignment SAM line: \n" + primary);
            }
            // RNAME is the third field: "r1\t0\tchr1\t..." gives rname_start 5 and rname_end 9.
            const std::size_t rname_start = primary.find('\t', primary.find('\t') + 1) + 1;
            const std::size_t rname_end = primary.find('\t', rname_start);
            // "*": the server found no alignment; the read is written unmapped.
            if (primary.compare(rname_start, rname_end - rname_start, "*") == 0) {
                // Clearing drops every row's lines, BED lines included, so the single unmapped
                // line below replaces them all.
                results.clear();
            }
        }
    }

    if (results.empty()) {
        AlignmentSamLine& unmapped = results.emplace_back();
        // A duplex read is named by its two strands joined with ";".
        const std::string name = metadata.duplex_strands ? metadata.duplex_strands->duplex_strand_1 + ";" +
                                                               metadata.duplex_strands->duplex_strand_2
                                                         : metadata.strand_id;
        const std::string& sequence = read_sequence(holder);
        const DataSetData* qstring = find_data_set(holder, dataset::qstring);
        if (qstring == nullptr) {
            throw std::runtime_error("Read " + metadata.read_id +
                                     " does not contain a qstring! Cannot generate SAM line.");
        }
        const std::string& qualities = owned_text(*qstring);
        // The texts are checked before the line is made, so none can add a field or end the line
        // early.
        check_sam_field_text(name, "the read name");
        check_sam_field_text(sequence, "the sequence");
        check_sam_field_text(qualities, "the quality string");
        std::string error;
        if (!plim::bam::util::make_unmapped_sam_line(unmapped.sam_line, name, sequence, qualities, error)) {
            throw std::runtime_error("make_unmapped_sam_line failed: " + error);
        }
    }

    std::string& first_line = results.front().sam_line;
    // The base-modification fields go on the first line only; a read without a basecall group
    // passes an empty alphabet and context.
    if (const DataSetData* probabilities = find_data_set(holder, dataset::base_mod_probs)) {
        static const std::string NO_TEXT;
        const auto& basecall = metadata.basecall_data;
        const std::string& alphabet = basecall ? basecall->base_mod_alphabet : NO_TEXT;
        const std::string& context = basecall ? basecall->base_mod_context : NO_TEXT;
        // An empty mask is passed as null, which generate_modbase_string treats as no call mask.
        const std::vector<bool>* call_mask =
            basecall && !basecall->base_mod_mask.empty() ? &basecall->base_mod_mask : nullptr;
        const VecView<const std::uint8_t> view = byte_view(*probabilities);
        const std::string& sequence = read_sequence(holder);
        std::string output;
        std::string error;
        if (!plim::bam::util::generate_modbase_string(output, sequence, alphabet, context, call_mask, view,
                                                       base_mod_threshold, error)) {
            throw std::runtime_error("generate_modbase_string failed: " + error);
        }
        // An empty result adds nothing, so no stray tab is left at the end of the line.
        if (!output.empty()) {
            first_line += '\t';
            first_line += output;
        }
    }
    if (include_moves) {
        const std::string moves = create_move_table_string_from_read_holder(holder);
        if (!moves.empty()) {
            first_line += '\t';
            first_line += moves;
        }
    }
    // The read's own fields come last and are built with the configuration here, so the BED-hit
    // field can appear.
    for (const std::string& field : get_read_field_tags(metadata, holder.configuration)) {
        first_line += '\t';
        first_line += field;
    }
    return results;
}

}  // namespace common
