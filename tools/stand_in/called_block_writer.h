#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "ipc_tools/selvo_ipc_generated.h"
#include "tools/stand_in/read_caller.h"

// Writes a called read as the server returns it: a first called block with
// the summary results and the first part of the per-base data, then as many
// further blocks as the per-base data needs, each with its next part.
namespace stand_in::called_block_writer {

// The per-base and per-move range one block carries.
struct BlockSlice {
    std::size_t first_base = 0;
    std::size_t num_bases = 0;
    std::size_t first_move = 0;
    std::size_t num_moves = 0;
};

// Cuts the read into blocks of at most max_bases bases (0: one block). Each
// block takes the moves from the step of its first base up to the step of the
// next block's first base, so the moves of all blocks join to the full table.
std::vector<BlockSlice> plan(const CalledRead& read, std::size_t max_bases);

// The first called block (block type 2), with num_blocks = slices.size()
// unless `claimed_blocks` says otherwise. A `strand_id` already in the
// builder names the read instead of its own, so that entries can share it.
flatbuffers::Offset<selvo_ipc::ReadBlockData> write_first_block(
    flatbuffers::FlatBufferBuilder& builder, const CalledRead& read, const std::vector<BlockSlice>& slices,
    bool with_moves, std::uint32_t claimed_blocks = 0, flatbuffers::Offset<flatbuffers::String> strand_id = 0);

// Block `index` (1 or more, block type 3): only the next parts of the
// sequence, qualities, moves, probabilities and mask. `bare` leaves the read
// tag and the block index unwritten.
flatbuffers::Offset<selvo_ipc::ReadBlockData> write_next_block(flatbuffers::FlatBufferBuilder& builder,
                                                               const CalledRead& read, const BlockSlice& slice,
                                                               std::size_t index, bool with_moves,
                                                               bool bare = false);

}  // namespace stand_in::called_block_writer
