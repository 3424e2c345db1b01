/*
 * Tests two text builders. generate_move_table_string writes an mv:B:c field holding the stride
 * followed by the moves read through a strided VecView. make_unmapped_sam_line writes the eleven
 * mandatory columns of an unmapped record. Both return false with a message on bad input and leave
 * the output string untouched.
 */
#include "plim/bam/sam_text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plim::bam::util {
namespace {

using plim::data_wrappers::v2::VecView;

// Wraps the bytes in a contiguous view (step 1) and expects success with no error.
std::string move_table(std::vector<std::uint8_t> const& bytes, std::int8_t stride) {
    std::string output;
    std::string error;
    VecView<const std::uint8_t> view(bytes.data(), bytes.size(), 1);
    EXPECT_TRUE(generate_move_table_string(output, view, stride, error));
    EXPECT_TRUE(error.empty());
    return output;
}

TEST(MoveTableString, SplitsLargeMovesIntoSignedByteElements) {
    // Each move is written as one 127 per full 127 it holds, then the remainder, so 127 becomes
    // 127,0, 200 becomes 127,73 and 254 becomes 127,127,0; the elements of one move add back up to
    // it.
    EXPECT_EQ(move_table({0}, 5), "mv:B:c,5,0");
    EXPECT_EQ(move_table({1, 0, 255}, 6), "mv:B:c,6,1,0,127,127,1");
    EXPECT_EQ(move_table({126, 127, 200, 254}, -1), "mv:B:c,-1,126,127,0,127,73,127,127,0");
}

TEST(MoveTableString, HonoursTheViewStride) {
    std::vector<std::uint8_t> const bytes{1, 9, 0, 9, 1};
    // Three elements with a step of 2 read bytes 0, 2 and 4, skipping the 9s.
    VecView<const std::uint8_t> view(bytes.data(), 3, 2);
    std::string output;
    std::string error;
    ASSERT_TRUE(generate_move_table_string(output, view, 5, error));
    EXPECT_EQ(output, "mv:B:c,5,1,0,1");
}

TEST(MoveTableString, EmptyViewFailsAndKeepsOutput) {
    std::vector<std::uint8_t> const bytes{1};
    VecView<const std::uint8_t> view(bytes.data(), 0, 1);
    std::string output = "before";
    std::string error = "old";
    EXPECT_FALSE(generate_move_table_string(output, view, 5, error));
    EXPECT_EQ(output, "before");
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
}

TEST(UnmappedSamLine, WritesElevenFields) {
    std::string output;
    std::string error = "untouched";
    // error is not touched on success, and an empty sequence and qualities are each written as
    // '*'.
    ASSERT_TRUE(make_unmapped_sam_line(output, "r1", "ACGT", "!!!!", error));
    EXPECT_EQ(output, "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!");
    EXPECT_EQ(error, "untouched");
    ASSERT_TRUE(make_unmapped_sam_line(output, "r1", "", "", error));
    EXPECT_EQ(output, "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
}

TEST(UnmappedSamLine, FailuresReportInOrderAndKeepOutput) {
    struct Case {
        char const* name;
        char const* sequence;
        char const* qualities;
        char const* message;
    };
    // The size check comes before the name check, so a case with both faults gets the size
    // message.
    Case const cases[] = {
        {"r1", "ACG", "!!", "sequence and qscore do not match size!"},
        {"", "ACG", "!!", "sequence and qscore do not match size!"},
        {"", "ACG", "!!!", "Empty read_name string provided!"},
    };
    for (auto const& c : cases) {
        std::string output = "before";
        std::string error;
        EXPECT_FALSE(make_unmapped_sam_line(output, c.name, c.sequence, c.qualities, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(output, "before");
    }
}

}  // namespace
}  // namespace plim::bam::util
