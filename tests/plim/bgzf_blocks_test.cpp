/*
 * Exercises the BGZF block writer and reader. Data is packed into blocks with pack_BGZF_blocks,
 * written to streams with write_BGZF_blocks or write_packed_BGZF_blocks, and read back one block
 * at a time by read_BGZF_block. The helpers build repeatable test input and walk the packed bytes
 * directly, using the size stored in each header and the uncompressed length in each trailer, so
 * block boundaries can be checked without the reader. Round trips compare decompressed bytes with
 * the input, and corrupted copies check each error message. The last test compares against the
 * external gzip and bgzip tools.
 */
#include "plim/bgzf/bgzf_blocks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plim/bam_test_tools.h"
#include "plim/bgzf/bgzf_crc32.h"

namespace plim::bgzf {
namespace {

using plim::data_wrappers::v2::VecView;

// A complete block that the reader consumes as 28 bytes without adding any data; tests append it
// after packed data to end a stream.
std::vector<std::uint8_t> const EOF_BLOCK{0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                          0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Keeps the low 8 bits of each Mersenne Twister draw, so the same seed always gives the same
// bytes; such data hardly compresses.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

// Text-like data that deflate shrinks to a realistic degree.
std::vector<std::uint8_t> sam_like_bytes(std::size_t size) {
    std::string const alphabet = "ACGT";
    // The fixed seed makes the output depend only on size, so repeated calls give the same bytes.
    std::mt19937 engine(7);
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < size) {
        // Each line is a set of tab-separated fields followed by 80 random bases; the resize below
        // cuts the last line short at exactly size bytes.
        std::string line = "read_" + std::to_string(engine() % 100000) + "\t0\tchr1\t" + std::to_string(engine()) + "\t60\t";
        for (int i = 0; i < 80; ++i) {
            line += alphabet[engine() % 4];
        }
        line += '\n';
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    bytes.resize(size);
    return bytes;
}

// Where one block starts in a packed buffer, its total length in bytes, and the uncompressed
// length taken from its last four bytes.
struct BlockInfo {
    std::size_t offset;
    std::size_t size;
    std::uint32_t isize;
};

// Walks packed blocks using only their headers. Bytes 16 and 17 hold the total block length minus
// one, little-endian: if they are 0x10 and 0x02, the block spans 0x210 + 1 = 529 bytes. The final
// four bytes of the block give its uncompressed length. The loop stops when fewer than 18 bytes
// remain, and the EXPECT fails unless the blocks tile the buffer exactly.
std::vector<BlockInfo> block_layout(std::vector<std::uint8_t> const& blocks) {
    std::vector<BlockInfo> layout;
    std::size_t offset = 0;
    while (offset + 18 <= blocks.size()) {
        std::size_t const size = (blocks[offset + 16] | (blocks[offset + 17] << 8)) + 1U;
        std::size_t const end = offset + size;
        std::uint32_t isize = 0;
        std::memcpy(&isize, &blocks[end - 4], 4);
        layout.push_back({offset, size, isize});
        offset = end;
    }
    EXPECT_EQ(offset, blocks.size());
    return layout;
}

// Appends each block's data until read_BGZF_block returns 0. That happens both at end of input and
// on error, so callers inspect error to tell the two apart.
std::vector<std::uint8_t> read_all(std::vector<std::uint8_t> const& blocks, std::string& error) {
    std::istringstream in(std::string(blocks.begin(), blocks.end()));
    std::vector<std::uint8_t> data;
    while (read_BGZF_block(in, data, error) > 0) {
    }
    return data;
}

// Compares against zlib's crc32 started from its own initial value; size 0 covers the checksum of
// empty input.
TEST(BgzfCrc32, MatchesTheGzipChecksum) {
    for (std::size_t size : {0U, 1U, 7U, 4096U}) {
        auto const bytes = random_bytes(size, static_cast<unsigned>(size));
        EXPECT_EQ(bgzf_crc32(bytes.data(), bytes.size()),
                  crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
    }
}

TEST(BgzfBlocks, EmptyInputWritesNothing) {
    std::vector<std::uint8_t> output{1, 2};
    std::string error;
    // Packing nothing succeeds and leaves the bytes already in output as they were.
    EXPECT_TRUE(pack_BGZF_blocks(output, {}, error));
    EXPECT_EQ(output, (std::vector<std::uint8_t>{1, 2}));
    std::ostringstream stream;
    std::uint64_t start = 1, end = 2, file_offset = 10;
    EXPECT_TRUE(write_BGZF_blocks(stream, {}, start, end, file_offset, error));
    // A virtual offset keeps the file offset above the low 16 bits, so file offset 10 becomes 10
    // << 16 = 655360. With nothing written, end equals start.
    EXPECT_EQ(start, 10U << 16);
    EXPECT_EQ(end, start);
    EXPECT_TRUE(stream.str().empty());
}

TEST(BgzfBlocks, ChunksOfAtMost64KiBWithTheFixedHeader) {
    // 66536 bytes split into a full block of 65536 uncompressed bytes and a remainder of 1000.
    std::vector<std::uint8_t> const input(65536 + 1000, 'x');
    std::vector<std::uint8_t> output;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(output, input, error)) << error;
    auto const layout = block_layout(output);
    ASSERT_EQ(layout.size(), 2U);
    EXPECT_EQ(layout[0].isize, 65536U);
    EXPECT_EQ(layout[1].isize, 1000U);
    // Every block must begin with these same 16 bytes; the size field that follows is what differs
    // between blocks.
    std::vector<std::uint8_t> const header{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0};
    for (auto const& block : layout) {
        EXPECT_TRUE(std::equal(header.begin(), header.end(), output.begin() + static_cast<long>(block.offset)));
    }
    EXPECT_EQ(read_all(output, error), input);
}

TEST(BgzfBlocks, IncompressibleChunksAreHalved) {
    // Random data doesn't compress, and the test expects each 64 KiB chunk to be halved. So 131072
    // bytes give four blocks of at most 32768 bytes each, and the last one holds exactly 32768.
    auto const input = random_bytes(65536 * 2, 1);
    std::vector<std::uint8_t> output;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(output, input, error)) << error;
    auto const layout = block_layout(output);
    ASSERT_EQ(layout.size(), 4U);
    for (auto const& block : layout) {
        EXPECT_LE(block.isize, 32768U);
        EXPECT_LE(block.size, 65536U);
    }
    EXPECT_EQ(layout.back().isize, 32768U);
    EXPECT_EQ(read_all(output, error), input);
}

TEST(BgzfBlocks, StreamWritesAdvanceVirtualOffsets) {
    std::vector<std::uint8_t> const input(1000, 'a');
    std::vector<std::uint8_t> packed;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(packed, input, error));
    std::ostringstream stream;
    stream << "prefix";
    // Six prefix bytes are already on the stream, so file_offset starts at 6 and the first block's
    // virtual offset is 6 << 16.
    std::uint64_t start = 0, end = 0, file_offset = 6;
    ASSERT_TRUE(write_BGZF_blocks(stream, input, start, end, file_offset, error));
    EXPECT_EQ(start, 6U << 16);
    EXPECT_EQ(file_offset, 6U + packed.size());
    EXPECT_EQ(end, file_offset << 16);
    // The stream receives exactly the bytes that pack_BGZF_blocks produces for the same input.
    EXPECT_EQ(stream.str().substr(6), std::string(packed.begin(), packed.end()));

    // Writing already packed bytes continues from the updated offsets: start picks up where the
    // previous write ended, so the two copies sit back to back.
    ASSERT_TRUE(write_packed_BGZF_blocks(stream, VecView<const std::uint8_t>(packed.data(), packed.size(), 1), start,
                                         end, file_offset, error));
    EXPECT_EQ(start, (6U + packed.size()) << 16);
    EXPECT_EQ(file_offset, 6U + 2 * packed.size());
    EXPECT_EQ(end, file_offset << 16);
}

TEST(BgzfBlocks, StreamFailureIsReported) {
    std::vector<std::uint8_t> const input(1000, 'a');
    std::ostream broken(nullptr);  // no buffer: every write fails
    std::uint64_t start = 0, end = 0, file_offset = 100;
    std::string error;
    // After a failed write, file_offset stays at 100 and end equals start, so no span is claimed
    // for bytes that never reached the stream.
    EXPECT_FALSE(write_BGZF_blocks(broken, input, start, end, file_offset, error));
    EXPECT_EQ(error, "Failed to write BGZF block to the output stream");
    EXPECT_EQ(file_offset, 100U);
    EXPECT_EQ(end, start);
    error.clear();
    EXPECT_FALSE(write_packed_BGZF_blocks(broken, VecView<const std::uint8_t>(input.data(), input.size(), 1), start,
                                          end, file_offset, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(file_offset, 100U);
}

TEST(BgzfBlocks, ReadsBackBlockByBlock) {
    std::vector<std::uint8_t> const input(300, 'q');
    std::vector<std::uint8_t> blocks;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(blocks, input, error));
    blocks.insert(blocks.end(), EOF_BLOCK.begin(), EOF_BLOCK.end());
    std::istringstream in(std::string(blocks.begin(), blocks.end()));
    // data already holds one byte and reading appends, so 300 bytes give 301. The appended 28-byte
    // block adds nothing. The read past the end returns 0 without touching error, which is what
    // separates a clean end of input from a failure.
    std::vector<std::uint8_t> data{9};
    // A 300-byte input fits in one block, so the first read consumes everything before the
    // appended 28 bytes.
    EXPECT_EQ(read_BGZF_block(in, data, error), blocks.size() - 28);
    EXPECT_EQ(data.size(), 301U);
    EXPECT_EQ(read_BGZF_block(in, data, error), 28U);
    EXPECT_EQ(data.size(), 301U);
    error = "untouched";
    EXPECT_EQ(read_BGZF_block(in, data, error), 0U);
    EXPECT_EQ(error, "untouched");
}

// Each case spoils a fresh copy of one good single-block stream. The read must return 0, set
// exactly the expected message and append nothing. The size cases work as follows: a stated length
// of 24 + 1 = 25 is less than the 18-byte header plus the 8-byte trailer. A stated length of 25 +
// 1 = 26 leaves no compressed bytes, so the failure comes from decompression instead.
TEST(BgzfBlocks, CorruptBlocksAreRefused) {
    std::vector<std::uint8_t> const input(300, 'q');
    std::vector<std::uint8_t> good;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(good, input, error));
    std::size_t const n = good.size();
    struct Case {
        char const* name;
        void (*spoil)(std::vector<std::uint8_t>&);
        char const* message;
    };
    Case const cases[] = {
        {"crc", [](auto& b) { b[b.size() - 8] ^= 1; }, "CRC mismatch after decompressing BGZF block!"},
        {"isize", [](auto& b) { b[b.size() - 4] ^= 1; }, "BGZF block size mismatch"},
        {"flags", [](auto& b) { b[3] = 0; }, "Encountered malformed BGZF header in file"},
        {"magic", [](auto& b) { b[0] = 0; }, "Encountered malformed BGZF header in file"},
        {"xlen", [](auto& b) { b[10] = 7; }, "Encountered unknown sub fields in BGZF header in file"},
        {"subfield", [](auto& b) { b[12] = 'X'; }, "Encountered malformed BGZF subfield in file"},
        {"sublength", [](auto& b) { b[14] = 3; }, "Encountered malformed BGZF subfield in file"},
        {"bsize", [](auto& b) { b[16] = 24, b[17] = 0; }, "Encountered over-sized BGZF block in file"},
        {"no data", [](auto& b) { b[16] = 25, b[17] = 0; },
         "BGZF block did not unzip correctly in file: Arguments to decompress_data incorrect"},
        {"deflate", [](auto& b) { b[18] = 0xFF; }, "BGZF block did not unzip correctly in file: Inflate failed with error code -3"},
        {"short header", [](auto& b) { b.resize(10); }, "Encountered truncated BGZF header in file"},
        {"short body", [](auto& b) { b.resize(b.size() - 1); }, "BAM file reported an error"},
    };
    for (auto const& c : cases) {
        std::vector<std::uint8_t> blocks = good;
        c.spoil(blocks);
        std::istringstream in(std::string(blocks.begin(), blocks.end()));
        std::vector<std::uint8_t> data;
        error.clear();
        EXPECT_EQ(read_BGZF_block(in, data, error), 0U) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_TRUE(data.empty()) << c.name;
    }
    // The spoilers work on copies, so the good stream keeps its length.
    EXPECT_EQ(n, good.size());
}

// Four threads each pack and read the same input three times. Every result must match the
// single-threaded reference byte for byte, so packing is deterministic and each call keeps its own
// state. Each thread writes only its own matches slot and error string, and all threads are joined
// before the check.
TEST(BgzfBlocks, ThreadsPackAndReadIndependently) {
    auto const input = sam_like_bytes(300000);
    std::vector<std::uint8_t> reference;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(reference, input, error));
    std::vector<std::thread> threads;
    std::vector<int> matches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t]() {
            std::string thread_error;
            for (int round = 0; round < 3; ++round) {
                std::vector<std::uint8_t> packed;
                bool const ok = pack_BGZF_blocks(packed, input, thread_error);
                matches[t] += ok && packed == reference && read_all(packed, thread_error) == input;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(matches, (std::vector<int>{3, 3, 3, 3}));
}

TEST(BgzfBlocksWithTools, GzipAndBgzipAgreeWithUs) {
    std::string const gzip = plim::test::require_tool("gzip");
    std::string const bgzip = plim::test::require_tool("bgzip");
    ASSERT_FALSE(gzip.empty() || bgzip.empty());
    plim::test::TempDir dir;
    auto input = sam_like_bytes(200000);
    // Appending 70000 random bytes puts data that doesn't compress after the text.
    auto const noise = random_bytes(70000, 3);
    input.insert(input.end(), noise.begin(), noise.end());

    std::vector<std::uint8_t> ours;
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(ours, input, error));
    ours.insert(ours.end(), EOF_BLOCK.begin(), EOF_BLOCK.end());
    plim::test::write_file(dir.file("ours.gz"), ours);
    using plim::test::quoted;
    ASSERT_EQ(plim::test::run(gzip + " -dc " + quoted(dir.file("ours.gz")) + " > " + quoted(dir.file("gzip.out"))), 0);
    EXPECT_EQ(plim::test::read_file(dir.file("gzip.out")), input);
    ASSERT_EQ(plim::test::run(bgzip + " -dc " + quoted(dir.file("ours.gz")) + " > " + quoted(dir.file("bgzip.out"))),
              0);
    EXPECT_EQ(plim::test::read_file(dir.file("bgzip.out")), input);

    plim::test::write_file(dir.file("plain"), input);
    ASSERT_EQ(plim::test::run(bgzip + " -c " + quoted(dir.file("plain")) + " > " + quoted(dir.file("theirs.gz"))), 0);
    auto const theirs = plim::test::read_file(dir.file("theirs.gz"));
    std::istringstream in(std::string(theirs.begin(), theirs.end()));
    std::vector<std::uint8_t> data;
    std::size_t consumed = 0;
    // read_BGZF_block returns the bytes it consumed, so the loop ends at 0. A total short of the
    // file size means a read failed, and the failure is printed from error.
    while (std::size_t const size = read_BGZF_block(in, data, error)) {
        consumed += size;
    }
    EXPECT_EQ(consumed, theirs.size()) << error;
    EXPECT_EQ(data, input);
}

}  // namespace
}  // namespace plim::bgzf
