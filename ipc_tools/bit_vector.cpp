/*
 * Converts between std::vector<bool> and the least-significant-bit-first byte vectors of
 * flatbuffers. Packing writes a slice of the set into the builder; unpacking appends bits from a
 * received vector.
 */
#include "ipc_tools/bit_vector.h"

#include <string>

#include "common/contract/contract.h"

namespace ipc_tools {

namespace {
constexpr std::size_t BITS_PER_BYTE = 8;
}  // namespace

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> pack_vector(std::string_view name,
                                                                   flatbuffers::FlatBufferBuilder& builder,
                                                                   const std::vector<bool>& bits,
                                                                   std::size_t range_start,
                                                                   std::size_t num_bits) {
    const auto& vector = bits;
    // Each part on its own first, so that the sum below cannot wrap.
    QUORVEL_CONTRACT_MSG(range_start <= vector.size() && num_bits <= vector.size(),
                         "Read out of bounds for " + std::string(name));
    QUORVEL_CONTRACT_MSG(range_start + num_bits <= vector.size(), "Read out of bounds for " + std::string(name));

    // Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2 bytes, and 0 bits need none.
    const std::size_t num_bytes = (num_bits + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
    std::uint8_t* bytes = nullptr;
    const auto offset = builder.CreateUninitializedVector(num_bytes, &bytes);
    for (std::size_t i = 0; i < num_bytes; ++i) {
        // CreateUninitializedVector leaves the bytes unset, and the loop below only ORs in set
        // bits, so they must start at zero.
        bytes[i] = 0;
    }
    for (std::size_t k = 0; k < num_bits; ++k) {
        if (bits[range_start + k]) {
            // Bit k = 10 lands in byte 1 as mask 1 << 2.
            bytes[k / BITS_PER_BYTE] |= static_cast<std::uint8_t>(1u << (k % BITS_PER_BYTE));
        }
    }
    return offset;
}

void unpack_vector(std::vector<bool>& bits, const flatbuffers::Vector<std::uint8_t>& packed, std::size_t num_bits) {
    // Computed in 64 bits, so multiplying the byte count by 8 cannot wrap on a 32-bit size_t.
    const std::uint64_t packed_bits = std::uint64_t{packed.size()} * BITS_PER_BYTE;
    QUORVEL_CONTRACT_MSG(num_bits <= packed_bits, "Packed data doesn't have enough data");

    // Appends after the existing bits rather than replacing them.
    const std::size_t start = bits.size();
    bits.resize(start + num_bits);
    for (std::size_t k = 0; k < num_bits; ++k) {
        bits[start + k] = ((packed.Get(static_cast<flatbuffers::uoffset_t>(k / BITS_PER_BYTE)) >> (k % BITS_PER_BYTE)) & 1u) != 0;
    }
}

}  // namespace ipc_tools
