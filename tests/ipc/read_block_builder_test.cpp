/*
 * Tests the code that writes one read, or one slice of a read's samples, as a ReadBlockData table
 * into a FlatBufferBuilder, plus the bool-to-byte packing helpers. Each test builds a
 * common::ReadHolder and calls append_read_block_data with the sample count, block index, block
 * count and first sample, in that order. It then wraps the table in the MessageData envelope, or
 * in a ReadBatchData holding several tables, and reads it back through Message. The size-bound
 * helpers must predict a builder capacity that never has to grow. One test pins the exact wire
 * bytes of a small block, so any change to field order, defaults or alignment shows up there
 * first.
 */
#include "ipc_tools/read_block_builder.h"

#include <cmath>
#include <limits>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/contract/contract.h"
#include "ipc_tools/bit_vector.h"
#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"

namespace {

using ipc_tools::Message;
using testing::ThrowsMessage;

// Sample i holds i converted to std::int16_t, so later tests can tell which slice of the read a
// block carries. For example, index 512000 reads back as static_cast<std::int16_t>(512000).
// Duration equals the sample count, and the offset, scaling and rate are non-default values that
// must survive the round trip.
common::ReadHolder make_read(std::size_t num_samples) {
    auto read = common::ReadHolder::make_read();
    std::vector<std::int16_t> samples(num_samples);
    std::iota(samples.begin(), samples.end(), std::int16_t{0});
    read.datasets[dataset::raw_data].own(std::move(samples));
    auto& metadata = read.metadata();
    metadata.read_id = "read-1";
    metadata.strand_id = "strand-1";
    metadata.duration = num_samples;
    metadata.daq_offset = 4.5f;
    metadata.daq_scaling = 0.25f;
    metadata.sampling_rate = 4000.0f;
    return read;
}

// Wraps one block in the envelope, as the read buffer does, and hands back
// the verified message so that tests read the block as a peer would.
Message wrap(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<selvo_ipc::ReadBlockData> block,
             const std::string& client_id = "") {
    // An empty id gives a null offset, so the envelope's client id field is left out entirely
    // rather than written as an empty string.
    const auto id = client_id.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(client_id);
    selvo_ipc::FinishMessageDataBuffer(builder,
                                       selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), id,
                                                                    selvo_ipc::Content_ReadBlockData, block.Union()));
    return Message(builder);
}

// CheckField reports whether the table's vtable has an entry for the field. This tells "absent"
// apart from "present with the default value", which the accessors alone cannot do.
bool has_field(const void* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Block of two samples from read tag 1, laid out by hand from the wire
// layout; every scalar at its default is absent.
const std::vector<std::uint8_t> GOLDEN_RAW_BLOCK = {
        0x14, 0x00, 0x00, 0x00, '0', '0', '2', '6',  // root at 20, identifier
        // 8: envelope vtable: version at 8, no client id, content_type at 7, content at 20
        0x0c, 0x00, 0x18, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x14, 0x00,
        0x0c, 0x00, 0x00, 0x00,                    // 20: envelope table
        0x00, 0x00, 0x00, 0x03,                    // 27: content_type ReadBlockData
        0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 28: 26.0.0
        0x38, 0x00, 0x00, 0x00,                    // 40: content at 96
        // 44: block vtable, 52 bytes, table of 36: read_tag 4, num_blocks 8,
        // duration 12, read_id 16, raw_data 20, strand_id 24, split_point 28,
        // open_pore_level 32
        0x34, 0x00, 0x24, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x00, 0x00,  // fields 0-5
        0x00, 0x00, 0x10, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00,  // fields 6-11
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // fields 12-16
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // fields 17-21
        0x1c, 0x00, 0x20, 0x00,                                                  // fields 22-23
        0x34, 0x00, 0x00, 0x00,  // 96: block table
        0x01, 0x00, 0x00, 0x00,  // read_tag 1
        0x01, 0x00, 0x00, 0x00,  // num_blocks 1
        0x02, 0x00, 0x00, 0x00,  // duration 2
        0x1c, 0x00, 0x00, 0x00,  // read_id at 140
        0x20, 0x00, 0x00, 0x00,  // raw_data at 148
        0x0c, 0x00, 0x00, 0x00,  // strand_id at 132
        0xff, 0xff, 0xff, 0xff,  // split_point -1
        0x00, 0x00, 0xc0, 0x7f,  // open_pore_level NaN
        0x01, 0x00, 0x00, 0x00, 's', 0x00, 0x00, 0x00,  // 132: "s"
        0x01, 0x00, 0x00, 0x00, 'r', 0x00, 0x00, 0x00,  // 140: "r"
        0x02, 0x00, 0x00, 0x00, 0xfe, 0xff, 0x03, 0x00,  // 148: samples -2, 3
};

// Offset and scaling are set to 0, and sampling rate and sub tag are left unset, so every scalar
// sits at its default. The bytes therefore show which defaults the builder omits. The call writes
// all 2 samples as block 0 of 1, starting at sample 0.
TEST(ReadBlockBuilderTest, SmallBlockMatchesHandBuiltBytes) {
    auto read = common::ReadHolder::make_read();
    read.read_tag = 1;
    auto& metadata = read.metadata();
    metadata.read_id = "r";
    metadata.strand_id = "s";
    metadata.duration = 2;
    metadata.daq_offset = 0.0f;
    metadata.daq_scaling = 0.0f;
    read.datasets[dataset::raw_data].own(std::vector<std::int16_t>{-2, 3});

    flatbuffers::FlatBufferBuilder builder;
    auto message = wrap(builder, ipc_tools::append_read_block_data(builder, read, 2, 0, 1, 0));
    zmq::message_t wire;
    // The comparison uses the bytes handed to the transport, so what is checked is exactly what a
    // peer would receive.
    message.transfer_to_zmq(wire);
    const auto* bytes = static_cast<const std::uint8_t*>(wire.data());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + wire.size()), GOLDEN_RAW_BLOCK);
}

// The slice is 88000 samples from 512000, block 2 of 3, and 512000 + 88000 = 600000 reaches the
// read's last sample. Tag and sub tag have bit 32 set, and the block reads back 5 and 2, so the
// wire fields hold only the low 32 bits.
TEST(ReadBlockBuilderTest, LaterBlockOfALongRead) {
    auto read = make_read(600000);
    read.read_tag = (std::uint64_t{1} << 32) + 5;
    read.sub_tag = (std::uint64_t{1} << 32) + 2;
    flatbuffers::FlatBufferBuilder builder;
    auto message = wrap(builder, ipc_tools::append_read_block_data(builder, read, 88000, 2, 3, 512000), "client-7");
    // A block index other than 0 makes the message a next-block pass, with block_type 1 below.
    EXPECT_EQ(message.get_type(), ipc_tools::PASS_NEXT_RAW_BLOCK);

    const auto* block = message.get_message_data()->content_as_ReadBlockData();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->block_type(), 1);
    EXPECT_EQ(block->block_index(), 2u);
    EXPECT_EQ(block->num_blocks(), 3u);
    EXPECT_EQ(block->duration(), 600000u);
    EXPECT_EQ(block->read_tag(), 5u);
    EXPECT_EQ(block->sub_tag(), 2u);
    ASSERT_NE(block->raw_data(), nullptr);
    ASSERT_EQ(block->raw_data()->size(), 88000u);
    // 512000 as int16 is 512000 − 7·65536 = 53248, which wraps to −12288. At the other end, 599999
    // becomes 10175.
    EXPECT_EQ(block->raw_data()->Get(0), static_cast<std::int16_t>(512000));
    EXPECT_EQ(block->raw_data()->Get(87999), static_cast<std::int16_t>(599999));
    EXPECT_EQ(block->daq_offset(), 4.5f);
    EXPECT_EQ(block->daq_scaling(), 0.25f);
    EXPECT_EQ(block->sampling_rate(), 4000.0f);
    EXPECT_EQ(block->read_id()->str(), "read-1");
    EXPECT_EQ(block->strand_id()->str(), "strand-1");
    // The read has no split point or open pore level. The block still carries both fields, with −1
    // and NaN standing for "none", instead of leaving them out.
    EXPECT_EQ(block->split_point(), -1);
    ASSERT_TRUE(block->open_pore_level().has_value());
    EXPECT_TRUE(std::isnan(*block->open_pore_level()));

    // Never written by the client, and nothing optional the read lacks.
    for (auto field : {selvo_ipc::ReadBlockData::VT_CALLED_DATA, selvo_ipc::ReadBlockData::VT_DUPLEX_PAIRING,
                       selvo_ipc::ReadBlockData::VT_DUPLEX_STRAND_1, selvo_ipc::ReadBlockData::VT_DUPLEX_STRAND_2,
                       selvo_ipc::ReadBlockData::VT_IS_DUPLEX_PARENT, selvo_ipc::ReadBlockData::VT_START_TIME,
                       selvo_ipc::ReadBlockData::VT_SEQUENCING_KIT,
                       selvo_ipc::ReadBlockData::VT_FLOW_CELL_PRODUCT_CODE, selvo_ipc::ReadBlockData::VT_END_REASON}) {
        // The field's vtable offset is printed on failure, so a broken case names the field that
        // was written.
        EXPECT_FALSE(has_field(block, field)) << field;
    }
}

// Each case checks that a duplex pairing is written only when the read has a channel, a mux and a
// non-empty run id. Dropping any one of them removes the whole pairing table.
TEST(ReadBlockBuilderTest, MetadataTextsAndDuplexPairing) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> channel;
        std::optional<std::uint32_t> mux;
        std::string run_id;
        bool paired;
    };
    const std::vector<Case> cases = {
            {"channel, mux and run", 12, 3, "run-a", true},
            {"channel and mux of zero", 0, 0, "run-a", true},
            {"empty run id", 12, 3, "", false},
            {"no mux", 12, std::nullopt, "run-a", false},
            {"no channel", std::nullopt, 3, "run-a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = make_read(10);
        auto& metadata = read.metadata();
        metadata.channel = c.channel;
        metadata.mux = c.mux;
        metadata.run_id = c.run_id;
        metadata.start_time = 1234;
        metadata.num_tubrin_events = 77;
        metadata.sequencing_kit = "kit";
        metadata.end_reason = "signal_positive";
        // Unlike the defaults in make_read, every optional text and number is set here, so each
        // must appear in the block.
        metadata.open_pore_level = 210.5f;

        flatbuffers::FlatBufferBuilder builder;
        auto message = wrap(builder, ipc_tools::append_read_block_data(builder, read, 10, 0, 1, 0));
        EXPECT_EQ(message.get_type(), ipc_tools::PASS_FIRST_RAW_BLOCK);
        const auto* block = message.get_message_data()->content_as_ReadBlockData();
        EXPECT_EQ(block->start_time(), 1234u);
        EXPECT_EQ(block->num_tubrin_events(), 77u);
        EXPECT_EQ(block->sequencing_kit()->str(), "kit");
        // The flow cell code was never set, so the field is absent and the accessor returns null.
        EXPECT_EQ(block->flow_cell_product_code(), nullptr);
        EXPECT_EQ(block->end_reason()->str(), "signal_positive");
        EXPECT_EQ(block->open_pore_level(), 210.5f);
        const auto* pairing = block->duplex_pairing();
        ASSERT_EQ(pairing != nullptr, c.paired);
        if (pairing) {
            EXPECT_EQ(pairing->channel(), *c.channel);
            EXPECT_EQ(pairing->mux(), *c.mux);
            EXPECT_EQ(pairing->run_id()->str(), c.run_id);
            // A channel of 0 still yields a pairing, but the channel field itself is left out
            // because 0 is its default. The accessor still returns 0 through the default.
            EXPECT_EQ(has_field(pairing, selvo_ipc::DuplexPairingData::VT_CHANNEL), *c.channel != 0);
        }
    }
}

// Three reads of 100, 101 and 102 samples share kit and flow-cell texts and differ in tag. Their
// blocks are built one after another in a single builder.
TEST(ReadBlockBuilderTest, BatchHoldsSharedTextsOnce) {
    std::vector<common::ReadHolder> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(make_read(100 + i));
        reads.back().metadata().sequencing_kit = "SI-SEQ1";
        reads.back().metadata().flow_cell_product_code = "SI-FC1";
        reads.back().read_tag = i;
    }
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> entries;
    for (const auto& read : reads) {
        entries.push_back(ipc_tools::append_read_block_data(builder, read, read.metadata().duration, 0, 1, 0));
    }
    // The blocks are collected first and put in one vector, so the batch table refers to tables
    // already in the buffer.
    const auto batch = selvo_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(entries));
    selvo_ipc::FinishMessageDataBuffer(builder,
                                       selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), 0,
                                                                    selvo_ipc::Content_ReadBatchData, batch.Union()));
    Message message(builder);
    EXPECT_EQ(message.get_type(), ipc_tools::PASS_READ_BATCH);
    const auto* blocks = message.get_message_data()->content_as_ReadBatchData()->reads();
    ASSERT_EQ(blocks->size(), 3u);
    for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
        EXPECT_EQ(blocks->Get(i)->raw_data()->size(), 100u + i);
        // The accessors return pointers into the buffer, so equal pointers mean each block refers
        // to one stored copy of the text, not three equal copies.
        EXPECT_EQ(blocks->Get(i)->sequencing_kit(), blocks->Get(0)->sequencing_kit());
        EXPECT_EQ(blocks->Get(i)->flow_cell_product_code(), blocks->Get(0)->flow_cell_product_code());
    }
}

// Four reads cannot be written: one has no raw dataset, one holds floats instead of int16 samples,
// and two lack the required DAQ offset or scaling. Each failure surfaces as a different standard
// exception.
TEST(ReadBlockBuilderTest, ReadsThatCannotBeWritten) {
    auto no_raw = make_read(10);
    no_raw.datasets.clear();
    auto floats = make_read(10);
    floats.datasets[dataset::raw_data].own(std::vector<float>(10));
    auto no_offset = make_read(10);
    no_offset.metadata().daq_offset.reset();
    auto no_scaling = make_read(10);
    no_scaling.metadata().daq_scaling.reset();
    const auto read = make_read(10);

    flatbuffers::FlatBufferBuilder builder;
    EXPECT_THROW(ipc_tools::append_read_block_data(builder, no_raw, 10, 0, 1, 0), std::out_of_range);
    // Each failing call after the first gets a fresh builder, so no attempt depends on what an
    // earlier failed one left behind.
    EXPECT_THAT([&] { flatbuffers::FlatBufferBuilder b; ipc_tools::append_read_block_data(b, floats, 10, 0, 1, 0); },
                ThrowsMessage<std::runtime_error>("Invalid array type requested."));
    for (const auto* bad : {&no_offset, &no_scaling}) {
        flatbuffers::FlatBufferBuilder b;
        EXPECT_THROW(ipc_tools::append_read_block_data(b, *bad, 10, 0, 1, 0), std::bad_optional_access);
    }
    // A block must lie within the samples the read holds, whatever its duration says.
    const std::vector<std::pair<std::size_t, std::size_t>> outside = {
            {11, 0}, {1, 10}, {5, 6}, {2, std::numeric_limits<std::size_t>::max()},
            {std::numeric_limits<std::size_t>::max(), 1}};
    for (const auto& [num_samples, first_sample] : outside) {
        flatbuffers::FlatBufferBuilder b;
        EXPECT_THROW(ipc_tools::append_read_block_data(b, read, num_samples, 0, 1, first_sample), std::out_of_range)
                << num_samples << " from " << first_sample;
    }
    flatbuffers::FlatBufferBuilder empty_block;
    // Zero samples starting exactly at the end (10 of 10) is a valid empty block and must not
    // throw.
    EXPECT_NO_THROW(ipc_tools::append_read_block_data(empty_block, read, 0, 0, 1, 10));
}

// FlatBufferBuilder grows its buffer through reallocate_downward. Counting the calls shows whether
// the capacity given up front was enough.
class CountingAllocator : public flatbuffers::DefaultAllocator {
public:
    std::uint8_t* reallocate_downward(std::uint8_t* old_p, std::size_t old_size, std::size_t new_size,
                                      std::size_t in_use_back, std::size_t in_use_front) override {
        ++reallocations;
        return DefaultAllocator::reallocate_downward(old_p, old_size, new_size, in_use_back, in_use_front);
    }
    int reallocations = 0;
};

// The message size default is 256000 samples; ids are UUIDs in practice.
TEST(ReadBlockBuilderTest, SizeBoundsHoldAFullBlockWithoutGrowing) {
    const std::string uuid = "0b5bd1e4-6a11-4b6f-9d6e-2b1c6c3d9f10";
    struct Case {
        const char* name;
        std::size_t num_reads;
        std::size_t samples_per_read;
        std::string text;
    };
    const std::vector<Case> cases = {
            {"full block, UUID ids", 1, 256000, uuid},
            {"full block, empty texts", 1, 256000, ""},
            {"full block, long texts", 1, 256000, std::string(300, 'x')},
            {"batch of small reads", 50, 200, uuid},
            {"batch of tiny reads", 200, 1, uuid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<common::ReadHolder> reads;
        // The envelope bound takes the client id used below. The batch bound is added only when
        // there is more than one read, because a single read goes into the envelope directly,
        // without a ReadBatchData.
        std::size_t size = ipc_tools::envelope_size_bound(uuid);
        if (c.num_reads > 1) {
            size += ipc_tools::batch_size_bound(c.num_reads);
        }
        for (std::size_t i = 0; i < c.num_reads; ++i) {
            auto read = make_read(c.samples_per_read);
            auto& metadata = read.metadata();
            // Read and strand ids get the index appended, so they differ from read to read. The
            // other texts are the same for every read. The empty and 300-character cases check
            // that the bound follows text length in both directions.
            metadata.read_id = c.text + std::to_string(i);
            metadata.strand_id = c.text + std::to_string(i);
            metadata.run_id = c.text;
            metadata.sequencing_kit = c.text;
            metadata.flow_cell_product_code = c.text;
            metadata.end_reason = c.text;
            metadata.channel = 1;
            metadata.mux = 1;
            // The bound is computed from the read itself, so it can account for that read's actual
            // texts and optional fields.
            size += ipc_tools::read_block_size_bound(read, c.samples_per_read);
            reads.push_back(std::move(read));
        }

        CountingAllocator allocator;
        // The builder starts with exactly the summed bound as its capacity. Any underestimate
        // forces a reallocation, which the counter catches.
        flatbuffers::FlatBufferBuilder builder(size, &allocator);
        std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
        for (const auto& read : reads) {
            blocks.push_back(ipc_tools::append_read_block_data(builder, read, c.samples_per_read, 0, 1, 0));
        }
        // One read is sent as the block itself; several are sent inside a batch table.
        flatbuffers::Offset<void> content = blocks.front().Union();
        auto kind = selvo_ipc::Content_ReadBlockData;
        if (c.num_reads > 1) {
            content = selvo_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks)).Union();
            kind = selvo_ipc::Content_ReadBatchData;
        }
        const auto id = builder.CreateString(uuid);
        selvo_ipc::FinishMessageDataBuffer(
                builder, selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), id, kind, content));
        EXPECT_EQ(allocator.reallocations, 0);
        // The finished buffer must also fit within the bound, not just avoid reallocating along
        // the way.
        EXPECT_LE(builder.GetSize(), size);
    }
}

// Bits are packed least significant first. The first byte takes bits 0–7 (1,0,1,1,0,0,0,0), giving
// 1+4+8 = 0x0D. The second takes bits 8–9 (1,1), giving 0x03. Unused high bits stay 0.
TEST(BitVectorTest, PackAndUnpack) {
    const std::vector<bool> bits = {true, false, true, true, false, false, false, false, true, true};
    flatbuffers::FlatBufferBuilder builder;
    const auto packed = ipc_tools::pack_vector("mask", builder, bits, 0, bits.size());
    builder.Finish(packed);
    const auto* vector = flatbuffers::GetRoot<flatbuffers::Vector<std::uint8_t>>(builder.GetBufferPointer());
    ASSERT_EQ(vector->size(), 2u);
    EXPECT_EQ(vector->Get(0), 0x0D);
    EXPECT_EQ(vector->Get(1), 0x03);

    std::vector<bool> unpacked;
    // The vector holds 16 bits, but only the first 10 are read back.
    ipc_tools::unpack_vector(unpacked, *vector, 10);
    EXPECT_EQ(unpacked, bits);

    // Appends after what is there; bits past num_bits are ignored.
    std::vector<bool> appended = {false};
    // The 9 unpacked bits are appended after the existing false, for 10 elements in all.
    ipc_tools::unpack_vector(appended, *vector, 9);
    EXPECT_EQ(appended, (std::vector<bool>{false, true, false, true, true, false, false, false, false, true}));

    flatbuffers::FlatBufferBuilder range_builder;
    // This packs 7 bits starting at bit 2: 1,1,0,0,0,0,1 gives 1+2+64 = 0x43. The slice starts at
    // bit 0 of the new byte, whatever its position in the source.
    const auto middle = ipc_tools::pack_vector("mask", range_builder, bits, 2, 7);
    range_builder.Finish(middle);
    const auto* middle_vector =
            flatbuffers::GetRoot<flatbuffers::Vector<std::uint8_t>>(range_builder.GetBufferPointer());
    ASSERT_EQ(middle_vector->size(), 1u);
    EXPECT_EQ(middle_vector->Get(0), 0x43);  // bits 2..8: 1,1,0,0,0,0,1

    flatbuffers::FlatBufferBuilder empty_builder;
    // A count of 0 at offset 10, the end of the 10 bits, is an empty range and yields an empty
    // vector.
    const auto empty = ipc_tools::pack_vector("mask", empty_builder, bits, 10, 0);
    empty_builder.Finish(empty);
    EXPECT_EQ(flatbuffers::GetRoot<flatbuffers::Vector<std::uint8_t>>(empty_builder.GetBufferPointer())->size(), 0u);

    // With the THROW policy, contract violations become exceptions that EXPECT_ANY_THROW can
    // catch. The previous policy is restored at the end because these are non-fatal expectations,
    // so control always reaches that line.
    const auto previous =
            common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    // 5 + 6 = 11 overruns the 10 bits. An offset of max size_t is past the end. 17 bits cannot
    // come from a 2-byte vector that holds only 16.
    EXPECT_ANY_THROW(ipc_tools::pack_vector("mask", builder, bits, 5, 6));
    EXPECT_ANY_THROW(ipc_tools::pack_vector("mask", builder, bits, std::numeric_limits<std::size_t>::max(), 2));
    EXPECT_ANY_THROW(ipc_tools::unpack_vector(unpacked, *vector, 17));
    common::contract::set_contract_violation_policy(previous);
}

}  // namespace
