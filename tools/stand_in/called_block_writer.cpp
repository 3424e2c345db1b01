/*
 * Turns one called read into the flatbuffer blocks a reply carries. plan cuts the read's bases and
 * move table into slices. write_first_block writes the first slice together with the read's
 * summary, scaling and nested results, and write_next_block writes each later slice with only its
 * per-base parts. Both writers use write_per_base, which copies a slice's sequence, qualities,
 * moves, modification probabilities and packed mask into the builder. Callers pass the slices plan
 * returned, and any strand id offset handed in must come from the same builder.
 */
#include "tools/stand_in/called_block_writer.h"

#include <algorithm>

#include "ipc_tools/bit_vector.h"
#include "ipc_tools/result_block_writers.h"
#include "tools/stand_in/result_holder.h"

namespace stand_in::called_block_writer {

namespace {

// Offsets of one slice's per-base data, made before any table builder opens because a flatbuffer
// table cannot be started while another object is being built; a member left null is skipped when
// added to a table, so that field is absent.
struct PerBaseParts {
    flatbuffers::Offset<flatbuffers::String> sequence;
    flatbuffers::Offset<flatbuffers::String> qstring;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> moves;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> probs;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> mask;
};

PerBaseParts write_per_base(flatbuffers::FlatBufferBuilder& builder, const CalledRead& read, const BlockSlice& slice,
                            bool with_moves) {
    PerBaseParts parts;
    parts.sequence = builder.CreateString(read.sequence.data() + slice.first_base, slice.num_bases);
    parts.qstring = builder.CreateString(read.qstring.data() + slice.first_base, slice.num_bases);
    // Moves are written only when asked for and when the slice has any; otherwise the offset stays
    // null.
    if (with_moves && slice.num_moves > 0) {
        parts.moves = builder.CreateVector(read.moves.data() + slice.first_move, slice.num_moves);
    }
    const std::size_t columns = read.base_mod_columns();
    if (columns > 0 && !read.base_mod_probs.empty()) {
        // Probabilities are stored row by row, columns values per base, so the slice starts at
        // first_base * columns: with 3 columns, first_base 10 and 5 bases it copies entries 30 to
        // 44.
        parts.probs = builder.CreateVector(read.base_mod_probs.data() + slice.first_base * columns,
                                           slice.num_bases * columns);
        if (!read.base_mod_mask.empty()) {
            // The mask is packed over the same base range and is only written alongside
            // probabilities.
            parts.mask =
                ipc_tools::pack_vector("base_mod_mask", builder, read.base_mod_mask, slice.first_base, slice.num_bases);
        }
    }
    return parts;
}

}  // namespace

std::vector<BlockSlice> plan(const CalledRead& read, std::size_t max_bases) {
    const std::size_t length = read.sequence.size();
    // A limit of 0 puts the whole read in one block, with a block size of at least one base.
    const std::size_t per_block = max_bases == 0 ? std::max<std::size_t>(length, 1) : max_bases;
    // Step index of every emitted base, to cut the move table where the bases are cut.
    std::vector<std::size_t> base_step;
    base_step.reserve(length);
    // Each nonzero move marks the step where a base is emitted, so base_step[i] is the step of
    // base i; the cuts below index it by base and rely on it holding an entry for each base.
    for (std::size_t step = 0; step < read.moves.size(); ++step) {
        if (read.moves[step] != 0) {
            base_step.push_back(step);
        }
    }
    std::vector<BlockSlice> slices;
    std::size_t first = 0;
    // A do-while, so an empty read still yields one slice, with no bases and every move.
    do {
        BlockSlice slice;
        slice.first_base = first;
        slice.num_bases = std::min(per_block, length - first);
        std::size_t next = first + slice.num_bases;
        // The first block starts at step 0 rather than at its first base's step, and the last runs
        // to the table's end, so leading and trailing zero moves are kept. Example: moves
        // 1,0,1,1,0,1 with four bases and max_bases 2 give base_step 0,2,3,5 and move ranges [0,3)
        // and [3,6).
        slice.first_move = first == 0 ? 0 : base_step[first];
        std::size_t end_move = next < base_step.size() ? base_step[next] : read.moves.size();
        slice.num_moves = end_move - slice.first_move;
        slices.push_back(slice);
        first = next;
    } while (first < length);
    return slices;
}

flatbuffers::Offset<selvo_ipc::ReadBlockData> write_first_block(flatbuffers::FlatBufferBuilder& builder,
                                                                const CalledRead& read,
                                                                const std::vector<BlockSlice>& slices,
                                                                bool with_moves, std::uint32_t claimed_blocks,
                                                                flatbuffers::Offset<flatbuffers::String> strand_id) {
    // plan always returns at least one slice, so front() has one to take.
    PerBaseParts parts = write_per_base(builder, read, slices.front(), with_moves);

    auto scaling_version = builder.CreateString(read.scaling_version);
    auto scaling = selvo_ipc::CreateScalingData(builder, read.scaling_median, read.scaling_med_abs_dev, scaling_version);

    // The nested results go through the library's writers, from a read that
    // holds them as the library keeps them. The fast mode's fixed results
    // have none, and skip the holder.
    flatbuffers::Offset<selvo_ipc::BaseModData> base_mod;
    flatbuffers::Offset<selvo_ipc::BarcodeArrangementResults> barcoding;
    flatbuffers::Offset<selvo_ipc::TrimResults> trimming;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>>> alignments;
    // When none of these results is present, the four offsets stay null and those fields are left
    // out.
    if (read.barcoding || read.trimming || !read.base_mod_alphabet.empty() || !read.alignments.empty()) {
        const common::ReadHolder holder = results_holder(read);
        base_mod = ipc_tools::append_modbase_results(builder, holder);
        barcoding = ipc_tools::append_barcoding_arrangements(builder, holder);
        trimming = ipc_tools::append_trim_results(builder, holder);
        alignments = ipc_tools::append_alignment_results(builder, holder);
    }
    flatbuffers::Offset<selvo_ipc::PolyTailData> poly_tail;
    if (read.poly_tail) {
        const auto& t = *read.poly_tail;
        poly_tail = selvo_ipc::CreatePolyTailData(builder, t.length, t.anchor, t.start_1, t.end_1, t.start_2, t.end_2);
    }
    // Shared strings let blocks written into one builder reuse a single copy of each model id.
    auto model = builder.CreateSharedString(read.model_version_id);
    auto modbase_model = builder.CreateSharedString(read.modbase_model_version_id);

    // The move count is the whole table's, or 0 when moves are left out, and the base count is the
    // whole read's, while the sequence here holds only the first slice.
    auto called = selvo_ipc::CreateCalledBlockData(
        builder, with_moves ? static_cast<std::uint32_t>(read.moves.size()) : 0,
        static_cast<std::uint32_t>(read.sequence.size()), read.mean_qscore, read.median, read.med_abs_dev,
        read.model_stride, read.trimmed_samples, parts.sequence, parts.qstring, scaling, parts.moves, base_mod,
        parts.probs, barcoding, trimming, alignments, model, modbase_model, read.strand_orientation, 0, poly_tail,
        parts.mask);

    auto read_id = builder.CreateString(read.read_id);
    // The read's own strand id is created here, before the block builder starts, since no object
    // may be created while a table is open.
    if (strand_id.IsNull()) {
        strand_id = builder.CreateString(read.strand_id);
    }
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_start_time(read.start_time);
    block.add_num_tubrin_events(read.num_tubrin_events);
    block.add_split_point(read.split_point);
    block.add_strand_id(strand_id);
    block.add_sub_tag(read.sub_tag);
    block.add_called_data(called);
    block.add_read_id(read_id);
    block.add_duration(read.duration);
    // A claimed_blocks of 0 means the real slice count.
    block.add_num_blocks(claimed_blocks != 0 ? claimed_blocks : static_cast<std::uint32_t>(slices.size()));
    block.add_block_index(0);
    block.add_read_tag(read.read_tag);
    // Type 2 marks the first called block; later blocks use type 3.
    block.add_block_type(2);
    return block.Finish();
}

flatbuffers::Offset<selvo_ipc::ReadBlockData> write_next_block(flatbuffers::FlatBufferBuilder& builder,
                                                               const CalledRead& read, const BlockSlice& slice,
                                                               std::size_t index, bool with_moves, bool bare) {
    PerBaseParts parts = write_per_base(builder, read, slice, with_moves);
    // Only per-base fields are set here; the summary stays in the first block.
    selvo_ipc::CalledBlockDataBuilder called(builder);
    called.add_base_mod_mask(parts.mask);
    called.add_base_mod_probs(parts.probs);
    called.add_moves(parts.moves);
    called.add_qstring(parts.qstring);
    called.add_sequence(parts.sequence);
    // Finished before the block builder opens, for the same nesting rule.
    auto called_offset = called.Finish();
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_sub_tag(read.sub_tag);
    block.add_called_data(called_offset);
    // Bare blocks carry only the sub tag, the called data and the block type.
    if (!bare) {
        block.add_block_index(static_cast<std::uint32_t>(index));
        block.add_read_tag(read.read_tag);
    }
    block.add_block_type(3);
    return block.Finish();
}


}  // namespace stand_in::called_block_writer
