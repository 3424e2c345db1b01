#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace ipc_tools {

// Bit sets travel as byte vectors, least significant bit first: bit k is bit
// (k mod 8) of byte k div 8.

// Packs bits [range_start, range_start + num_bits) of `bits`. A range beyond
// the set is a broken contract; `name` names the data in its report.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> pack_vector(std::string_view name,
                                                                   flatbuffers::FlatBufferBuilder& builder,
                                                                   const std::vector<bool>& bits,
                                                                   std::size_t range_start,
                                                                   std::size_t num_bits);

// Appends the first `num_bits` bits of `packed` to `bits`. Asking for more
// bits than `packed` holds is a broken contract: callers reading a peer's
// buffer check the size first.
void unpack_vector(std::vector<bool>& bits, const flatbuffers::Vector<std::uint8_t>& packed, std::size_t num_bits);

}  // namespace ipc_tools
