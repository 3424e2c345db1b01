/*
 * Decodes a server's reply for one called read into a DecodedRead. It starts from a copy of the
 * submitted read's metadata, overwrites fields from the first ReadBlockData block, builds an
 * alignment table, and gathers the per-base results. Further blocks are fetched through the
 * FetchNextBlock callback, and only their per-base parts are appended. Two bounds hold throughout:
 * per-base lengths stay within a sample budget, and every allocation is counted against byte_limit
 * before it happens. Any failure records an ErrorState through fail() and returns nullopt.
 * Metadata fields the reply does not set keep the submitted read's values.
 */
#include "quorvel/called_block_decoder.h"

#include "common/read_alignment/read_alignment_helper.h"
#include "common/utilities/time_utilities.h"
#include "ipc_tools/bit_vector.h"
#include "quorvel/reply_budget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

using plim::data_wrappers::v2::DataSetData;
using plim::data_wrappers::v2::DataTable;

// Wire orientation values map to their text form. Any other value makes the block malformed.
const std::map<int, std::string> strand_orientation_lut{{-1, "-"}, {0, "?"}, {1, "+"}};

// The "Genome" column holds 253 characters and the terminator.
constexpr size_t MAX_GENOME_NAME_LENGTH = 252;
// GENOME_COLUMN_SIZE appears only in the error message. The length check uses
// MAX_GENOME_NAME_LENGTH, which leaves one byte for the terminator.
constexpr size_t GENOME_COLUMN_SIZE = 253;

// Reservations follow the server's totals only up to this size, and never
// beyond what the read may yield; past it the buffers grow with what actually
// arrives.
constexpr uint64_t MAX_RESERVATION = uint64_t(64) << 20;

// Takes the smallest of the three. For example, wanted 10^9 with a limit of 4000 reserves 4000,
// and any larger pair is capped at 64 MiB (67108864).
uint64_t bounded_reservation(uint64_t wanted, uint64_t limit) {
    return std::min({wanted, limit, MAX_RESERVATION});
}

// Whether `adding` more elements keep a buffer of `held` within `limit`.
bool fits(uint64_t held, uint64_t adding, uint64_t limit) {
    // The check is written so nothing can overflow. For example, with held 10, adding 5 and limit
    // 12: 5 ≤ 12 passes, but 10 ≤ 7 fails.
    return adding <= limit && held <= limit - adding;
}

template <typename Vector>
uint64_t size_of(const Vector* elements) {
    // A missing flatbuffers vector counts as empty, both here and in append_bytes.
    return elements ? uint64_t(elements->size()) : 0;
}

template <typename Vector>
void append_bytes(std::vector<uint8_t>& out, const Vector* bytes) {
    if (bytes) {
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
}

// Finds the byte offset of the named column within a table row. Throws std::out_of_range if no
// field has that name.
size_t column_offset(const DataTable& table, const std::string& name) {
    for (const auto& field : table.fields()) {
        if (field.name == name) {
            return field.offset;
        }
    }
    throw std::out_of_range("map::at");
}

template <typename T>
void set_cell(DataTable& table, const char* column, uint64_t row, T value) {
    table.view_field<T>(column)[row] = value;
}

uint64_t alignment_row_size() {
    // The row size is taken once from a table with zero rows. It is then multiplied by the row
    // count to cost a real table. Initialising a function-local static happens once, even across
    // threads.
    static const uint64_t row_size = common::ReadAlignmentHelper::create_alignment_table(0).row_size();
    return row_size;
}

// A buffer reserved for a claimed size that did not arrive gives the rest back.
template <typename Buffer>
void release_unused(Buffer& buffer) {
    // shrink_to_fit is only a request, and it is made only when the capacity exceeds the size.
    if (buffer.capacity() > buffer.size()) {
        buffer.shrink_to_fit();
    }
}

}  // namespace

CalledBlockDecoder::CalledBlockDecoder(FetchNextBlock fetch_next_block)
        : m_fetch_next_block(std::move(fetch_next_block)) {}

// Returns nullopt so that decode can write `return fail(...)` directly.
std::nullopt_t CalledBlockDecoder::fail(ConnectionError code, std::string message) {
    m_error_state = {code, std::move(message)};
    return std::nullopt;
}

std::optional<DecodedRead> CalledBlockDecoder::decode(const selvo_ipc::ReadBlockData& block,
                                                      const common::ReadHolder& submitted,
                                                      uint64_t sample_budget,
                                                      uint64_t byte_limit) {
    // Clears any error left by a previous decode, so error_state reflects only this call.
    m_error_state = ErrorState{};
    const uint64_t read_tag = block.read_tag();
    const std::string tag_text = std::to_string(read_tag);
    const auto malformed = [&](const std::string& what) {
        return fail(ConnectionError::bad_reply,
                    "Malformed called block for read " + tag_text + ": " + what);
    };
    const uint64_t samples = samples_sent(submitted);
    // The budget never exceeds the samples that were sent. Every per-base length below is checked
    // against this reduced value.
    sample_budget = std::min(sample_budget, samples);
    const auto beyond_budget = [&](const char* what) {
        return malformed(std::string(what) + " beyond what " + std::to_string(sample_budget) +
                         " samples of the read can yield");
    };
    const auto beyond_bytes = [&] {
        return fail(ConnectionError::bad_reply,
                    "Called read " + tag_text + " holds more than the " + std::to_string(byte_limit) +
                            " bytes that the reads in flight leave room for");
    };
    // What the results built so far hold, counted before each buffer grows:
    // no reply can make the client allocate past the limit, whatever it
    // claims and however often it points at one of its own strings.
    uint64_t held = 0;
    // Never wraps around. Once held reaches byte_limit, room is 0.
    const auto room = [&] { return byte_limit - std::min(held, byte_limit); };
    // A refused take leaves held unchanged.
    const auto take = [&](uint64_t bytes) {
        if (bytes > room()) {
            return false;
        }
        held += bytes;
        return true;
    };
    // The per-base parts of one block: bases, qualities, moves,
    // probabilities, and the call mask's bits.
    const auto take_per_base = [&](const selvo_ipc::CalledBlockData& data) {
        // The checks stop at the first refusal. The mask is costed as packed bits, so 1000 bases
        // count as 125 bytes.
        const uint64_t bases = data.sequence()->size();
        return take(bases) && take(data.qstring()->size()) && take(size_of(data.moves())) &&
               take(size_of(data.base_mod_probs())) && take(data.base_mod_mask() ? bases / 8 : 0);
    };

    DecodedRead decoded;
    decoded.read_tag = read_tag;
    decoded.sub_tag = block.sub_tag();
    // The record starts as a copy of the caller's (the limit allows for the
    // record the read already holds), and a part has its own cost.
    if (!take(reply_bytes(submitted.metadata())) || (decoded.sub_tag != 0 && !take(PART_COST))) {
        return beyond_bytes();
    }
    // Copied only after its cost has been taken.
    decoded.metadata = submitted.metadata();
    auto& metadata = decoded.metadata;
    // Each text of the reply is counted before it is copied.
    const auto copy_text = [&](std::string& target, const flatbuffers::String* text) {
        // What it replaces goes.
        held -= std::min<uint64_t>(held, target.size());
        // On refusal, decode returns failure at once, so it does not matter that `target` still
        // holds the old text.
        if (!take(text->size())) {
            return false;
        }
        target.assign(text->c_str(), text->size());
        return true;
    };

    if (!block.strand_id()) {
        return malformed("no strand id");
    }
    if (!copy_text(metadata.strand_id, block.strand_id())) {
        return beyond_bytes();
    }
    // Duplex strands are recorded only when both are present. If only one is present, the copied
    // record's duplex data is left untouched.
    if (block.duplex_strand_1() && block.duplex_strand_2()) {
        auto& duplex = metadata.duplex_strands.emplace();
        if (!copy_text(duplex.duplex_strand_1, block.duplex_strand_1()) ||
            !copy_text(duplex.duplex_strand_2, block.duplex_strand_2())) {
            return beyond_bytes();
        }
    }
    metadata.is_duplex_parent = block.is_duplex_parent();

    const uint64_t duration = block.duration();
    // A zero duration is reported as a plain failure rather than a bad reply.
    if (duration == 0) {
        return fail(ConnectionError::failed,
                    "Duration metadata missing for submitted read: " + tag_text);
    }
    metadata.duration = duration;
    const std::optional<uint64_t> old_start_time = metadata.start_time;
    const uint64_t new_start_time = block.start_time();
    metadata.start_time = new_start_time;
    // The time stamp moves forward by the whole seconds between the old and new start times. For
    // example, old 1000, new 9000 at 4000 Hz gives 2.0 s, so 2 seconds are added. It stays
    // unchanged if the start time did not advance, there is no time stamp or rate, or the elapsed
    // time rounds to 0.
    if (old_start_time && new_start_time > *old_start_time && !metadata.time_stamp.empty() &&
        metadata.sampling_rate > 0.0f) {
        const float elapsed = float(new_start_time - *old_start_time) / metadata.sampling_rate;
        const long seconds = std::lround(elapsed);
        if (seconds > 0) {
            metadata.time_stamp = common::adjust_time(metadata.time_stamp, seconds);
        }
    }
    metadata.num_tubrin_events = block.num_tubrin_events();

    const selvo_ipc::CalledBlockData* called = block.called_data();
    if (!called) {
        return malformed("no called data");
    }
    if (!called->model_version_id()) {
        return malformed("no model version id");
    }
    if (!called->sequence() || !called->qstring()) {
        return malformed("no sequence or quality string");
    }
    const auto orientation = strand_orientation_lut.find(called->strand_orientation());
    if (orientation == strand_orientation_lut.end()) {
        return malformed("strand orientation " + std::to_string(called->strand_orientation()));
    }
    const uint64_t trimmed_samples = called->trimmed_samples();
    // This check guarantees that `duration - trimmed_samples` below cannot wrap.
    if (trimmed_samples > duration) {
        return malformed("more trimmed samples than samples");
    }

    // Replaces any basecall data that came with the submitted record.
    metadata.basecall_data = interfaces::ReadMetadata::BasecallData{};
    auto& basecall = *metadata.basecall_data;
    basecall.mean_qscore = called->mean_qscore();
    basecall.median = called->median();
    basecall.med_abs_dev = called->med_abs_dev();
    basecall.model_stride = called->model_stride();
    if (!copy_text(metadata.model_version_id, called->model_version_id())) {
        return beyond_bytes();
    }
    // Cleared so the submitted read's value does not survive when the reply has none.
    metadata.modbase_model_version_id.clear();
    if (called->modbase_model_version_id() &&
        !copy_text(metadata.modbase_model_version_id, called->modbase_model_version_id())) {
        return beyond_bytes();
    }
    metadata.trimmed_samples = trimmed_samples;
    // A negative split point leaves the copied value in place.
    if (block.split_point() >= 0) {
        metadata.split_point = block.split_point();
    }
    if (const auto* poly_tail = called->poly_tail()) {
        metadata.poly_tail_data = interfaces::ReadMetadata::PolyTailData{};
        auto& tail = *metadata.poly_tail_data;
        tail.poly_tail_length = poly_tail->poly_tail_length();
        tail.poly_tail_anchor = poly_tail->poly_tail_anchor();
        tail.poly_tail_start_1 = poly_tail->poly_tail_start_1();
        tail.poly_tail_end_1 = poly_tail->poly_tail_end_1();
        tail.poly_tail_start_2 = poly_tail->poly_tail_start_2();
        tail.poly_tail_end_2 = poly_tail->poly_tail_end_2();
    }
    metadata.strand_orientation = orientation->second;
    if (called->umi_tag_sequence() && !copy_text(metadata.umi_tag_sequence, called->umi_tag_sequence())) {
        return beyond_bytes();
    }
    metadata.trimmed_duration = duration - trimmed_samples;
    const uint64_t stride = basecall.model_stride;
    // A stride of 0 gives 0 events instead of dividing by zero. For example, duration 12000 and
    // stride 5 give 2400 events, and a trimmed duration of 11000 gives 2200.
    basecall.num_events = stride ? duration / stride : 0;
    basecall.trimmed_events = stride ? metadata.trimmed_duration / stride : 0;
    // The server's claimed length is used for reservations and for the final probability check. It
    // is not compared with the sequence actually sent.
    const uint64_t sequence_length = called->sequence_length();
    basecall.sequence_length = sequence_length;

    // These checks cover only the first block. Further blocks are checked in the loop against the
    // running totals.
    if (called->sequence()->size() > sample_budget || called->qstring()->size() > sample_budget) {
        return beyond_budget("bases or qualities");
    }
    if (size_of(called->moves()) > sample_budget) {
        return beyond_budget("moves");
    }

    if (const auto* scaling = called->scaling()) {
        basecall.scaling_median = scaling->scaling_median();
        basecall.scaling_med_abs_dev = scaling->scaling_med_abs_dev();
        if (scaling->scaling_version() && !copy_text(basecall.scaling_version, scaling->scaling_version())) {
            return beyond_bytes();
        }
    }
    if (const auto* trimming = called->trimming()) {
        metadata.barcode_trims =
                interfaces::ReadMetadata::BarcodeTrims{trimming->trim_front(), trimming->trim_rear()};
    }
    if (const auto* barcoding = called->barcoding()) {
        // All five parts are required before anything is copied.
        if (!barcoding->arrangement() || !barcoding->kit() || !barcoding->variant() ||
            !barcoding->front() || !barcoding->rear()) {
            return malformed("incomplete barcoding results");
        }
        metadata.barcode_data = interfaces::ReadMetadata::BarcodeData{};
        auto& barcode = *metadata.barcode_data;
        if (!copy_text(barcode.arrangement, barcoding->arrangement()) || !copy_text(barcode.kit, barcoding->kit()) ||
            !copy_text(barcode.variant, barcoding->variant())) {
            return beyond_bytes();
        }
        barcode.score = barcoding->score();
        barcode.front_score = barcoding->front()->score();
        barcode.front_begin_index = barcoding->front()->index();
        barcode.front_foundseq_length = barcoding->front()->foundseq_length();
        barcode.rear_score = barcoding->rear()->score();
        barcode.rear_end_index = barcoding->rear()->index();
        barcode.rear_foundseq_length = barcoding->rear()->foundseq_length();
    }
    if (const auto* base_mod = called->base_mod()) {
        if (!base_mod->base_mod_alphabet() || !base_mod->base_mod_long_names() ||
            !base_mod->base_mod_context()) {
            return malformed("incomplete base modification model");
        }
        if (!copy_text(basecall.base_mod_alphabet, base_mod->base_mod_alphabet()) ||
            !copy_text(basecall.base_mod_long_names, base_mod->base_mod_long_names()) ||
            !copy_text(basecall.base_mod_context, base_mod->base_mod_context())) {
            return beyond_bytes();
        }
        // An empty alphabet is rejected because the probability column count is derived from it.
        if (basecall.base_mod_alphabet.empty()) {
            return malformed("empty base modification alphabet");
        }
    }
    if (const auto* alignments = called->alignments(); alignments && alignments->size() > 0) {
        const uint64_t rows = alignments->size();
        // Costs every row, plus the record's share, before the table is allocated.
        // saturating_product keeps a huge row count from wrapping.
        if (!take(saturating_product(rows, alignment_row_size())) || !take(ALIGNMENT_METADATA_BYTES)) {
            return beyond_bytes();
        }
        DataTable table = common::ReadAlignmentHelper::create_alignment_table(rows);
        const size_t genome_offset = column_offset(table, "Genome");
        std::string sam_text;
        std::string bed_text;
        for (uint64_t row = 0; row < rows; ++row) {
            const auto* alignment = alignments->Get(flatbuffers::uoffset_t(row));
            if (!alignment || !alignment->genome()) {
                return malformed("alignment without genome name");
            }
            const auto* genome = alignment->genome();
            // At most 252 characters, so the name plus its terminator fit in the column.
            if (genome->size() > MAX_GENOME_NAME_LENGTH) {
                return fail(ConnectionError::bad_reply,
                            "Alignment genome name " + genome->str() + " exceeds maximum allowed size of " +
                                    std::to_string(GENOME_COLUMN_SIZE));
            }
            // Copies the name bytes, then writes the terminator directly after them.
            std::memcpy(table.data() + row * table.row_size() + genome_offset, genome->c_str(),
                        genome->size());
            table.data()[row * table.row_size() + genome_offset + genome->size()] = 0;
            set_cell<char>(table, "Direction", row, char(alignment->direction()));
            set_cell<int32_t>(table, "GenomeStart", row, alignment->genome_start());
            set_cell<int32_t>(table, "GenomeEnd", row, alignment->genome_end());
            set_cell<int32_t>(table, "StrandStart", row, alignment->strand_start());
            set_cell<int32_t>(table, "StrandEnd", row, alignment->strand_end());
            set_cell<int32_t>(table, "NumEvents", row, alignment->num_events());
            set_cell<int32_t>(table, "NumInsertions", row, alignment->num_insertions());
            set_cell<int32_t>(table, "NumDeletions", row, alignment->num_deletions());
            set_cell<int32_t>(table, "NumAligned", row, alignment->num_aligned());
            set_cell<int32_t>(table, "NumCorrect", row, alignment->num_correct());
            set_cell<float>(table, "Coverage", row, alignment->coverage());
            set_cell<float>(table, "Identity", row, alignment->identity());
            set_cell<float>(table, "Accuracy", row, alignment->accuracy());
            set_cell<int32_t>(table, "StrandScore", row, alignment->strand_score());
            set_cell<int32_t>(table, "BedHits", row, alignment->bed_hits());
            set_cell<int32_t>(table, "MappingQuality", row, alignment->mapping_quality());
            set_cell<uint8_t>(table, "IsSecondary", row, alignment->is_secondary() ? 1 : 0);
            set_cell<uint8_t>(table, "IsSupplementary", row, alignment->is_supplementary() ? 1 : 0);
            // Rows may all name one string of the reply: each copy counts.
            const uint64_t sam_bytes = (row > 0 ? 1 : 0) + size_of(alignment->sam_record());
            // A BED separator goes in only when text already exists and this row has hits.
            const bool bed_separator = !bed_text.empty() && alignment->bed_hits() != 0;
            const uint64_t bed_bytes = (bed_separator ? 1 : 0) + size_of(alignment->bed_lines());
            if (!take(sam_bytes) || !take(bed_bytes)) {
                return beyond_bytes();
            }
            if (row > 0) {
                sam_text += "\n";
            }
            if (alignment->sam_record()) {
                sam_text.append(alignment->sam_record()->c_str(), alignment->sam_record()->size());
            }
            if (bed_separator) {
                bed_text += "\n";
            }
            if (alignment->bed_lines()) {
                bed_text.append(alignment->bed_lines()->c_str(), alignment->bed_lines()->size());
            }
        }
        // When no row has SAM text, the record keeps whatever sam_record it was copied with. The
        // same holds for bed_lines.
        if (!sam_text.empty()) {
            release_unused(sam_text);
            metadata.sam_record = std::move(sam_text);
        }
        if (!bed_text.empty()) {
            release_unused(bed_text);
            metadata.bed_lines = std::move(bed_text);
        }
        decoded.datasets[dataset::align_results].own(std::move(table));
    }

    // The per-base results. Reservations follow the server's totals only as
    // far as the read's samples and the bytes left allow.
    uint64_t columns = 0;
    if (!basecall.base_mod_alphabet.empty()) {
        // Columns are space-separated entries: an alphabet with two spaces gives 3 columns. Zero
        // columns means no probabilities are expected.
        columns = 1 + uint64_t(std::count(basecall.base_mod_alphabet.begin(), basecall.base_mod_alphabet.end(), ' '));
    }
    // One row of probabilities per base at most.
    const uint64_t probability_limit = saturating_product(sample_budget, columns);
    // Checked before any buffer grows. For example, 4000 budgeted samples and 3 columns allow at
    // most 12000 bytes.
    if (size_of(called->base_mod_probs()) > probability_limit) {
        return beyond_budget("base modification probabilities");
    }
    // The first block's per-base parts are costed here, before the reservations below.
    if (!take_per_base(*called)) {
        return beyond_bytes();
    }
    std::string sequence;
    std::string qstring;
    // The claimed length is trusted only up to the budget, the bytes left and 64 MiB. A claim of
    // 10^9 with a budget of 4000 reserves 4000.
    sequence.reserve(bounded_reservation(sequence_length, std::min(sample_budget, room())));
    qstring.reserve(bounded_reservation(sequence_length, std::min(sample_budget, room())));
    sequence.append(called->sequence()->c_str(), called->sequence()->size());
    qstring.append(called->qstring()->c_str(), called->qstring()->size());

    std::vector<uint8_t> moves;
    if (called->moves()) {
        moves.reserve(bounded_reservation(called->num_moves(), std::min(sample_budget, room())));
    }
    append_bytes(moves, called->moves());

    std::vector<uint8_t> probabilities;
    if (columns > 0) {
        // Both factors are below 2^32, so the product fits in 64 bits.
        probabilities.reserve(bounded_reservation(sequence_length * columns, std::min(probability_limit, room())));
        basecall.base_mod_mask.reserve(bounded_reservation(sequence_length, std::min(sample_budget, room())));
    }
    append_bytes(probabilities, called->base_mod_probs());

    // The mask must hold at least one bit per base, and exactly `bases` bits are appended. For
    // example, 10 bases need 2 bytes (16 bits ≥ 10).
    auto append_mask = [&](const flatbuffers::Vector<uint8_t>* mask, size_t bases) {
        if (!mask) {
            return true;
        }
        if (uint64_t(mask->size()) * 8 < bases) {
            return false;
        }
        ipc_tools::unpack_vector(basecall.base_mod_mask, *mask, bases);
        return true;
    };
    if (!append_mask(called->base_mod_mask(), called->sequence()->size())) {
        return malformed("base modification mask shorter than the sequence");
    }

    // Every further block costs a request; a read cannot need more blocks
    // than it has samples. The count the server claims is only believed that
    // far: its own duration is no bound.
    const uint64_t num_blocks = block.num_blocks();
    // A block count of 0 or 1 fetches nothing further.
    if (num_blocks > samples) {
        return malformed("block count " + std::to_string(num_blocks) + " beyond the " +
                         std::to_string(samples) + " samples of the read");
    }
    // Each further block is asked for by the strand id, so every request
    // holds one more copy of it while it is sent.
    if (num_blocks > 1 && !take(metadata.strand_id.size())) {
        return beyond_bytes();
    }
    // Block 0 is the one passed in, so fetching starts at index 1.
    for (uint32_t index = 1; index < num_blocks; ++index) {
        ipc_tools::Message reply;
        // On failure, the callback's error state stands as the decoder's error.
        if (!m_fetch_next_block(index, metadata.strand_id, reply, m_error_state)) {
            return std::nullopt;
        }
        // The union accessor yields null when the reply holds another message type.
        const auto* next = reply.get_message_data()->content_as_ReadBlockData();
        if (!next || !next->called_data()) {
            return malformed("further block without called data");
        }
        // Nothing but the per-base parts of a further block is read: a tag or
        // an index left at its default (absent) is no contradiction.
        const bool other_read = next->read_tag() != 0 && next->read_tag() != block.read_tag();
        const bool other_index = next->block_index() != 0 && next->block_index() != index;
        if (other_read || other_index) {
            return malformed("further block " + std::to_string(next->block_index()) + " of read " +
                             std::to_string(next->read_tag()) + " where block " +
                             std::to_string(index) + " was asked for");
        }
        const auto* next_called = next->called_data();
        if (!next_called->sequence() || !next_called->qstring()) {
            return malformed("further block without sequence or quality string");
        }
        // Each limit is checked against the sizes accumulated so far.
        if (!fits(sequence.size(), next_called->sequence()->size(), sample_budget) ||
            !fits(qstring.size(), next_called->qstring()->size(), sample_budget)) {
            return beyond_budget("bases or qualities");
        }
        if (!fits(moves.size(), size_of(next_called->moves()), sample_budget)) {
            return beyond_budget("moves");
        }
        if (!fits(probabilities.size(), size_of(next_called->base_mod_probs()), probability_limit)) {
            return beyond_budget("base modification probabilities");
        }
        if (!take_per_base(*next_called)) {
            return beyond_bytes();
        }
        const uint64_t bases = next_called->sequence()->size();
        sequence.append(next_called->sequence()->c_str(), bases);
        qstring.append(next_called->qstring()->c_str(), next_called->qstring()->size());
        append_bytes(moves, next_called->moves());
        append_bytes(probabilities, next_called->base_mod_probs());
        if (!append_mask(next_called->base_mod_mask(), bases)) {
            return malformed("base modification mask shorter than the sequence");
        }
    }

    // When probabilities arrive, they must match exactly. For example, 100 bases and 3 columns
    // need 300 bytes. No probabilities at all is accepted.
    if (!probabilities.empty() && uint64_t(probabilities.size()) != sequence_length * columns) {
        return malformed("base modification probabilities of " +
                         std::to_string(probabilities.size()) + " bytes for " +
                         std::to_string(sequence_length) + " bases and " + std::to_string(columns) +
                         " columns");
    }

    // Each release happens after all blocks are appended, returning reservations the reply did not
    // fill.
    release_unused(sequence);
    release_unused(qstring);
    release_unused(moves);
    release_unused(probabilities);
    release_unused(basecall.base_mod_mask);
    decoded.datasets[dataset::sequence].own(std::move(sequence));
    decoded.datasets[dataset::qstring].own(std::move(qstring));
    // Sequence and qualities are always stored. Moves and probabilities are stored only when
    // non-empty.
    if (!moves.empty()) {
        decoded.datasets[dataset::movement].own(std::move(moves));
    }
    if (!probabilities.empty()) {
        // Stored with shape (sequence_length, columns).
        decoded.datasets[dataset::base_mod_probs].own(std::move(probabilities), sequence_length,
                                                      columns);
    }
    // The exact cost, as the read buffer will count it once the results are
    // in place (with room for the first alignment row's copy in the record).
    decoded.reply_bytes = reply_bytes(decoded.metadata) + reply_bytes(decoded.datasets) +
                          (decoded.datasets.count(dataset::align_results) ? ALIGNMENT_METADATA_BYTES : 0) +
                          (decoded.sub_tag != 0 ? PART_COST : 0);
    // A final check of the exact cost, computed the way the read buffer will count it.
    if (decoded.reply_bytes > byte_limit) {
        return beyond_bytes();
    }
    return decoded;
}

}  // namespace quorvel
