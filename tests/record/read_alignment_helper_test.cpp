/*
 * Tests ReadAlignmentHelper, which builds the fixed alignment-table layout, copies the first table
 * row into read metadata, and turns a ReadHolder into SAM lines, each with its BED lines.
 * called_read gives a read with sequence and qualities, and aligned_read adds an alignment table,
 * SAM record text and BED text. expect_samtools_accepts writes lines under a minimal header and
 * checks that samtools counts every one of them. The tests match the exact messages of the
 * exceptions through error_of.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/configuration/alignment_config.h"
#include "common/configuration/configuration.h"
#include "common/read_alignment/read_alignment_helper.h"
#include "common/read_holder/read_holder.h"

namespace {

using common::ReadAlignmentHelper;
using common::ReadHolder;
using plim::data_wrappers::v2::DataSetData;
using plim::data_wrappers::v2::DataSetType;
using plim::data_wrappers::v2::DataTable;
using Lines = std::vector<ReadAlignmentHelper::AlignmentSamLine>;

// One alignment-table row; fields left out default to start 0, no BED hits, a primary alignment
// and the forward strand.
struct Row {
    std::string genome;
    std::int32_t genome_start = 0;
    std::int32_t bed_hits = 0;
    std::uint8_t is_secondary = 0;
    std::uint8_t is_supplementary = 0;
    char direction = '+';
};

// Creates a zeroed table of rows.size() rows and fills the listed columns; Genome is copied
// without a terminator, so it relies on the zeroed bytes after it and on names of at most 253
// bytes.
DataTable alignment_table(const std::vector<Row>& rows) {
    DataTable table = ReadAlignmentHelper::create_alignment_table(rows.size());
    const auto genome_offset = table.fields()[0].offset;
    auto direction = table.view_field<std::int8_t>("Direction");
    auto starts = table.view_field<std::int32_t>("GenomeStart");
    auto hits = table.view_field<std::int32_t>("BedHits");
    auto secondary = table.view_field<std::uint8_t>("IsSecondary");
    auto supplementary = table.view_field<std::uint8_t>("IsSupplementary");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::memcpy(table.data() + i * table.row_size() + genome_offset, rows[i].genome.data(),
                    rows[i].genome.size());
        direction[i] = static_cast<std::int8_t>(rows[i].direction);
        starts[i] = rows[i].genome_start;
        hits[i] = rows[i].bed_hits;
        secondary[i] = rows[i].is_secondary;
        supplementary[i] = rows[i].is_supplementary;
    }
    return table;
}

// Each owned overload moves its argument into a new DataSetData, so the read holder owns the
// storage.
DataSetData owned(std::string text) {
    DataSetData data_set;
    data_set.own(std::move(text));
    return data_set;
}

DataSetData owned(std::vector<std::uint8_t> bytes) {
    DataSetData data_set;
    data_set.own(std::move(bytes));
    return data_set;
}

DataSetData owned(DataTable table) {
    DataSetData data_set;
    data_set.own(std::move(table));
    return data_set;
}

// Read and strand id r1, sequence ACGT, qualities !!!!, otherwise a default record.
ReadHolder called_read() {
    ReadHolder read = ReadHolder::make_read();
    read.metadata().read_id = "r1";
    read.metadata().strand_id = "r1";
    read.datasets.emplace(dataset::sequence, owned(std::string("ACGT")));
    read.datasets.emplace(dataset::qstring, owned(std::string("!!!!")));
    return read;
}

// sam_record holds one SAM line per table row, newline separated, and bed_lines the BED text that
// the rows share out by their BedHits counts.
ReadHolder aligned_read(const std::vector<Row>& rows, std::string sam_record, std::string bed_lines) {
    ReadHolder read = called_read();
    read.datasets.emplace(dataset::align_results, owned(alignment_table(rows)));
    read.metadata().sam_record = std::move(sam_record);
    read.metadata().bed_lines = std::move(bed_lines);
    return read;
}

// Tags appended to the first line of a read whose metadata is at its defaults.
const std::string FIELDS = "\trn:i:0\tns:i:0\tts:i:0\tdx:i:0";
const std::string UNMAPPED = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!";
const std::string L1 = "r1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t!!!!\tNM:i:0";
// A secondary line with '*' sequence and qualities; as a later line it gets no added tags.
const std::string L2 = "r1\t256\tchr2\t201\t0\t4M\t*\t0\t0\t*\t*";

// Every line the library writes must be accepted by samtools with a minimal header.
void expect_samtools_accepts(const Lines& lines) {
    // mkstemp replaces the XXXXXX to create a unique file, which is closed at once and reopened
    // through the ofstream.
    char path[] = "/tmp/quorvel_sam_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream sam(path);
        // The header declares chr1 and chr2 so that the references of every test line resolve.
        sam << "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";
        for (const auto& line : lines) {
            sam << line.sam_line << '\n';
        }
    }
    // -c prints only the record count, and stderr is merged so that any samtools complaint ends up
    // in output and shows in the failure message.
    const std::string command = std::string("samtools view -c ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    std::remove(path);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, std::to_string(lines.size()) + "\n");
}

// Returns the what() text of any std::exception the call throws, or 'no exception', so tests can
// compare messages as strings.
template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(AlignmentTable, LayoutIsFixed) {
    struct Column {
        const char* name;
        DataSetType type;
        std::uint64_t size;
        std::uint64_t offset;
    };
    // Genome fills bytes 0 to 252, a pad byte puts Direction at 254, another puts the int32
    // columns at 256, the two flag bytes end at 318, and the row is padded to 320.
    const Column columns[] = {
        {"Genome", DataSetType::FIXED_STRING, 253, 0}, {"Direction", DataSetType::INT8, 1, 254},
        {"GenomeStart", DataSetType::INT32, 4, 256},   {"GenomeEnd", DataSetType::INT32, 4, 260},
        {"StrandStart", DataSetType::INT32, 4, 264},   {"StrandEnd", DataSetType::INT32, 4, 268},
        {"NumEvents", DataSetType::INT32, 4, 272},     {"NumInsertions", DataSetType::INT32, 4, 276},
        {"NumDeletions", DataSetType::INT32, 4, 280},  {"NumAligned", DataSetType::INT32, 4, 284},
        {"NumCorrect", DataSetType::INT32, 4, 288},    {"Coverage", DataSetType::FLOAT, 4, 292},
        {"Identity", DataSetType::FLOAT, 4, 296},      {"Accuracy", DataSetType::FLOAT, 4, 300},
        {"StrandScore", DataSetType::INT32, 4, 304},   {"BedHits", DataSetType::INT32, 4, 308},
        {"MappingQuality", DataSetType::INT32, 4, 312}, {"IsSecondary", DataSetType::UINT8, 1, 316},
        {"IsSupplementary", DataSetType::UINT8, 1, 317},
    };
    const DataTable table = ReadAlignmentHelper::create_alignment_table(3);
    ASSERT_EQ(table.fields().size(), 19u);
    for (std::size_t i = 0; i < 19; ++i) {
        EXPECT_EQ(table.fields()[i].name, columns[i].name);
        EXPECT_EQ(table.fields()[i].type, columns[i].type) << columns[i].name;
        EXPECT_EQ(table.fields()[i].size, columns[i].size) << columns[i].name;
        EXPECT_EQ(table.fields()[i].offset, columns[i].offset) << columns[i].name;
    }
    EXPECT_EQ(table.row_size(), 320u);
    EXPECT_EQ(table.row_count(), 3u);
    ASSERT_EQ(table.byte_size(), 960u);
    // A new table holds only zero bytes.
    EXPECT_EQ(std::count(table.data(), table.data() + 960, 0), 960);

    // Zero rows still carry the full layout.
    const DataTable empty = ReadAlignmentHelper::create_alignment_table(0);
    EXPECT_EQ(empty.fields().size(), 19u);
    EXPECT_EQ(empty.row_size(), 320u);
    EXPECT_EQ(empty.byte_size(), 0u);
}

TEST(AlignmentTable, RebuildAndCopyIntoMetadata) {
    ReadHolder read = called_read();
    EXPECT_FALSE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));
    // Without align_results, both the rebuild and the copy into metadata throw this message.
    EXPECT_EQ(error_of([&] { ReadAlignmentHelper::create_alignment_table_from_read_holder(read); }),
              "Could not find align results in read holder");
    EXPECT_EQ(error_of([&] { ReadAlignmentHelper::copy_alignment_results_to_metadata(read); }),
              "Could not find align results in read holder");

    const std::string long_genome(253, 'g');
    // The first row has a name filling all 253 bytes and the reverse strand; the second is a
    // secondary alignment at position 0.
    DataTable table = alignment_table({{long_genome, 100, 1, 0, 0, '-'}, {"chr2", 0, 0, 1, 0}});
    auto strand_start = table.view_field<std::int32_t>("StrandStart");
    auto accuracy = table.view_field<float>("Accuracy");
    strand_start[0] = 7;
    accuracy[0] = 0.875f;
    strand_start[1] = 99;
    read.datasets.emplace(dataset::align_results, owned(std::move(table)));
    ASSERT_TRUE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));

    DataTable copy = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    EXPECT_EQ(copy.row_count(), 2u);
    // The rebuilt table is a separate copy: writing to it leaves the read's data set unchanged.
    copy.view_field<std::int32_t>("StrandStart")[0] = 1;
    EXPECT_EQ(ReadAlignmentHelper::create_alignment_table_from_read_holder(read)
                  .view_field<std::int32_t>("StrandStart")[0],
              7);

    // The metadata takes row 0's values, and its direction becomes a one-character string.
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    const auto& alignment = read.metadata().alignment_data;
    ASSERT_TRUE(alignment);
    EXPECT_EQ(alignment->genome, long_genome);
    EXPECT_EQ(alignment->direction, "-");
    EXPECT_EQ(alignment->genome_start, 100);
    EXPECT_EQ(alignment->strand_start, 7);
    EXPECT_EQ(alignment->accuracy, 0.875f);
    EXPECT_EQ(alignment->bed_hits, 1);
    // Counted as written: a row starting at reference position 0 is no alignment.
    EXPECT_EQ(alignment->num_alignments, 1);
    // The secondary and supplementary counts come from the flag columns of all rows.
    EXPECT_EQ(alignment->num_secondary_alignments, 1);
    EXPECT_EQ(alignment->num_supplementary_alignments, 0);

    // A second copy replaces the group; a zero Direction byte is one character.
    read.datasets.erase(dataset::align_results);
    read.datasets.emplace(dataset::align_results, owned(alignment_table({{"", 5, 0, 0, 1, '\0'}})));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    EXPECT_EQ(alignment->genome, "");
    EXPECT_EQ(alignment->direction, std::string(1, '\0'));
    // strand_start goes back to 0, so the copy replaces every field of the group, not only those
    // it sets.
    EXPECT_EQ(alignment->strand_start, 0);
    EXPECT_EQ(alignment->num_secondary_alignments, 0);
    EXPECT_EQ(alignment->num_supplementary_alignments, 1);

    // No rows, no primary alignment.
    read.datasets.erase(dataset::align_results);
    read.datasets.emplace(dataset::align_results, owned(ReadAlignmentHelper::create_alignment_table(0)));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    EXPECT_FALSE(read.metadata().alignment_data);
}

TEST(AlignmentTable, ForeignDataSetsAreCheckedBeforeUse) {
    ReadHolder read = called_read();
    // alignment_data is preset so that the test can see that a failed copy leaves it alone.
    read.metadata().alignment_data.emplace().genome = "kept";
    std::vector<std::uint8_t> bytes(16, 1);
    read.datasets.emplace(dataset::align_results, owned(bytes));

    // Not a table: no columns, the count as rows; the copy fails before touching the group.
    const DataTable rebuilt = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    EXPECT_TRUE(rebuilt.fields().empty());
    EXPECT_EQ(rebuilt.row_size(), 0u);
    EXPECT_EQ(rebuilt.row_count(), 16u);
    // Looking up a named column in a table with no columns throws from std::map::at.
    EXPECT_EQ(error_of([&] { ReadAlignmentHelper::copy_alignment_results_to_metadata(read); }), "map::at");
    EXPECT_EQ(read.metadata().alignment_data->genome, "kept");

    // A table description that does not match its bytes is refused.
    DataSetData& results = read.datasets.at(dataset::align_results);
    // The fields are made to match the real layout, so only the size checks can fail.
    results.fields = ReadAlignmentHelper::create_alignment_table(0).fields();
    // The corruptions: an element size of 1 over 16 bytes, a null data pointer for one 320-byte
    // row, and an element size of 321 that does not match the 320-byte layout.
    for (auto corrupt : {+[](DataSetData& d) { d.element_size = 1; d.count = 16; },
                         +[](DataSetData& d) { d.element_size = 320; d.count = 1; d.data = nullptr; },
                         +[](DataSetData& d) { d.element_size = 321; d.count = 1; }}) {
        // Each corruption works on a copy, so results keeps its fields for the next case.
        DataSetData copy = results;
        corrupt(copy);
        ReadHolder holder = ReadHolder::make_read();
        holder.datasets.emplace(dataset::align_results, std::move(copy));
        EXPECT_THROW(ReadAlignmentHelper::create_alignment_table_from_read_holder(holder), std::runtime_error);
        // SAM line extraction makes the same checks and throws too.
        EXPECT_THROW(ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(holder, 0, false),
                     std::runtime_error);
    }
}

TEST(SamLines, UnmappedLine) {
    ReadHolder read = called_read();
    // With no alignment table the result is one unmapped line with no BED lines, and passing true
    // adds no move tag because the read has no moves.
    Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sam_line, UNMAPPED + FIELDS);
    EXPECT_TRUE(lines[0].bed_lines.empty());
    expect_samtools_accepts(lines);

    // A duplex read is named by its two strands joined with ';' and gets dx:i:1.
    read.metadata().duplex_strands = interfaces::ReadMetadata::DuplexStrands{"s1", "s2"};
    lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
    EXPECT_EQ(lines[0].sam_line, "s1;s2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!\trn:i:0\tns:i:0\tts:i:0\tdx:i:1");
    expect_samtools_accepts(lines);
}

TEST(SamLines, AlignedReadsDistributeTheirBedLines) {
    struct Case {
        const char* label;
        std::vector<Row> rows;
        std::string sam_record;
        std::string bed_lines;
        std::vector<std::string> sam;
        std::vector<std::vector<std::string>> bed;
    };
    // Rows take the next BedHits lines of the BED text in row order, lines past the end of the
    // text come back empty, negative counts take none, and lines are split on '\n' alone, so '\r'
    // stays. Only the first SAM line gets the added tags, and rows beyond the SAM text get empty
    // lines.
    const Case cases[] = {
        {"hits 1 and 2", {{"chr1", 100, 1}, {"chr2", 200, 2, 1}}, L1 + "\n" + L2 + "\n", "B1\nB2\nB3\n",
         {L1 + FIELDS, L2}, {{"B1"}, {"B2", "B3"}}},
        {"hits 0 and 5 over three lines", {{"chr1", 100, 0}, {"chr2", 200, 5, 1}}, L1 + "\n" + L2, "B1\nB2\nB3",
         {L1 + FIELDS, L2}, {{}, {"B1", "B2", "B3", "", ""}}},
        {"three rows, one line", {{"chr1", 100}, {"chr2", 200}, {"chr2", 300}}, L1, "",
         {L1 + FIELDS, "", ""}, {{}, {}, {}}},
        {"negative hits and a carriage return", {{"chr1", 100, -3}, {"chr2", 200, 1}}, L1 + "\n" + L2,
         "B1\r\nB2", {L1 + FIELDS, L2}, {{}, {"B1\r"}}},
    };
    for (const auto& c : cases) {
        const ReadHolder read = aligned_read(c.rows, c.sam_record, c.bed_lines);
        const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
        ASSERT_EQ(lines.size(), c.sam.size()) << c.label;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].sam_line, c.sam[i]) << c.label << " line " << i;
            EXPECT_EQ(lines[i].bed_lines, c.bed[i]) << c.label << " line " << i;
        }
    }
    const ReadHolder read = aligned_read({{"chr1", 100, 1}, {"chr2", 200, 2, 1}}, L1 + "\n" + L2, "");
    expect_samtools_accepts(ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false));
}

TEST(SamLines, UnalignedPrimaryAndEmptyTablesGiveTheUnmappedLine) {
    const std::string star = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!";
    // Both a first row with no genome at position 0 and a table with no rows give the unmapped
    // line in place of the SAM record text.
    for (const ReadHolder& read : {aligned_read({{"", 0, 2}, {"chr1", 5, 1}}, star + "\n" + L1, "B1\nB2\nB3"),
                                   aligned_read({}, L1, "B1")}) {
        const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].sam_line, UNMAPPED + FIELDS);
        EXPECT_TRUE(lines[0].bed_lines.empty());
    }
    // A server's bed-hit count does not decide how much memory is filled.
    const ReadHolder wild = aligned_read({{"chr1", 100, 2000000000}}, L1, "B1");
    const Lines lines = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(wild);
    ASSERT_EQ(lines.size(), 1u);
    // The list stays within 1024 entries even though the row asks for two billion.
    EXPECT_LE(lines[0].bed_lines.size(), 1024u);
    EXPECT_EQ(lines[0].bed_lines[0], "B1");
}

TEST(SamLines, ModificationsMovesAndFieldsGoOnTheFirstLine) {
    ReadHolder read = called_read();
    read.metadata().basecall_data.emplace();
    read.metadata().basecall_data->model_stride = 5;
    // With five channels per base, the 20 probabilities cover four bases; the 200 at base 1 (C),
    // channel 2 (m) becomes MM:Z:C+m?,0; with ML 200, where the 0 means no C is skipped before it.
    read.metadata().basecall_data->base_mod_alphabet = "A C m G T";
    read.metadata().basecall_data->base_mod_context = "_:XG:_:_";
    read.metadata().read_id = "parent";
    read.metadata().strand_id = "r1";
    std::vector<std::uint8_t> probabilities(20, 0);
    probabilities[1 * 5 + 2] = 200;
    read.datasets.emplace(dataset::base_mod_probs, owned(probabilities));
    read.datasets.emplace(dataset::movement, owned(std::vector<std::uint8_t>{1, 0}));
    auto configuration = std::make_shared<common::configuration::Configuration>();
    configuration->target_configurations().emplace(common::configuration::AlignmentConfig{"regions.bed"});
    read.configuration = configuration;

    const Lines lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true);
    ASSERT_EQ(lines.size(), 1u);
    // pi carries read_id, while the name column uses strand_id r1, and MN gives the sequence
    // length of 4.
    EXPECT_EQ(lines[0].sam_line, UNMAPPED +
                                     "\tMM:Z:C+m?,0;\tML:B:C,200\tMN:i:4\tmv:B:c,5,1,0\tqs:f:0\trn:i:0\tns:i:0"
                                     "\tts:i:0\tsm:f:0\tsd:f:0\tsv:Z:\tpi:Z:parent\tbh:i:0\tdx:i:0");
    expect_samtools_accepts(lines);

    // Moves are optional and need the basecall group's stride.
    EXPECT_EQ(ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false)[0]
                  .sam_line.find("mv:B:c"),
              std::string::npos);
    // This call returns the mv field by itself, taking the stride from the basecall data.
    EXPECT_EQ(ReadAlignmentHelper::create_move_table_string_from_read_holder(read), "mv:B:c,5,1,0");
    // Only the low byte of the stride is kept, so 0x1FF becomes 0xFF and is written as -1.
    read.metadata().basecall_data->model_stride = 0x1FF;
    EXPECT_EQ(ReadAlignmentHelper::create_move_table_string_from_read_holder(read), "mv:B:c,-1,1,0");
    ReadHolder no_group = called_read();
    no_group.datasets.emplace(dataset::movement, owned(std::vector<std::uint8_t>{1, 0}));
    // Without basecall data, with empty moves, or with no movement data set, the result is an
    // empty string, not an error.
    EXPECT_EQ(ReadAlignmentHelper::create_move_table_string_from_read_holder(no_group), "");
    ReadHolder empty_moves = called_read();
    empty_moves.metadata().basecall_data.emplace();
    empty_moves.datasets.emplace(dataset::movement, owned(std::vector<std::uint8_t>{}));
    EXPECT_EQ(ReadAlignmentHelper::create_move_table_string_from_read_holder(empty_moves), "");
    EXPECT_EQ(ReadAlignmentHelper::create_move_table_string_from_read_holder(called_read()), "");
}

TEST(SamLines, Failures) {
    struct Case {
        const char* label;
        void (*edit)(ReadHolder&);
        std::string message;
    };
    // Sequence is checked before qualities, and a non-text sequence fails in the data view. Helper
    // failures are prefixed with the helper's name, and a SAM record of ten columns is refused
    // with its text after a newline.
    const Case cases[] = {
        {"no qualities", [](ReadHolder& r) { r.datasets.erase(dataset::qstring); },
         "Read r1 does not contain a qstring! Cannot generate SAM line."},
        {"no sequence (checked first)",
         [](ReadHolder& r) {
             r.datasets.erase(dataset::sequence);
             r.datasets.erase(dataset::qstring);
         },
         "Read r1 does not contain a sequence! Cannot generate SAM line."},
        {"sequence not text",
         [](ReadHolder& r) { r.datasets[dataset::sequence] = owned(std::vector<std::uint8_t>{1}); },
         "Data does not view string data."},
        {"lengths differ", [](ReadHolder& r) { r.datasets[dataset::qstring] = owned(std::string("!!")); },
         "make_unmapped_sam_line failed: sequence and qscore do not match size!"},
        {"empty name", [](ReadHolder& r) { r.metadata().strand_id.clear(); },
         "make_unmapped_sam_line failed: Empty read_name string provided!"},
        {"nine tabs",
         [](ReadHolder& r) {
             r.datasets.emplace(dataset::align_results, owned(alignment_table({{"chr1", 1}})));
             r.metadata().sam_record = "a\tb\tc\td\te\tf\tg\th\ti\tj";
         },
         "Malformed alignment SAM line: \na\tb\tc\td\te\tf\tg\th\ti\tj"},
        {"probabilities of another type",
         [](ReadHolder& r) { r.datasets[dataset::base_mod_probs] = owned(std::string("x")); },
         "Invalid array type requested."},
        {"probability count",
         [](ReadHolder& r) { r.datasets[dataset::base_mod_probs] = owned(std::vector<std::uint8_t>{1}); },
         "generate_modbase_string failed: Mismatch between modbase_probs size and sequence length * num "
         "channels in modbase_alphabet!"},
        {"mask of another length",
         [](ReadHolder& r) {
             auto& basecall = r.metadata().basecall_data.emplace();
             basecall.base_mod_alphabet = "A C m G T";
             basecall.base_mod_mask = std::vector<bool>(3, true);
             r.datasets[dataset::base_mod_probs] = owned(std::vector<std::uint8_t>(20, 0));
         },
         "generate_modbase_string failed: Mismatch between base modification mask length and sequence length!"},
        {"moves of another type",
         [](ReadHolder& r) {
             r.metadata().basecall_data.emplace();
             r.datasets[dataset::movement] = owned(std::string("x"));
         },
         "Invalid array type requested."},
        {"null moves",
         [](ReadHolder& r) {
             r.metadata().basecall_data.emplace();
             // A data set that claims two UINT8 elements but has no data pointer.
             DataSetData moves;
             moves.type = DataSetType::UINT8;
             moves.element_size = 1;
             moves.count = 2;
             r.datasets[dataset::movement] = std::move(moves);
         },
         "Cannot view nullptr with size > 0"},
    };
    for (const auto& c : cases) {
        ReadHolder read = called_read();
        c.edit(read);
        // true is passed so that the movement cases are reached.
        EXPECT_EQ(error_of([&] { ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true); }),
                  c.message)
            << c.label;
    }
}

// Tabs, newlines or carriage returns in a name, duplex strands, the sequence or the UMI tag would
// split a field or a record, so extraction throws runtime_error.
TEST(SamLines, TextThatWouldForgeFieldsOrRecordsIsRefused) {
    const std::vector<void (*)(ReadHolder&)> edits = {
        [](ReadHolder& r) { r.metadata().strand_id = "r1\tX:i:1"; },
        [](ReadHolder& r) { r.metadata().strand_id = "r1\nforged\t4\t*"; },
        [](ReadHolder& r) { r.metadata().duplex_strands = interfaces::ReadMetadata::DuplexStrands{"a\r", "b"}; },
        [](ReadHolder& r) {
            r.datasets[dataset::sequence] = owned(std::string("AC\tT"));
            // The qualities keep length 4, so only the tab in the sequence can cause the failure.
            r.datasets[dataset::qstring] = owned(std::string("!!!!"));
        },
        [](ReadHolder& r) { r.metadata().umi_tag_sequence = "AC\nGT"; },
    };
    for (auto edit : edits) {
        ReadHolder read = called_read();
        edit(read);
        EXPECT_THROW(ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false),
                     std::runtime_error);
    }
}

}  // namespace
