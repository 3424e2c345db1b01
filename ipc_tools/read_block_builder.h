#pragma once

#include <cstddef>
#include <string>

#include <flatbuffers/flatbuffers.h>

#include "common/read_holder/read_holder.h"
#include "ipc_tools/selvo_ipc_generated.h"

namespace ipc_tools {

// Writes one ReadBlockData for `num_samples` raw samples of `read`, starting
// at sample `first_sample`, as block `block_index` of `num_blocks`. The read
// is only read. Throws std::out_of_range when the read has no raw data set or
// the block lies outside it, std::runtime_error when the raw data are not
// int16 samples, and std::bad_optional_access when the read lacks its
// digitiser offset or scaling; the builder is then left half-written and
// must be discarded. The builder must not be inside another table or vector.
flatbuffers::Offset<selvo_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                     const common::ReadHolder& read,
                                                                     std::size_t num_samples,
                                                                     std::size_t block_index,
                                                                     std::size_t num_blocks,
                                                                     std::size_t first_sample);

// The read's channel, mux and run id for duplex pairing; the null offset when
// it lacks any of them.
flatbuffers::Offset<selvo_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const common::ReadHolder& read);

// Upper bounds of what a builder needs, so that a message is written into one
// allocation: a block of `num_samples` samples of `read` (its texts counted
// at their real lengths), the envelope around it, and the batch table around
// `num_reads` blocks.
std::size_t read_block_size_bound(const common::ReadHolder& read, std::size_t num_samples);
std::size_t envelope_size_bound(const std::string& client_id);
std::size_t batch_size_bound(std::size_t num_reads);

}  // namespace ipc_tools
