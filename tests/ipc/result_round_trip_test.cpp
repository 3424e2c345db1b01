// What the result writers put on the wire must come back out of the client's
// decoder as the same results.

#include <cstring>

#include <gtest/gtest.h>

#include "common/read_alignment/read_alignment_helper.h"
#include "ipc_tools/bit_vector.h"
#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/result_block_writers.h"
#include "quorvel/called_block_decoder.h"

namespace {

using plim::data_wrappers::v2::DataTable;

// Builds a two-row table with distinct values in most columns. It is called a second time for the
// expected value at the end, so both calls must produce the same bytes.
DataTable alignment_table() {
    auto table = common::ReadAlignmentHelper::create_alignment_table(2);
    // The Genome field has no typed view, so its offset within a row is found by name, as in the
    // writer test.
    std::uint64_t genome_offset = 0;
    for (const auto& field : table.fields()) {
        if (field.name == "Genome") {
            genome_offset = field.offset;
        }
    }
    // The two names have different lengths (4 and 11 bytes); each is copied without a terminator.
    const char* genomes[] = {"chr1", "chrX_random"};
    for (std::uint64_t row = 0; row < 2; ++row) {
        std::memcpy(table.data() + row * table.row_size() + genome_offset, genomes[row], std::strlen(genomes[row]));
    }
    // Writes both rows of one named int32 column.
    auto int_column = [&](const char* name, std::int32_t first, std::int32_t second) {
        auto view = table.view_field<std::int32_t>(name);
        view[0] = first;
        view[1] = second;
    };
    int_column("GenomeStart", 100, 7);
    int_column("GenomeEnd", 600, 57);
    int_column("StrandStart", 1, 2);
    int_column("StrandEnd", 500, 50);
    int_column("NumEvents", 1000, 100);
    int_column("NumInsertions", 3, 0);
    int_column("NumDeletions", 4, 1);
    int_column("NumAligned", 490, 48);
    int_column("NumCorrect", 480, 40);
    int_column("StrandScore", 900, 80);
    int_column("BedHits", 2, 1);
    int_column("MappingQuality", 60, 0);
    auto coverage = table.view_field<float>("Coverage");
    coverage[0] = 0.99f;
    coverage[1] = 0.1f;
    auto identity = table.view_field<float>("Identity");
    identity[0] = 0.97f;
    auto accuracy = table.view_field<float>("Accuracy");
    accuracy[1] = 0.5f;
    auto direction = table.view_field<std::int8_t>("Direction");
    direction[0] = '+';
    direction[1] = '-';
    // IsSecondary is set only on row 1 and IsSupplementary only on row 0, so each flag is checked
    // both set and clear.
    table.view_field<std::uint8_t>("IsSecondary")[1] = 1;
    table.view_field<std::uint8_t>("IsSupplementary")[0] = 1;
    return table;
}

// Builds a called block by hand, with the writers' output plus sequence, qualities, probabilities,
// mask and model id, then decodes it against a submitted read. Every result must come back equal
// to what was written.
TEST(ResultRoundTripTest, WrittenResultsDecodeToTheSameRead) {
    auto called_read = common::ReadHolder::make_read();
    auto& results = called_read.metadata();
    auto& barcode = results.barcode_data.emplace();
    barcode.arrangement = "barcode07";
    barcode.kit = "SI-BC24-DUAL";
    barcode.variant = "var";
    barcode.score = 91.0f;
    barcode.front_score = 88.0f;
    barcode.front_begin_index = 10;
    barcode.front_foundseq_length = 24;
    // A zero rear score must still decode as 0.
    barcode.rear_score = 0.0f;
    barcode.rear_end_index = 3000;
    barcode.rear_foundseq_length = 22;
    results.barcode_trims = interfaces::ReadMetadata::BarcodeTrims{34, 20};
    auto& basecall = results.basecall_data.emplace();
    basecall.base_mod_alphabet = "m";
    basecall.base_mod_long_names = "5mC";
    basecall.base_mod_context = "CG";
    called_read.datasets[dataset::base_mod_probs].own(std::vector<std::uint8_t>{5, 200, 17, 0}, 4, 1);
    called_read.datasets[dataset::align_results].own(alignment_table());
    // Two SAM lines for the two alignments. The table's BedHits of 2 and 1 give the first
    // alignment two BED lines and the second one line, so all three lines must be reassembled into
    // the same text.
    results.sam_record = "read\t0\tchr1\nread\t256\tchrX_random";
    results.bed_lines = "chr1\t1\t2\nchr1\t5\t9\nchrX_random\t0\t4";

    flatbuffers::FlatBufferBuilder builder;
    const auto barcoding = ipc_tools::append_barcoding_arrangements(builder, called_read);
    const auto trimming = ipc_tools::append_trim_results(builder, called_read);
    const auto base_mod = ipc_tools::append_modbase_results(builder, called_read);
    const auto alignments = ipc_tools::append_alignment_results(builder, called_read);
    const std::vector<bool> mask = {false, true, false, false};
    // Packs the four mask flags, positions 0 to 3, into the builder; they come back as
    // base_mod_mask.
    const auto mask_offset = ipc_tools::pack_vector("mask", builder, mask, 0, mask.size());
    // The same four probability bytes that the read's base_mod_probs dataset holds.
    const auto probs = builder.CreateVector(std::vector<std::uint8_t>{5, 200, 17, 0});
    const auto sequence = builder.CreateString("ACGT");
    const auto qstring = builder.CreateString("+++5");
    const auto model = builder.CreateString("model-1");
    // The arguments follow the schema's field order. A 0 offset leaves that field out, and a 0
    // scalar keeps its default. A change to the schema's field order would shift every argument
    // after it.
    const auto called = selvo_ipc::CreateCalledBlockData(
            builder, 0, 4, 20.0f, 0.0f, 0.0f, 5, 0, sequence, qstring, 0, 0, base_mod, probs, barcoding, trimming,
            alignments, model, 0, 0, 0, 0, mask_offset);
    const auto strand_id = builder.CreateString("strand-1");
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(2);
    // read_tag 9 and duration 20 match the submitted read built below.
    block.add_read_tag(9);
    block.add_num_blocks(1);
    block.add_duration(20);
    block.add_strand_id(strand_id);
    block.add_called_data(called);
    const auto block_offset = block.Finish();
    selvo_ipc::FinishMessageDataBuffer(
            builder, selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), 0,
                                                  selvo_ipc::Content_ReadBlockData, block_offset.Union()));
    ipc_tools::Message message(builder);

    // The read as a client sent it: tag 9, twenty zero samples and duration 20. The decoder
    // returns it with the called results folded in.
    auto submitted = common::ReadHolder::make_read();
    submitted.read_tag = 9;
    submitted.datasets[dataset::raw_data].own(std::vector<std::int16_t>(20, 0));
    submitted.metadata().duration = 20;
    // The callback refuses every request by returning false. The block says num_blocks 1, so the
    // decode is expected to succeed without asking for more.
    quorvel::CalledBlockDecoder decoder(
            [](std::uint32_t, const std::string&, ipc_tools::Message&, quorvel::ErrorState&) { return false; });
    const auto decoded = decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), submitted);
    // On failure, the decoder's error message is printed.
    ASSERT_TRUE(decoded) << decoder.error_state().message;
    const auto& metadata = decoded->metadata;

    ASSERT_TRUE(metadata.barcode_data);
    EXPECT_EQ(metadata.barcode_data->arrangement, barcode.arrangement);
    EXPECT_EQ(metadata.barcode_data->kit, barcode.kit);
    EXPECT_EQ(metadata.barcode_data->variant, barcode.variant);
    EXPECT_EQ(metadata.barcode_data->score, barcode.score);
    EXPECT_EQ(metadata.barcode_data->front_score, barcode.front_score);
    EXPECT_EQ(metadata.barcode_data->front_begin_index, barcode.front_begin_index);
    EXPECT_EQ(metadata.barcode_data->front_foundseq_length, barcode.front_foundseq_length);
    EXPECT_EQ(metadata.barcode_data->rear_score, barcode.rear_score);
    EXPECT_EQ(metadata.barcode_data->rear_end_index, barcode.rear_end_index);
    EXPECT_EQ(metadata.barcode_data->rear_foundseq_length, barcode.rear_foundseq_length);

    ASSERT_TRUE(metadata.barcode_trims);
    EXPECT_EQ(metadata.barcode_trims->trim_front, 34);
    EXPECT_EQ(metadata.barcode_trims->trim_rear, 20);

    ASSERT_TRUE(metadata.basecall_data);
    EXPECT_EQ(metadata.basecall_data->base_mod_alphabet, "m");
    EXPECT_EQ(metadata.basecall_data->base_mod_long_names, "5mC");
    EXPECT_EQ(metadata.basecall_data->base_mod_context, "CG");
    EXPECT_EQ(metadata.basecall_data->base_mod_mask, mask);

    // The per-alignment SAM and BED pieces must join back into exactly the texts the read started
    // with.
    EXPECT_EQ(metadata.sam_record, results.sam_record);
    EXPECT_EQ(metadata.bed_lines, results.bed_lines);
    const auto expected = alignment_table();
    const auto& table = decoded->datasets.at(dataset::align_results);
    // Row count, row size and every byte must match a freshly built table.
    ASSERT_EQ(table.count, expected.row_count());
    ASSERT_EQ(table.element_size, expected.row_size());
    EXPECT_EQ(std::memcmp(table.data, expected.data(), expected.byte_size()), 0);
}

}  // namespace
