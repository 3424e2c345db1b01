/*
 * Tests of apps::Read covering its defaults, how set_priority and get_priority treat numbers, that
 * moving a read hands over its dataset buffers, and how a read's moves appear in FASTQ header and
 * unmapped SAM lines. The helper below builds a called read with sequence, qualities and moves,
 * with or without a model stride. Later tests compare its output with moves requested against the
 * output without them.
 */
#include "apps/read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using apps::Read;
using Priority = apps::Read::Priority;

// A called read as the client hands it back: sequence, qualities, moves.
Read called_read(bool with_stride) {
    Read read;
    auto& metadata = read.get_metadata();
    metadata.read_id = "0b7a4b1e-0000-4000-8000-000000000001";
    metadata.strand_id = metadata.read_id;
    metadata.run_id = "run";
    if (with_stride) {
        metadata.basecall_data.emplace();
        metadata.basecall_data->model_stride = 5;
    }
    read.get_datasets()[dataset::sequence].own(std::string("ACGTACGT"));
    read.get_datasets()[dataset::qstring].own(std::string("########"));
    // These eleven moves follow the stride in the expected mv tag, in the same order.
    read.get_datasets()[dataset::movement].own(std::vector<uint8_t>{1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1});
    return read;
}

TEST(Read, NewReadDefaults) {
    Read read;
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Priority::medium);
    EXPECT_TRUE(read.get_datasets().empty());
    EXPECT_FALSE(read.has_alignment_data());
}

TEST(Read, PriorityRoundTrips) {
    struct Case {
        int32_t set;
        Priority expected;
    };
    // Starting from low: invalid means medium, unknown numbers change nothing.
    const Case cases[] = {{0, Priority::high}, {1, Priority::medium}, {2, Priority::low},
                          {-1, Priority::medium}, {5, Priority::low}, {-7, Priority::low}};
    // Every case first sets low, so a case that expects low shows the number was ignored. From the
    // table, 5 and -7 change nothing and -1 gives medium.
    for (const auto& c : cases) {
        Read read;
        read.set_priority(Priority::low);
        read.set_priority(static_cast<Priority>(c.set));
        EXPECT_EQ(read.get_priority(), c.expected) << c.set;
    }
    Read stored_seven;
    // Writing 7 straight into the holder skips set_priority's handling, and get_priority then
    // reports invalid rather than any fallback.
    stored_seven.get_readholder().priority = static_cast<common::ReadPriority>(7);
    EXPECT_EQ(stored_seven.get_priority(), Priority::invalid);
}

TEST(Read, MovesHolderWithoutCopy) {
    Read source;
    source.set_read_tag(42);
    source.get_datasets()[dataset::raw_data].own(std::vector<int16_t>(1000, 7));
    // The sample buffer's address is taken before the move so that later equality shows the moved
    // read holds the same buffer, not a copy.
    const void* samples = source.get_datasets().at(dataset::raw_data).data;

    Read moved(std::move(source));
    EXPECT_EQ(moved.get_read_tag(), 42u);
    EXPECT_EQ(moved.get_datasets().at(dataset::raw_data).data, samples);

    // The moved-from read can take a new one and be destroyed.
    source = Read();
    EXPECT_EQ(source.get_read_tag(), 0u);

    Read assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_datasets().at(dataset::raw_data).data, samples);

    // clear resets the read tag and drops every dataset, as checked just below.
    assigned.clear();
    EXPECT_EQ(assigned.get_read_tag(), 0u);
    EXPECT_TRUE(assigned.get_datasets().empty());
}

TEST(Read, FastqHeaderAddsMovesOnlyWhenThereAreAny) {
    Read plain;
    plain.get_metadata().read_id = "r1";
    plain.get_metadata().strand_id = "r1";
    // A read with no moves gives the same header whether moves are asked for or not.
    EXPECT_EQ(plain.extract_fastq_header_line(true), plain.extract_fastq_header_line(false));
    // rfind with position 0 is a prefix test, so the header must begin with "@r1".
    EXPECT_EQ(plain.extract_fastq_header_line(false).rfind("@r1", 0), 0u);

    const Read with_stride = called_read(true);
    const std::string base = with_stride.extract_fastq_header_line(false);
    EXPECT_EQ(with_stride.extract_fastq_header_line(true), base + "\tmv:B:c,5,1,0,1,1,0,1,1,1,0,1,1");

    // Moves that cannot be rendered (no stride) leave no empty field behind.
    const Read without_stride = called_read(false);
    EXPECT_EQ(without_stride.extract_fastq_header_line(true), without_stride.extract_fastq_header_line(false));
}

TEST(Read, UnmappedSamLineCarriesMovesAndSurvivesAnyThreshold) {
    const Read read = called_read(true);
    // With no alignment data the read yields exactly one line pair: the unmapped SAM line and an
    // empty BED line.
    const auto lines = read.extract_sam_and_bed_lines(5.0f);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& sam = lines[0].first;
    // Flag 4 marks the segment unmapped in SAM, so reference, position, MAPQ, CIGAR and mate
    // fields hold "*" or 0 before the sequence and qualities.
    EXPECT_EQ(sam.rfind(read.get_metadata().read_id + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\t########", 0), 0u)
        << sam;
    EXPECT_NE(sam.find("\tmv:B:c,5,1,0,1"), std::string::npos) << sam;
    EXPECT_TRUE(lines[0].second.empty());
    // Thresholds below 0, at 0, near and at 100, and above 100 all give the same output, because
    // an unmapped read has nothing for a threshold to filter.
    for (const float percent : {-20.0f, 0.0f, 99.9f, 100.0f, 1000.0f}) {
        EXPECT_EQ(read.extract_sam_and_bed_lines(percent), lines) << percent;
    }
}

}  // namespace
