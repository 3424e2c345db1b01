/*
 * Checks the binary BAM alignment-record encoding. parse builds a BamRecord from a SAM text line
 * against two fixed references, serialise turns it into bytes, and field_at reads single fields
 * back at fixed offsets. The tests pin the byte layout, round-trip every field type and refuse
 * records that cannot be encoded. Through the HostileRecord fixture they feed truncated or
 * corrupted bytes to deserialise, expecting a false return with an exact message and an untouched
 * target. The last tests pack records into BGZF blocks and cross-check whole BAM files against
 * samtools in both directions, which needs samtools on PATH.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plim/bam/bam_record.h"
#include "plim/bam/bgzf_record_packing.h"
#include "plim/bam/sam_line_conversion.h"
#include "plim/bam_test_tools.h"
#include "plim/bgzf/bgzf_blocks.h"

namespace plim::bam {
namespace {

// Index order matters: reference id 0 is chr1 and id 1 is chr2, so any id outside 0..1 is invalid
// in the decode tests.
std::vector<RefSeq> const REFERENCES{{"chr1", 100000}, {"chr2", 200000}};

// Joins SAM columns with tabs and no trailing tab, e.g. {"a","b"} gives "a\tb"; an empty list
// gives an empty string.
std::string tabbed(std::vector<std::string> const& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i ? "\t" : "") + fields[i];
    }
    return line;
}

// Uses EXPECT rather than ASSERT, so a refused line records a failure but the test goes on with
// whatever record parsing left.
BamRecord parse(std::string const& line) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(util::parse_sam_line_to_bam_record(line, record, REFERENCES, error)) << error;
    return record;
}

// Also EXPECT: a failing serialise is reported, and the vector is returned as serialise left it.
std::vector<std::uint8_t> serialise(BamRecord const& record) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(record.serialise(bytes, error)) << error;
    return bytes;
}

// Reads a T at any offset, aligned or not, through memcpy in host byte order; the expected values
// assume a little-endian host, matching BAM's little-endian fields.
template <typename T>
T field_at(std::vector<std::uint8_t> const& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Uses every optional-field type: A, signed and unsigned i (XU is the largest uint32), f, Z with a
// space, an empty Z, H, and B arrays of each subtype. It ends with an empty C array, which the
// corruption offsets below rely on.
std::string const RICH_LINE =
    tabbed({"rich", "16", "chr2", "1000", "30", "2S3M1I2D4M", "chr1", "50", "0", "ACGTACGTAC", "0123456789"}) +
    "\tXA:A:q\tXI:i:-5\tXU:i:4294967295\tXF:f:1.5\tXZ:Z:a b\tXE:Z:\tXH:H:1AE3"
    "\tXC:B:c,1,-2,3\tXS:B:s,-300\tXT:B:S,65535\tXJ:B:i,-7\tXK:B:I,4000000000\tXG:B:f,0.25,-2.5\tXB:B:C";

// Layout for r1 at position 100 with 5M: 36 fixed bytes, then r1 plus NUL (3), one CIGAR op (4),
// ACGTN packed two bases per byte (3) and five qualities. That makes 51 bytes; block_size excludes
// its own 4 bytes, so it is 47.
TEST(BamRecordBinary, LayoutOfASimpleRecord) {
    BamRecord const record = parse(tabbed({"r1", "0", "chr1", "100", "60", "5M", "=", "0", "0", "ACGTN", "!!!!!"}));
    auto const bytes = serialise(record);
    ASSERT_EQ(bytes.size(), 51U);
    EXPECT_EQ(field_at<std::int32_t>(bytes, 0), 47);
    EXPECT_EQ(field_at<std::int32_t>(bytes, 4), 0);
    // SAM positions are 1-based and the binary field is 0-based, so 100 becomes 99.
    EXPECT_EQ(field_at<std::int32_t>(bytes, 8), 99);
    EXPECT_EQ(bytes[12], 3);
    EXPECT_EQ(bytes[13], 60);
    // Standard BAM bin for a short span starting at 99: 4681 + (99 >> 14) = 4681.
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 14), 4681);
    EXPECT_EQ(field_at<std::uint16_t>(bytes, 16), 1);
    EXPECT_EQ(field_at<std::int32_t>(bytes, 20), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&bytes[36]), 3), std::string("r1\0", 3));
    // A CIGAR op packs length << 4 | op code, and M is code 0: 5 << 4 = 80.
    EXPECT_EQ(field_at<std::uint32_t>(bytes, 39), 80U);
}

// Decodes the serialised rich record and re-encodes it, requiring the input to be consumed exactly
// and the bytes to match.
TEST(BamRecordBinary, RoundTripKeepsEveryField) {
    BamRecord record = parse(RICH_LINE);
    // TLEN is set directly on the record, so a non-zero value is round-tripped apart from the SAM
    // text.
    record.tlen = -150;
    // An int16 field cannot come from SAM text, whose only integer type is i; it decodes back with
    // type s but prints as XW:i:-5.
    AuxData small;
    small.tag = "XW";
    small.type = 's';
    small.value = std::int16_t{-5};
    record.aux.push_back(small);
    auto const bytes = serialise(record);
    EXPECT_EQ(static_cast<std::size_t>(field_at<std::int32_t>(bytes, 0)) + 4, bytes.size());

    BamRecord copy;
    io::IOBuffer buffer(bytes.data(), bytes.size());
    std::string error;
    ASSERT_TRUE(copy.deserialise(buffer, REFERENCES, error)) << error;
    EXPECT_EQ(buffer.offset(), bytes.size());
    EXPECT_EQ(copy.sam_line, RICH_LINE + "\tXW:i:-5");
    EXPECT_EQ(copy.tlen, -150);
    EXPECT_EQ(copy.bin, record.bin);
    EXPECT_EQ(copy.reference_span, 9U);
    EXPECT_EQ(copy.cigar, record.cigar);
    EXPECT_EQ(copy.qual, record.qual);
    ASSERT_EQ(copy.aux.size(), record.aux.size());
    EXPECT_EQ(copy.aux.back().type, 's');
    EXPECT_EQ(serialise(copy), bytes);
}

// Each case breaks one constraint on a valid four-base record. serialise must return false with
// the exact message and leave the output vector, pre-filled with 7, untouched, so a failed write
// appends no partial bytes.
TEST(BamRecordBinary, UnfaithfulRecordsAreRefused) {
    struct Case {
        char const* name;
        void (*spoil)(BamRecord&);
        char const* message;
    };
    Case const cases[] = {
        {"long name", [](BamRecord& r) { r.read_name.assign(255, 'n'); },
         "Read name too long to serialise: 255 characters"},
        {"ops", [](BamRecord& r) { r.cigar.assign(65536, 16U); }, "Too many CIGAR operations to serialise: 65536"},
        {"qual", [](BamRecord& r) { r.qual.pop_back(); }, "Sequence or qualities do not match the sequence length"},
        {"seq", [](BamRecord& r) { r.seq.push_back(0); }, "Sequence or qualities do not match the sequence length"},
        {"l_seq", [](BamRecord& r) { r.l_seq = -1; }, "Sequence or qualities do not match the sequence length"},
        {"subtype", [](BamRecord& r) { r.aux.push_back(AuxData{"XX", 'B', AuxNumericalArray{'q', 0, {}}}); },
         "Invalid auxiliary array in alignment record"},
        {"array size", [](BamRecord& r) { r.aux.push_back(AuxData{"XX", 'B', AuxNumericalArray{'s', 2, {1, 0}}}); },
         "Invalid auxiliary array in alignment record"},
        {"tag", [](BamRecord& r) { r.aux.push_back(AuxData{"X", 'i', 1}); },
         "Invalid auxiliary tag 'X' in alignment record"},
        {"name nul", [](BamRecord& r) { r.read_name = std::string("a\0b", 3); }, "Read name contains a NUL character"},
        {"nul", [](BamRecord& r) { r.aux.push_back(AuxData{"XZ", 'Z', std::string("a\0b", 3)}); },
         "Text of auxiliary field XZ contains a NUL character"},
    };
    for (auto const& c : cases) {
        BamRecord record = parse(tabbed({"r", "0", "chr1", "1", "0", "4M", "*", "0", "0", "ACGT", "!!!!"}));
        c.spoil(record);
        std::vector<std::uint8_t> bytes{7};
        std::string error;
        EXPECT_FALSE(record.serialise(bytes, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(bytes, std::vector<std::uint8_t>{7}) << c.name;
    }
    // At the limit, 254 name characters plus the NUL fill the 8-bit name length: 36 + 255 + 4 (one
    // op) + 2 (four bases) + 4 qualities.
    BamRecord record = parse(tabbed({"r", "0", "chr1", "1", "0", "4M", "*", "0", "0", "ACGT", "!!!!"}));
    record.read_name.assign(254, 'n');
    EXPECT_EQ(serialise(record).size(), 36U + 255 + 4 + 2 + 4);
    // An unknown optional-field type is a thrown runtime_error, not a false return with a message.
    record.aux.push_back(AuxData{"XX", 'q', 1});
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_THROW(record.serialise(bytes, error), std::runtime_error);
}

// Every prefix and every corrupted field of a record must be refused cleanly:
// these bytes come from files and peers.
class HostileRecord : public ::testing::Test {
protected:
    // m_good is the valid encoding that every corruption starts from. m_target is a separate
    // unmapped record named keep, so a failed decode that wrote into it would show as a changed
    // read_name.
    void SetUp() override {
        m_good = serialise(parse(RICH_LINE));
        m_target = parse(tabbed({"keep", "4", "*", "0", "0", "*", "*", "0", "0", "*", "*"}));
    }

    // Decodes into the shared m_target and, whatever the result, checks that the cursor never
    // passed the end of the input.
    bool deserialise(std::vector<std::uint8_t> const& bytes, std::string& error) {
        io::IOBuffer buffer(bytes.data(), bytes.size());
        bool const ok = m_target.deserialise(buffer, REFERENCES, error);
        EXPECT_LE(buffer.offset(), bytes.size());
        return ok;
    }

    // Returns a copy of m_good with sizeof(T) bytes at offset replaced by value in host order;
    // offset + sizeof(T) must stay within m_good.
    template <typename T>
    std::vector<std::uint8_t> with(std::size_t offset, T value) const {
        auto bytes = m_good;
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
        return bytes;
    }

    std::vector<std::uint8_t> m_good;
    BamRecord m_target;
};

// Covers every length from 0 to one short of the full record; each must report the end-of-buffer
// message, not a field-specific error, and leave m_target as it was.
TEST_F(HostileRecord, EveryPrefixIsRefused) {
    std::string const reached_end =
        "Reached end of uncompressed BAM buffer unexpectedly while extracting data: Hit end of buffer while extracting "
        "data";
    for (std::size_t size = 0; size < m_good.size(); ++size) {
        std::vector<std::uint8_t> const prefix(m_good.begin(), m_good.begin() + static_cast<long>(size));
        std::string error;
        EXPECT_FALSE(deserialise(prefix, error)) << size;
        EXPECT_EQ(error, reached_end) << size;
        EXPECT_EQ(m_target.read_name, "keep");
    }
}

// Each case changes one field of m_good, and the expected message shows which check catches it.
TEST_F(HostileRecord, CorruptedFieldsAreRefused) {
    // Offsets in the record of RICH_LINE: name at 36 (5 bytes), 5 ops, 5 seq
    // bytes, 10 qual bytes, then the optional fields from 76.
    std::size_t const aux = 36 + 5 + 20 + 5 + 10;
    // m_good ends with the empty C array XB, laid out as a 2-byte tag, B, the subtype and a 4-byte
    // count, so the subtype sits at last - 5 and the count at last - 4.
    std::size_t const last = m_good.size();
    struct Case {
        char const* name;
        std::vector<std::uint8_t> bytes;
        char const* message;
    };
    std::string const mismatch = "BAM file block length mismatch in file";
    std::string const reached_end =
        "Reached end of uncompressed BAM buffer unexpectedly while extracting data: Hit end of buffer while extracting "
        "data";
    // The real block_size is last - 4, so last - 5 is one byte short and last is four bytes over.
    // l_seq 12 adds one sequence byte and two qualities, so the optional fields are read three
    // bytes late. The op-code case keeps length 2 in the first CIGAR op at offset 41 but gives op
    // 12, which names no operation. Reference id 2 is one past the two references.
    Case const cases[] = {
        {"block_size short", with<std::int32_t>(0, static_cast<std::int32_t>(last - 5)), mismatch.c_str()},
        {"block_size long", with<std::int32_t>(0, static_cast<std::int32_t>(last)), reached_end.c_str()},
        {"block_size negative", with<std::int32_t>(0, -100), mismatch.c_str()},
        {"block_size tiny", with<std::int32_t>(0, 8), mismatch.c_str()},
        {"block_size max", with<std::int32_t>(0, 0x7FFFFFFF), reached_end.c_str()},
        {"l_seq negative", with<std::int32_t>(20, -2), "Negative sequence length found in alignment record"},
        {"l_seq huge", with<std::int32_t>(20, 0x7FFFFFFF), reached_end.c_str()},
        {"l_seq longer", with<std::int32_t>(20, 12), "Invalid auxiliary data type found in alignment record"},
        {"n_cigar_op huge", with<std::uint16_t>(16, 0xFFFF), reached_end.c_str()},
        {"name length huge", with<std::uint8_t>(12, 0xFF), reached_end.c_str()},
        {"ref id", with<std::int32_t>(4, 2), "SAM line generation failed: Invalid reference index encountered: 2"},
        {"next ref id", with<std::int32_t>(24, -7), "SAM line generation failed: Invalid reference index encountered: -7"},
        {"op code", with<std::uint32_t>(41, (2U << 4) | 12U), "SAM line generation failed: Invalid cigar op code encountered: 12"},
        {"aux type", with<char>(aux + 2, 'q'), "Invalid auxiliary data type found in alignment record"},
        {"array subtype", with<char>(last - 5, 'q'), "Invalid auxiliary data type found in alignment record"},
        {"array count", with<std::uint32_t>(last - 4, 1), mismatch.c_str()},
        {"array count huge", with<std::uint32_t>(last - 4, 0xFFFFFFFF), mismatch.c_str()},
    };
    // Whatever the failure, m_target must keep the name keep.
    for (auto const& c : cases) {
        std::string error;
        EXPECT_FALSE(deserialise(c.bytes, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(m_target.read_name, "keep") << c.name;
    }

    // A text field without its terminator at the very end of the input.
    BamRecord record = parse(tabbed({"z", "4", "*", "0", "0", "*", "*", "0", "0", "*", "*", "XZ:Z:abc"}));
    auto bytes = serialise(record);
    // Overwrites the Z field's terminating NUL, the record's last byte, so the text runs to the
    // end of the input.
    bytes.back() = 'x';
    std::string error;
    EXPECT_FALSE(deserialise(bytes, error));
    EXPECT_EQ(error, reached_end);
}

// Sets each byte of m_good to five boundary values in turn. Each decode must either fail with a
// non-empty message or succeed and stop exactly at 4 + block_size; an exception escaping fails the
// test.
TEST_F(HostileRecord, ByteFlipsNeverEscape) {
    for (std::size_t offset = 0; offset < m_good.size(); ++offset) {
        for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            auto bytes = m_good;
            bytes[offset] = value;
            std::string error;
            BamRecord record;
            io::IOBuffer buffer(bytes.data(), bytes.size());
            bool const ok = record.deserialise(buffer, REFERENCES, error);
            if (ok) {
                // A smaller block_size can end the record early at a field boundary.
                EXPECT_EQ(buffer.offset(), 4U + field_at<std::uint32_t>(bytes, 0));
            } else {
                EXPECT_FALSE(error.empty());
            }
        }
    }
}

// After a failed read the offset stays at 4. A get_bytes count of SIZE_MAX is refused instead of
// wrapping the end pointer, and get_bytes returns a pointer to the bytes it takes.
TEST(IOBuffer, ReadsAreBoundsCheckedAndLeaveTheCursor) {
    std::uint8_t const bytes[] = {1, 0, 0, 0, 2};
    io::IOBuffer buffer(bytes, sizeof(bytes));
    EXPECT_EQ(buffer.get<int>(), 1);
    EXPECT_THROW(buffer.get<int>(), std::runtime_error);
    EXPECT_EQ(buffer.offset(), 4U);
    EXPECT_THROW(buffer.get_bytes(static_cast<std::size_t>(-1)), std::runtime_error);
    EXPECT_EQ(*buffer.get_bytes(1), 2);
    EXPECT_EQ(buffer.remaining(), 0U);
}

// Packing one SAM line yields a single BGZF block holding exactly the serialised record, and also
// fills index info and a sort key.
TEST(BgzfRecordPacking, PacksOneRecordPerBlock) {
    AlignmentFileHeader header;
    header.references = REFERENCES;
    std::vector<std::uint8_t> output;
    BamRecordIndexFileInfo info;
    std::uint64_t key = 0;
    std::string error = "stale text from an earlier call";
    std::string const line = tabbed({"r1", "16", "chr2", "100", "60", "5M", "=", "0", "0", "ACGTN", "!!!!!"});
    ASSERT_TRUE(util::pack_sam_line_to_BGZF_blocks(output, info, key, line, header, error));
    // The key holds ref_id in the high 32 bits and the 0-based position in the low ones: chr2 is
    // id 1, and position 100 becomes 99.
    EXPECT_EQ(key, (1ULL << 32) | 99U);
    EXPECT_EQ(info.ref_id, 1);
    EXPECT_EQ(info.pos, 99);
    EXPECT_EQ(info.flag, 16);
    EXPECT_EQ(info.reference_span, 5U);
    EXPECT_EQ(info.bin, 4681);

    std::istringstream in(std::string(output.begin(), output.end()));
    std::vector<std::uint8_t> data;
    // Returning output.size() shows the whole output is one block.
    EXPECT_EQ(plim::bgzf::read_BGZF_block(in, data, error), output.size());
    EXPECT_EQ(data, serialise(parse(line)));

    // Both failure paths, a malformed line and a 300-character name, must leave output at its
    // earlier size.
    std::size_t const before = output.size();
    EXPECT_FALSE(util::pack_sam_line_to_BGZF_blocks(output, info, key, "bad", header, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    BamRecord record = parse(line);
    record.read_name.assign(300, 'n');
    EXPECT_FALSE(util::pack_bam_record_to_BGZF_blocks(output, info, key, record, error));
    EXPECT_EQ(output.size(), before);
}

// A BAM file: header block, one block per record, end-of-file marker.
std::vector<std::uint8_t> bam_file(std::vector<std::string> const& lines) {
    // Builds the uncompressed BAM header: magic BAM\1, l_text and the header text, n_ref, then for
    // each reference the name length including the NUL, the name, the NUL and the length, all
    // int32 in host order.
    std::string const text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:200000\n";
    std::vector<std::uint8_t> header{'B', 'A', 'M', 1};
    // Appends the four bytes of value in host order.
    auto const put32 = [&header](std::int32_t value) {
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(&value);
        header.insert(header.end(), bytes, bytes + 4);
    };
    put32(static_cast<std::int32_t>(text.size()));
    header.insert(header.end(), text.begin(), text.end());
    put32(static_cast<std::int32_t>(REFERENCES.size()));
    for (auto const& reference : REFERENCES) {
        put32(static_cast<std::int32_t>(reference.name.size() + 1));
        header.insert(header.end(), reference.name.begin(), reference.name.end());
        header.push_back(0);
        put32(static_cast<std::int32_t>(reference.length));
    }
    std::vector<std::uint8_t> file;
    std::string error;
    // The header goes into its own BGZF blocks before any record is packed.
    EXPECT_TRUE(plim::bgzf::pack_BGZF_blocks(file, header, error));
    AlignmentFileHeader alignment_header;
    alignment_header.references = REFERENCES;
    for (auto const& line : lines) {
        BamRecordIndexFileInfo info;
        std::uint64_t key = 0;
        EXPECT_TRUE(util::pack_sam_line_to_BGZF_blocks(file, info, key, line, alignment_header, error)) << error;
    }
    std::vector<std::uint8_t> const eof{0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                        0x02, 0,    0x1b, 0,    0x03, 0, 0, 0, 0, 0, 0, 0,    0,    0};
    file.insert(file.end(), eof.begin(), eof.end());
    return file;
}

// Splits on newlines; a trailing newline gives no empty last line, so samtools output compares
// line for line with the input.
std::vector<std::string> split_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// r2 reuses most rich field types, and r3 is unmapped with no qualities. r4 has a 70000-operation
// CIGAR, more than the 16-bit n_cigar_op can count, over a 70000-base sequence that the 1M1I pairs
// consume exactly.
std::vector<std::string> sample_lines() {
    std::string long_cigar;
    for (int i = 0; i < 35000; ++i) {
        long_cigar += "1M1I";
    }
    return {
        tabbed({"r1", "0", "chr1", "100", "60", "5M", "*", "0", "0", "ACGTN", "!!!!!"}) + "\tNM:i:0",
        tabbed({"r2", "16", "chr2", "7", "3", "2S3M1I2D4M", "chr1", "50", "0", "ACGTACGTAC", "0123456789"}) +
            "\tXA:A:q\tXI:i:-5\tXU:i:4294967295\tXZ:Z:a b\tXH:H:1AE3\tXC:B:c,1,-2,3\tXS:B:s,-300\tXK:B:I,4000000000"
            "\tXG:B:f,0.25,-2.5",
        tabbed({"r3", "4", "*", "0", "0", "*", "*", "0", "0", "ACGT", "*"}),
        tabbed({"r4", "0", "chr1", "1", "0", long_cigar, "*", "0", "0", std::string(70000, 'G'), "*"}),
    };
}

// Writes sample_lines as a BAM through our packer and requires samtools view, which prints records
// without the header, to reproduce each line exactly.
TEST(BamRecordWithTools, SamtoolsReadsOurRecords) {
    std::string const samtools = plim::test::require_tool("samtools");
    ASSERT_FALSE(samtools.empty());
    plim::test::TempDir dir;
    auto const lines = sample_lines();
    plim::test::write_file(dir.file("ours.bam"), bam_file(lines));
    using plim::test::quoted;
    ASSERT_EQ(plim::test::run(samtools + " view " + quoted(dir.file("ours.bam")) + " > " + quoted(dir.file("out.sam"))),
              0);
    EXPECT_EQ(split_lines(plim::test::read_text(dir.file("out.sam"))), lines);
}

// The reverse direction: samtools encodes the SAM, and our deserialise must decode every record
// back to the same text.
TEST(BamRecordWithTools, OurRecordsReadSamtoolsOutput) {
    std::string const samtools = plim::test::require_tool("samtools");
    ASSERT_FALSE(samtools.empty());
    plim::test::TempDir dir;
    auto lines = sample_lines();
    // A non-zero TLEN survives in the binary record but our SAM text writes 0.
    lines.push_back(tabbed({"r5", "99", "chr1", "10", "60", "4M", "=", "200", "194", "ACGT", "IIII"}));
    std::string sam = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:200000\n";
    for (auto const& line : lines) {
        sam += line + "\n";
    }
    std::ofstream(dir.file("in.sam")) << sam;
    using plim::test::quoted;
    ASSERT_EQ(plim::test::run(samtools + " view -b -o " + quoted(dir.file("theirs.bam")) + " " +
                              quoted(dir.file("in.sam"))),
              0);

    auto const file = plim::test::read_file(dir.file("theirs.bam"));
    std::istringstream in(std::string(file.begin(), file.end()));
    std::vector<std::uint8_t> data;
    std::string error;
    // Collects the contents of every block into data until a read returns 0; error must stay
    // empty.
    while (plim::bgzf::read_BGZF_block(in, data, error) > 0) {
    }
    ASSERT_TRUE(error.empty()) << error;
    io::IOBuffer buffer(data.data(), data.size());
    // Walks the BAM header by hand: the magic, then l_text bytes of text skipped, then each
    // reference's int32 name length (its NUL is dropped from the name) and int32 length.
    ASSERT_EQ(std::string(reinterpret_cast<char const*>(buffer.get_bytes(4)), 4), std::string("BAM\1", 4));
    buffer.get_bytes(static_cast<std::size_t>(buffer.get<std::int32_t>()));
    std::int32_t const reference_count = buffer.get<std::int32_t>();
    std::vector<RefSeq> references;
    for (std::int32_t i = 0; i < reference_count; ++i) {
        auto const name_length = static_cast<std::size_t>(buffer.get<std::int32_t>());
        std::string name(reinterpret_cast<char const*>(buffer.get_bytes(name_length)), name_length - 1);
        references.push_back({name, buffer.get<std::int32_t>()});
    }
    ASSERT_EQ(references.size(), 2U);
    std::vector<std::string> read_back;
    std::vector<std::int32_t> tlens;
    // Records follow the header back to back, so decoding stops only when the buffer is used up.
    while (buffer.remaining() > 0) {
        BamRecord record;
        ASSERT_TRUE(record.deserialise(buffer, references, error)) << error;
        read_back.push_back(record.sam_line);
        tlens.push_back(record.tlen);
    }
    // Our SAM text prints TLEN as 0, while the decoded tlen field keeps 194.
    lines.back() = tabbed({"r5", "99", "chr1", "10", "60", "4M", "=", "200", "0", "ACGT", "IIII"});
    EXPECT_EQ(read_back, lines);
    EXPECT_EQ(tlens.back(), 194);
}

}  // namespace
}  // namespace plim::bam
