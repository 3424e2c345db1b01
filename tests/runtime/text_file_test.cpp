/*
 * Tests common::TextFile, which parses tab-separated text into a header and string columns, and
 * common::load_model, which reads a model file through it. Each TextFile case goes through read,
 * which feeds a string stream to read_input. The LevelModel fixture instead writes a real file at
 * a per-process temporary path and removes it after each test. The cases pin down several rules:
 * leading '#' lines are skipped, the byte-order mark and carriage returns are removed, width
 * errors cite the input line, cells convert with a default, and load_model needs a power-of-four
 * row count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/utilities/level_model.h"
#include "common/utilities/text_file.h"

namespace {

// Builds a table from in-memory text so no case needs a file; read_input fills the table, which is
// then returned by value.
common::TextFile read(const std::string& text) {
    std::stringstream input(text);
    common::TextFile table;
    table.read_input(input);
    return table;
}

using Columns = std::vector<std::vector<std::string>>;

TEST(TextFile, ReadsHeaderAndColumnsAfterComments) {
    // Both '#' lines are skipped, so the first other line is the header. Data is stored column by
    // column, so rows "1 2" and "3 4" become columns {1,3} and {2,4}.
    const auto table = read("# one\n# two\na\tb\n1\t2\n3\t4\n");
    EXPECT_EQ(table.header(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table.columns(), (Columns{{"1", "3"}, {"2", "4"}}));
    EXPECT_EQ(table.column_index().at("b"), 1);
}

TEST(TextFile, CleansByteOrderMarkAndCarriageReturns) {
    // The mark before "x" and each trailing '\r' are stripped. The last row ends in a tab, so its
    // second cell is empty rather than missing.
    const auto table = read("\xEF\xBB\xBFx\ty\r\n1\t\r\n");
    EXPECT_EQ(table.header(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(table.columns(), (Columns{{"1"}, {""}}));
}

TEST(TextFile, HeaderEdgeCases) {
    // With a comment line and its newline, the empty remainder becomes a header of one empty name.
    // Without the newline, the comment text itself is taken as the header.
    EXPECT_EQ(read("# only\n").header(), (std::vector<std::string>{""}));
    EXPECT_EQ(read("# only").header(), (std::vector<std::string>{"# only"}));
    EXPECT_EQ(read("a\t\tb\n").header(), (std::vector<std::string>{"a", "", "b"}));
    // With a repeated name, the index keeps the later column, 1, not 0.
    const auto duplicate = read("n\tn\n1\t2\n");
    EXPECT_EQ(duplicate.column_index().at("n"), 1);
    // One column: a blank line in the data is a row with one empty cell.
    EXPECT_EQ(read("v\n1\n\n2\n").columns(), (Columns{{"1", "", "2"}}));
}

// Reported line numbers count every input line, comments included. A blank line counts as a row
// with one cell.
TEST(TextFile, RowOfWrongWidthNamesItsLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"a\tb\n1\t2\t3\n", "Error: Incomplete row in line 2: expecting 2 columns but got 3"},
        {"#c\na\tb\n1\t2\n1\n", "Error: Incomplete row in line 3: expecting 2 columns but got 1"},
        {"a\tb\n1\t2\n\n3\t4\n", "Error: Incomplete row in line 3: expecting 2 columns but got 1"},
    };
    for (const auto& c : cases) {
        try {
            read(c.text);
            ADD_FAILURE() << "expected an exception for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TextFile, LoadColumnConvertsCellsAndUsesDefault) {
    // Cells convert by their leading numeric part: "  2.25abc" gives 2.25, "xyz" gives 0, and the
    // empty cell takes the default 7.
    const auto table = read("v\n1.5\n\n  2.25abc\nxyz\n");
    // Starting with six elements shows that the vector is resized to the four rows, not just
    // overwritten.
    std::vector<float> values{9, 9, 9, 9, 9, 9};
    table.LoadColumn<float>(0, values, 7.0f);
    EXPECT_EQ(values, (std::vector<float>{1.5f, 7.0f, 2.25f, 0.0f}));
    // Column 3 does not exist in a one-column table, so the call throws std::out_of_range.
    EXPECT_THROW(table.LoadColumn<float>(3, values, 0.0f), std::out_of_range);
}

class LevelModel : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(m_path); }

    // Writes a '#' line, the header and the rows, each ending in CRLF. Every row's last cell is
    // "4" except row 1, whose last cell is left empty.
    void write_model(std::size_t rows, const std::string& header = "kmer\tlevel_mean\tlevel_stdv\tsd_mean\tsd_stdv") {
        std::ofstream out(m_path);
        out << "# model\n" << header << "\r\n";
        for (std::size_t i = 0; i < rows; ++i) {
            out << "K\t" << i << "\t1\t2\t" << (i == 1 ? "" : "4") << "\r\n";
        }
    }

    // The process id keeps test programs running at the same time from sharing one file.
    std::string m_path = (std::filesystem::temp_directory_path() /
                          ("model_" + std::to_string(::getpid()) + ".txt")).string();
    std::vector<float> m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv;
};

TEST_F(LevelModel, LoadsColumnsAndReturnsK) {
    write_model(1024);
    // 1024 rows is 4^5, so the returned k is 5.
    EXPECT_EQ(common::load_model(m_path, m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv), 5);
    ASSERT_EQ(m_sd_stdv.size(), 1024u);
    EXPECT_FLOAT_EQ(m_level_mean[3], 3.0f);
    EXPECT_FLOAT_EQ(m_sd_stdv[0], 0.5f);  // 2^3 / 4^2
    EXPECT_TRUE(std::isinf(m_sd_stdv[1]));  // an empty cell loads as 0
}

TEST_F(LevelModel, RowCountsThatAreNotPowersOfFourFail) {
    // 64, 256 and 4096 are 4^3, 4^4 and 4^6, so they load. 1000 is not a power of four and is
    // rejected with the message checked below.
    for (std::size_t rows : {64u, 256u, 4096u}) {
        write_model(rows);
        EXPECT_NO_THROW(common::load_model(m_path, m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv));
    }
    write_model(1000);
    try {
        common::load_model(m_path, m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid model length.");
    }
}

TEST_F(LevelModel, MissingFileOrColumnIsReported) {
    try {
        common::load_model("/no/such/model.txt", m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to open file \"/no/such/model.txt\"");
    }
    // The header has no sd_stdv column, so loading fails even though 64 rows is a valid count.
    write_model(64, "kmer\tlevel_mean\tlevel_stdv\tsd_mean\tother");
    EXPECT_THROW(common::load_model(m_path, m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv), std::runtime_error);
}

}  // namespace
