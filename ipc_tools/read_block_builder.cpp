#include "ipc_tools/read_block_builder.h"

#include <cstring>
#include <stdexcept>

namespace ipc_tools {

namespace {

static_assert(FLATBUFFERS_LITTLEENDIAN, "raw samples are copied to the wire as they lie in memory");

using plim::data_wrappers::v2::DataSetType;

// Written for every block: "no split point" is -1, which is not the default.
constexpr std::int32_t NO_SPLIT_POINT = -1;

std::uint32_t low_32_bits(std::uint64_t value) { return static_cast<std::uint32_t>(value & 0xffffffffu); }

// Room for a string's length prefix, terminator and alignment padding.
constexpr std::size_t STRING_OVERHEAD = 16;
// Room for the raw vector's length prefix and padding.
constexpr std::size_t VECTOR_OVERHEAD = 16;
// A block's vtable and table (24 fields), the duplex table with its vtable,
// and the builder's scratch space for field locations while a table is open.
constexpr std::size_t BLOCK_TABLES_SIZE = 512;
// Root offset, file identifier, the envelope's vtable and table.
constexpr std::size_t ENVELOPE_TABLES_SIZE = 128;
// The batch table, its vtable and the vector's prefix and padding.
constexpr std::size_t BATCH_TABLES_SIZE = 64;

}  // namespace

flatbuffers::Offset<selvo_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                     const common::ReadHolder& read,
                                                                     std::size_t num_samples,
                                                                     std::size_t block_index,
                                                                     std::size_t num_blocks,
                                                                     std::size_t first_sample) {
    const auto& raw = read.datasets.at(dataset::raw_data);
    if (raw.type != DataSetType::INT16) {
        throw std::runtime_error("Invalid array type requested.");
    }
    // Checked without overflow before a single sample is copied.
    const std::uint64_t available = raw.data ? raw.count : 0;
    if (num_samples > available || first_sample > available - num_samples) {
        throw std::out_of_range("Raw block of " + std::to_string(num_samples) + " samples from sample " +
                                std::to_string(first_sample) + " lies outside the read's " +
                                std::to_string(available) + " samples");
    }

    std::int16_t* samples = nullptr;
    const auto raw_data = builder.CreateUninitializedVector(num_samples, &samples);
    if (num_samples > 0) {
        std::memcpy(samples, static_cast<const std::int16_t*>(raw.data) + first_sample,
                    num_samples * sizeof(std::int16_t));
    }

    const auto& metadata = read.metadata();
    // Shared, so that a batch of reads from one run holds each text once.
    flatbuffers::Offset<flatbuffers::String> sequencing_kit;
    flatbuffers::Offset<flatbuffers::String> flow_cell_product_code;
    flatbuffers::Offset<flatbuffers::String> end_reason;
    if (!metadata.sequencing_kit.empty()) {
        sequencing_kit = builder.CreateSharedString(metadata.sequencing_kit);
    }
    if (!metadata.flow_cell_product_code.empty()) {
        flow_cell_product_code = builder.CreateSharedString(metadata.flow_cell_product_code);
    }
    if (!metadata.end_reason.empty()) {
        end_reason = builder.CreateSharedString(metadata.end_reason);
    }

    const auto duplex_pairing = append_duplex_metadata(builder, read);
    const float daq_offset = metadata.daq_offset.value();
    const float daq_scaling = metadata.daq_scaling.value();
    const auto read_id = builder.CreateString(metadata.read_id);
    const auto strand_id = builder.CreateString(metadata.strand_id);

    return selvo_ipc::CreateReadBlockData(builder,
                                          block_index != 0 ? 1 : 0,
                                          low_32_bits(read.read_tag),
                                          low_32_bits(block_index),
                                          low_32_bits(num_blocks),
                                          low_32_bits(metadata.duration),
                                          daq_offset,
                                          daq_scaling,
                                          read_id,
                                          raw_data,
                                          0,  // called results only come back from the server
                                          low_32_bits(read.sub_tag),
                                          strand_id,
                                          metadata.start_time.value_or(0),
                                          metadata.num_tubrin_events,
                                          metadata.sampling_rate,
                                          duplex_pairing,
                                          0,
                                          0,
                                          false,
                                          sequencing_kit,
                                          flow_cell_product_code,
                                          end_reason,
                                          NO_SPLIT_POINT,
                                          // Always sent, NaN included: the server tells "none" by NaN.
                                          metadata.open_pore_level);
}

flatbuffers::Offset<selvo_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const common::ReadHolder& read) {
    const auto& metadata = read.metadata();
    if (!metadata.channel || !metadata.mux || metadata.run_id.empty()) {
        return 0;
    }
    const auto run_id = builder.CreateString(metadata.run_id);
    return selvo_ipc::CreateDuplexPairingData(builder, *metadata.channel, *metadata.mux, run_id);
}

std::size_t read_block_size_bound(const common::ReadHolder& read, std::size_t num_samples) {
    std::size_t size = BLOCK_TABLES_SIZE + VECTOR_OVERHEAD + num_samples * sizeof(std::int16_t);
    if (read.has_metadata()) {
        const auto& metadata = read.metadata();
        for (const auto* text : {&metadata.read_id, &metadata.strand_id, &metadata.run_id, &metadata.sequencing_kit,
                                 &metadata.flow_cell_product_code, &metadata.end_reason}) {
            size += text->size() + STRING_OVERHEAD;
        }
    }
    return size;
}

std::size_t envelope_size_bound(const std::string& client_id) {
    return ENVELOPE_TABLES_SIZE + client_id.size() + STRING_OVERHEAD;
}

std::size_t batch_size_bound(std::size_t num_reads) {
    return BATCH_TABLES_SIZE + num_reads * sizeof(flatbuffers::uoffset_t);
}

}  // namespace ipc_tools
