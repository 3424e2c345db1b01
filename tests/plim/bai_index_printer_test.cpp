/*
 * Tests print_index_from_file by writing hand-built BAI index bytes to a temp file and capturing
 * stdout around the call. It then compares the printed text and the returned error string.
 * IndexBytes appends fields in sequence, and example_index supplies one valid reference that the
 * later cases extend or cut short. A final test indexes a small BAM built with samtools.
 */
#include "plim/bam/bai_index_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "plim/bam_test_tools.h"

namespace plim::bam::util {
namespace {

class IndexBytes {
public:
    IndexBytes& i32(std::int32_t value) { return put(value); }
    IndexBytes& u32(std::uint32_t value) { return put(value); }
    IndexBytes& u64(std::uint64_t value) { return put(value); }
    IndexBytes& magic() {
        m_bytes.insert(m_bytes.end(), {'B', 'A', 'I', 1});
        return *this;
    }
    std::vector<std::uint8_t> const& bytes() const { return m_bytes; }

private:
    template <typename T>
    IndexBytes& put(T value) {
        // Copies the value's bytes in host order; the expected texts assume a little-endian host.
        auto const* raw = reinterpret_cast<std::uint8_t const*>(&value);
        m_bytes.insert(m_bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    std::vector<std::uint8_t> m_bytes;
};

// One reference: bin 4681 with one chunk, the pseudo-bin, one linear entry.
IndexBytes example_index() {
    IndexBytes index;
    // Magic, then one reference that holds two bins.
    index.magic().i32(1).i32(2);
    // Bin 4681 has one chunk, from virtual offset 0 to (100 << 16) + 5, which is printed as file
    // offset 100, block offset 5.
    index.u32(4681).i32(1).u64(0).u64((100ULL << 16) + 5);
    // The pseudo-bin has two chunks: unmapped begin and end, then the mapped count 3 and the
    // unmapped count 0.
    index.u32(37450).i32(2).u64(0).u64(0).u64(3).u64(0);
    // One linear interval at offset 0, printed as covering 0 to 16383. The pseudo-bin is not
    // counted, so the reference has 1 real chunk.
    index.i32(1).u64(0);
    return index;
}

std::string const EXAMPLE_TEXT =
    "n_ref is 1\n"
    "\n"
    "Ref 0 has 2 bins\n"
    "Ref 0 bin 4681 has 1 chunks\n"
    "Start is file offset 0 block offset 0\n"
    "End is file offset 100 block offset 5\n"
    "Ref 0 bin 37450 has 2 chunks\n"
    "Magic bin says placed unmapped begin 0,0 end 0,0, num mapped 3, unmapped 0\n"
    "Ref 0 has 1 total real chunks\n"
    "Ref 0 has 1 linear intervals\n"
    "Linear file offset 0 block offset 0 (0 - 16383)\n";

struct Dump {
    bool ok;
    std::string text;
    std::string error;
};

// Every call reuses the same path and overwrites the previous file.
Dump dump(plim::test::TempDir const& dir, std::vector<std::uint8_t> const& bytes) {
    std::string const path = dir.file("index.bai");
    plim::test::write_file(path, bytes);
    Dump result{false, {}, {}};
    testing::internal::CaptureStdout();
    result.ok = print_index_from_file(path, result.error);
    result.text = testing::internal::GetCapturedStdout();
    return result;
}

TEST(BaiIndexPrinter, PrintsEveryElement) {
    plim::test::TempDir dir;
    // A file with zero references prints only the count line.
    auto const empty = dump(dir, IndexBytes().magic().i32(0).bytes());
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "n_ref is 0\n");

    auto const without_tail = dump(dir, example_index().bytes());
    EXPECT_TRUE(without_tail.ok) << without_tail.error;
    EXPECT_EQ(without_tail.text, EXAMPLE_TEXT);

    auto const with_tail = dump(dir, example_index().u64(0).bytes());
    EXPECT_TRUE(with_tail.ok);
    // The optional trailing no-coordinate count is printed when present.
    EXPECT_EQ(with_tail.text, EXAMPLE_TEXT + "Got n_no_coor 0\n");

    auto const trailing = dump(dir, example_index().u64(7).u32(0).bytes());
    EXPECT_TRUE(trailing.ok);
    // Bytes after the count are reported in the output, but the call still returns true.
    EXPECT_EQ(trailing.text, EXAMPLE_TEXT + "Got n_no_coor 7\nError: more bytes available in the index file!\n");
}

TEST(BaiIndexPrinter, RefusesBadFiles) {
    plim::test::TempDir dir;
    std::string const path = dir.file("index.bai");
    std::string error;
    EXPECT_FALSE(print_index_from_file(dir.file("missing.bai"), error));
    EXPECT_EQ(error, "Cannot open index file " + dir.file("missing.bai"));

    auto const wrong_magic = dump(dir, IndexBytes().u32(0x01494143).i32(0).bytes());
    EXPECT_FALSE(wrong_magic.ok);
    // The header is refused before anything is printed.
    EXPECT_EQ(wrong_magic.error, "Encountered malformed BAI header in file " + path);
    EXPECT_EQ(wrong_magic.text, "");

    IndexBytes bad_pseudo_bin;
    // A pseudo-bin declaring three chunks is rejected, but the lines printed before the rejection
    // remain.
    bad_pseudo_bin.magic().i32(1).i32(1).u32(37450).i32(3).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
    auto const pseudo = dump(dir, bad_pseudo_bin.bytes());
    EXPECT_FALSE(pseudo.ok);
    EXPECT_EQ(pseudo.error, "Encountered malformed magic bin in index file " + path);
    EXPECT_EQ(pseudo.text, "n_ref is 1\n\nRef 0 has 1 bins\nRef 0 bin 37450 has 3 chunks\n");
}

TEST(BaiIndexPrinter, EveryShortFileStopsWithAnError) {
    plim::test::TempDir dir;
    auto const full = example_index().u64(0).bytes();
    std::size_t const without_tail = example_index().bytes().size();
    // Tries every cut-off shorter than the full file. Only the length that ends just before the
    // optional count is valid; every other length must report truncation.
    for (std::size_t size = 0; size < full.size(); ++size) {
        auto const result = dump(dir, std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(size)));
        if (size == without_tail) {
            EXPECT_TRUE(result.ok);
            continue;
        }
        EXPECT_FALSE(result.ok) << size;
        EXPECT_EQ(result.error, "Encountered truncated index file " + dir.file("index.bai")) << size;
    }
    // A huge count over a short file stops at the end of the data.
    auto const huge = dump(dir, IndexBytes().magic().i32(0x7FFFFFFF).i32(0x7FFFFFFF).u32(1).bytes());
    EXPECT_FALSE(huge.ok);
}

TEST(BaiIndexPrinterWithTools, ReadsASamtoolsIndex) {
    std::string const samtools = plim::test::require_tool("samtools");
    ASSERT_FALSE(samtools.empty());
    plim::test::TempDir dir;
    // Two references: 50 mapped reads on chr1, one every 1000 bases; one unmapped read placed on
    // chr2; one read with no coordinates.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:200000\n";
    for (int i = 0; i < 50; ++i) {
        sam += "m" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(1 + i * 1000) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
    }
    sam += "u1\t4\tchr2\t500\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    sam += "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    std::ofstream(dir.file("in.sam")) << sam;
    using plim::test::quoted;
    ASSERT_EQ(plim::test::run(samtools + " view -b -o " + quoted(dir.file("in.bam")) + " " + quoted(dir.file("in.sam"))),
              0);
    ASSERT_EQ(plim::test::run(samtools + " index " + quoted(dir.file("in.bam"))), 0);
    auto const result = dump(dir, plim::test::read_file(dir.file("in.bam.bai")));
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.text.rfind("n_ref is 2\n\nRef 0 has ", 0), 0U);
    EXPECT_NE(result.text.find("num mapped 50, unmapped 0"), std::string::npos);
    EXPECT_NE(result.text.find("num mapped 0, unmapped 1"), std::string::npos);
    // The last read starts at 49001, which falls in the third 16384-base window, so chr1 has 3
    // linear intervals.
    EXPECT_NE(result.text.find("Ref 0 has 3 linear intervals"), std::string::npos);
    // The read with no coordinates is the one counted in n_no_coor.
    EXPECT_NE(result.text.find("Got n_no_coor 1\n"), std::string::npos);
    EXPECT_EQ(result.text.find("Error:"), std::string::npos);
}

}  // namespace
}  // namespace plim::bam::util
