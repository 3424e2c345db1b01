/*
 * Checks the functions that append a read's barcoding, trimming, base-mod and alignment results to
 * a FlatBuffers builder. add_alignments fills the read's alignment table from Row values.
 * write_all runs all four appenders in one builder, nests their offsets in a called block inside a
 * ReadBlockData message, and Written reads that block back. The tests cover a read with no
 * results, the field-by-field copy of barcoding, trims and base-mod texts, how the read's SAM and
 * BED texts are shared out among its alignments, and the contract violation raised when an
 * alignment counts more BED hits than there are lines.
 */
#include "ipc_tools/result_block_writers.h"

#include <cstring>

#include <gtest/gtest.h>

#include "common/contract/contract.h"
#include "common/read_alignment/read_alignment_helper.h"
#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"

namespace {

using ipc_tools::Message;

// One alignment row's values, in the columns add_alignments writes; direction is a char that is
// stored as an int8.
struct Row {
    std::string genome;
    char direction;
    std::int32_t genome_start;
    std::int32_t bed_hits;
    float identity;
    std::uint8_t is_secondary;
};

// Builds a table with one row per Row and writes each numeric column through a typed view of that
// field. Genome has no typed view, so its byte offset within a row is looked up by name and the
// text is copied in raw, genome.size() bytes with no terminator added.
void add_alignments(common::ReadHolder& read, const std::vector<Row>& rows) {
    auto table = common::ReadAlignmentHelper::create_alignment_table(rows.size());
    auto direction = table.view_field<std::int8_t>("Direction");
    auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    auto bed_hits = table.view_field<std::int32_t>("BedHits");
    auto identity = table.view_field<float>("Identity");
    auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    // Stays 0 if the table has no field named Genome.
    std::uint64_t genome_offset = 0;
    for (const auto& field : table.fields()) {
        if (field.name == "Genome") {
            genome_offset = field.offset;
        }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Row r starts r * row_size() bytes into the table; with a row size of 64, row 2's genome
        // goes at byte 128 plus the field offset.
        std::memcpy(table.data() + r * table.row_size() + genome_offset, rows[r].genome.data(), rows[r].genome.size());
        direction[r] = static_cast<std::int8_t>(rows[r].direction);
        genome_start[r] = rows[r].genome_start;
        bed_hits[r] = rows[r].bed_hits;
        identity[r] = rows[r].identity;
        is_secondary[r] = rows[r].is_secondary;
    }
    // The table is moved into the read's align_results dataset, which owns it from here on.
    read.datasets[dataset::align_results].own(std::move(table));
}

// The pieces placed in a called block and a message, read back as a peer does.
struct Written {
    Message message;
    const selvo_ipc::CalledBlockData* called() const {
        return message.get_message_data()->content_as_ReadBlockData()->called_data();
    }
};

// All four appenders run before CalledBlockDataBuilder opens, because a FlatBuffers table under
// construction cannot have strings or tables created inside it. An appender that returns a null
// offset leaves its field out, because FlatBuffers skips adding null offsets.
Written write_all(const common::ReadHolder& read) {
    flatbuffers::FlatBufferBuilder builder;
    const auto barcoding = ipc_tools::append_barcoding_arrangements(builder, read);
    const auto trimming = ipc_tools::append_trim_results(builder, read);
    const auto base_mod = ipc_tools::append_modbase_results(builder, read);
    const auto alignments = ipc_tools::append_alignment_results(builder, read);
    selvo_ipc::CalledBlockDataBuilder called(builder);
    called.add_barcoding(barcoding);
    called.add_trimming(trimming);
    called.add_base_mod(base_mod);
    called.add_alignments(alignments);
    const auto called_offset = called.Finish();
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(2);
    block.add_called_data(called_offset);
    const auto block_offset = block.Finish();
    // No client id string is passed (offset 0); Message takes the finished buffer from the
    // builder.
    selvo_ipc::FinishMessageDataBuffer(
            builder, selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), 0,
                                                  selvo_ipc::Content_ReadBlockData, block_offset.Union()));
    return Written{Message(builder)};
}

// With no results, every appender returns a null offset without writing anything: the builder size
// staying 0 shows that no empty tables or strings were created.
TEST(ResultBlockWritersTest, AReadWithoutResultsWritesNothing) {
    const auto read = common::ReadHolder::make_read();
    flatbuffers::FlatBufferBuilder builder;
    EXPECT_TRUE(ipc_tools::append_barcoding_arrangements(builder, read).IsNull());
    EXPECT_TRUE(ipc_tools::append_trim_results(builder, read).IsNull());
    EXPECT_TRUE(ipc_tools::append_modbase_results(builder, read).IsNull());
    EXPECT_TRUE(ipc_tools::append_alignment_results(builder, read).IsNull());
    EXPECT_EQ(builder.GetSize(), 0u);
}

// front_score is 0.0f so the test can show that a zero front score is left out of the front table,
// while the nonzero rear score is written.
TEST(ResultBlockWritersTest, BarcodingTrimsAndModelTexts) {
    auto read = common::ReadHolder::make_read();
    auto& metadata = read.metadata();
    auto& barcode = metadata.barcode_data.emplace();
    barcode.alias = "my-alias";
    barcode.arrangement = "barcode01";
    barcode.kit = "SI-BC12";
    barcode.variant = "var1";
    barcode.score = 88.5f;
    barcode.front_score = 0.0f;
    barcode.front_begin_index = 12;
    barcode.front_foundseq_length = 24;
    barcode.rear_score = 70.25f;
    barcode.rear_end_index = 900;
    barcode.rear_foundseq_length = 23;
    // A negative rear trim of -4 must survive as written.
    metadata.barcode_trims = interfaces::ReadMetadata::BarcodeTrims{36, -4};
    auto& basecall = metadata.basecall_data.emplace();
    basecall.base_mod_alphabet = "h m";
    basecall.base_mod_long_names = "5hmC 5mC";
    basecall.base_mod_context = "CG";
    read.datasets[dataset::base_mod_probs].own(std::vector<std::uint8_t>(6), 3, 2);

    const auto written = write_all(read);
    const auto* called = written.called();
    ASSERT_NE(called, nullptr);

    const auto* barcoding = called->barcoding();
    ASSERT_NE(barcoding, nullptr);
    EXPECT_EQ(barcoding->arrangement()->str(), "barcode01");
    EXPECT_EQ(barcoding->kit()->str(), "SI-BC12");
    EXPECT_EQ(barcoding->variant()->str(), "var1");
    EXPECT_EQ(barcoding->score(), 88.5f);
    EXPECT_EQ(barcoding->front()->index(), 12);
    EXPECT_EQ(barcoding->front()->foundseq_length(), 24);
    // CheckField on the raw table shows whether the field is stored at all; the accessor could not
    // tell, because it returns the default 0 in either case.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(barcoding->front())
                         ->CheckField(selvo_ipc::BarcodeResults::VT_SCORE));
    EXPECT_EQ(barcoding->rear()->score(), 70.25f);
    EXPECT_EQ(barcoding->rear()->index(), 900);
    EXPECT_EQ(barcoding->rear()->foundseq_length(), 23);

    ASSERT_NE(called->trimming(), nullptr);
    EXPECT_EQ(called->trimming()->trim_front(), 36);
    EXPECT_EQ(called->trimming()->trim_rear(), -4);

    ASSERT_NE(called->base_mod(), nullptr);
    EXPECT_EQ(called->base_mod()->base_mod_alphabet()->str(), "h m");
    EXPECT_EQ(called->base_mod()->base_mod_long_names()->str(), "5hmC 5mC");
    EXPECT_EQ(called->base_mod()->base_mod_context()->str(), "CG");
    // No alignment table was added, so the alignments field is absent rather than an empty vector.
    EXPECT_EQ(called->alignments(), nullptr);
}

// Three alignments share two SAM lines and three BED lines. SAM lines go out one per alignment in
// order, and the third alignment gets an empty string. BED lines go out by each alignment's
// bed_hits: 2 lines to the first ("bed-a\nbed-b"), none to the second, 1 to the third ("bed-c").
// The trailing newline of bed_lines does not count as an extra line.
TEST(ResultBlockWritersTest, AlignmentsTakeTheirOwnSamAndBedLines) {
    auto read = common::ReadHolder::make_read();
    add_alignments(read, {{"chr1", '+', 1000, 2, 0.5f, 0}, {"chr2", '-', 5, 0, 0.25f, 1}, {"chrM", '+', 7, 1, 1.0f, 1}});
    auto& metadata = read.metadata();
    metadata.sam_record = "sam-1\nsam-2";  // one line fewer than alignments
    metadata.bed_lines = "bed-a\nbed-b\nbed-c\n";

    const auto written = write_all(read);
    const auto* alignments = written.called()->alignments();
    ASSERT_NE(alignments, nullptr);
    ASSERT_EQ(alignments->size(), 3u);

    const auto* first = alignments->Get(0);
    EXPECT_EQ(first->genome()->str(), "chr1");
    EXPECT_EQ(first->direction(), '+');
    EXPECT_EQ(first->genome_start(), 1000);
    EXPECT_EQ(first->identity(), 0.5f);
    EXPECT_FALSE(first->is_secondary());
    EXPECT_EQ(first->sam_record()->str(), "sam-1");
    EXPECT_EQ(first->bed_hits(), 2);
    // Lines handed to one alignment are joined by "\n" with no trailing newline.
    EXPECT_EQ(first->bed_lines()->str(), "bed-a\nbed-b");

    const auto* second = alignments->Get(1);
    EXPECT_EQ(second->genome()->str(), "chr2");
    EXPECT_EQ(second->direction(), '-');
    EXPECT_TRUE(second->is_secondary());
    EXPECT_EQ(second->sam_record()->str(), "sam-2");
    EXPECT_EQ(second->bed_lines()->str(), "");

    const auto* third = alignments->Get(2);
    ASSERT_NE(third->sam_record(), nullptr) << "an alignment without its SAM line still gets the string";
    EXPECT_EQ(third->sam_record()->str(), "");
    EXPECT_EQ(third->bed_lines()->str(), "bed-c");
}

// One alignment claims 3 BED hits but only 2 lines exist. The THROW policy turns the contract
// check into an exception that the test can catch. The previous policy is restored afterwards;
// because the check is EXPECT rather than ASSERT, the restore runs even when it fails.
TEST(ResultBlockWritersTest, BedHitsBeyondTheBedLinesBreakTheContract) {
    auto read = common::ReadHolder::make_read();
    add_alignments(read, {{"chr1", '+', 1, 3, 1.0f, 0}});
    read.metadata().bed_lines = "bed-a\nbed-b";
    const auto previous =
            common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    flatbuffers::FlatBufferBuilder builder;
    EXPECT_ANY_THROW(ipc_tools::append_alignment_results(builder, read));
    common::contract::set_contract_violation_policy(previous);
}

}  // namespace
