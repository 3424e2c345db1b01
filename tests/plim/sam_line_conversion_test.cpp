/*
 * Tests the conversion between SAM text and BamRecord: parse_sam_line_to_bam_record fills a record
 * from a line, resolving names against REFERENCES, and update_sam_line rewrites the record's
 * sam_line from its fields. The cases cover round trips, the prefix rule for numeric columns,
 * refusal of malformed text, every optional field type, long CIGARs moved into a CG array, and the
 * bin and sort-key helpers. Parse failures come back as false with a message, except bad numbers
 * in optional fields, which throw runtime_error. Update failures leave sam_line as it was.
 */
#include "plim/bam/sam_line_conversion.h"
#include "plim/bam/sam_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace plim::bam::util {
namespace {

// Reference names map to ids by position, chr1 to 0 and chr2 to 1; writing refuses any other
// non-negative id.
std::vector<RefSeq> const REFERENCES{{"chr1", 1000}, {"chr2", 2000}};

// Joins fields with single tabs and adds no trailing newline.
std::string tabbed(std::vector<std::string> const& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i ? "\t" : "") + fields[i];
    }
    return line;
}

// Parses a line that must succeed, printing the parser's message if it does not.
BamRecord parse_ok(std::string const& line) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(parse_sam_line_to_bam_record(line, record, REFERENCES, error)) << error;
    return record;
}

// Takes the record by reference because update_sam_line overwrites its sam_line, which is then
// returned.
std::string regenerate(BamRecord& record) {
    std::string error;
    EXPECT_TRUE(update_sam_line(REFERENCES, record, error)) << error;
    return record.sam_line;
}

// Reads the aux entry at index as a numeric array; any_cast throws bad_any_cast if that entry
// holds another type.
AuxNumericalArray const& array_of(BamRecord const& record, std::size_t index) {
    return std::any_cast<AuxNumericalArray const&>(record.aux.at(index).value);
}

TEST(SamLineConversion, MappedLineRoundTrips) {
    std::string const line = tabbed({"r1", "0", "chr1", "100", "60", "5M", "=", "0", "0", "ACGTN", "!!!!!"});
    BamRecord record = parse_ok(line);
    EXPECT_EQ(record.ref_id, 0);
    // The text POS is one-based, so 100 is stored as 99.
    EXPECT_EQ(record.pos, 99);
    EXPECT_EQ(record.mapq, 60);
    EXPECT_EQ(record.reference_span, 5U);
    // Bases 99 to 103 lie in the first 16 kb bin, 4681.
    EXPECT_EQ(record.bin, 4681);
    // RNEXT '=' means the record's own reference, id 0, and PNEXT 0 becomes -1.
    EXPECT_EQ(record.next_ref_id, 0);
    EXPECT_EQ(record.next_pos, -1);
    // Bases are packed two per byte as 4-bit codes, high nibble first (A 1, C 2, G 4, T 8, N 15),
    // and the odd last byte is padded with 0.
    EXPECT_EQ(record.seq, (std::vector<std::uint8_t>{0x12, 0x48, 0xF0}));
    // '!' is Phred 0 once 33 is subtracted.
    EXPECT_EQ(record.qual, (std::vector<std::uint8_t>(5, 0)));
    // Each CIGAR op is packed as length << 4 | op code, so 5M is 5*16 + 0 = 80.
    EXPECT_EQ(record.cigar, (std::vector<std::uint32_t>{80}));
    EXPECT_EQ(record.sam_line, line);
    // Clearing sam_line shows that the text is rebuilt from the fields alone.
    record.sam_line.clear();
    EXPECT_EQ(regenerate(record), line);
}

TEST(SamLineConversion, UnmappedLineRoundTrips) {
    std::string const line = tabbed({"r2", "4", "*", "0", "0", "*", "*", "0", "0", "ACGT", "*"});
    BamRecord record = parse_ok(line);
    EXPECT_EQ(record.ref_id, -1);
    EXPECT_EQ(record.pos, -1);
    // Without a CIGAR the span counts as 1, and with pos -1 the bin is 4680.
    EXPECT_EQ(record.reference_span, 1U);
    EXPECT_EQ(record.bin, 4680);
    EXPECT_EQ(record.next_ref_id, -1);
    // QUAL '*' sets every quality byte to 0xFF.
    EXPECT_EQ(record.qual, (std::vector<std::uint8_t>(4, 0xFF)));
    EXPECT_EQ(regenerate(record), line);
}

TEST(SamLineConversion, TlenIsKeptButWrittenAsZero) {
    BamRecord record = parse_ok(tabbed({"r", "0", "chr2", "5", "1", "2M", "chr1", "7", "150", "AC", "*"}));
    // TLEN 150 is stored but written back as 0, and RNEXT chr1 gives id 0 even on a chr2 record.
    EXPECT_EQ(record.tlen, 150);
    EXPECT_EQ(record.next_ref_id, 0);
    EXPECT_EQ(regenerate(record), tabbed({"r", "0", "chr2", "5", "1", "2M", "chr1", "7", "0", "AC", "*"}));
}

TEST(SamLineConversion, NumericFieldsUsePrefixRuleOrZero) {
    // Numeric columns take their leading digits, or 0 if there are none: FLAG 16x gives 16, POS
    // abc gives 0 and so -1, MAPQ 300 is cut to one byte (44), and PNEXT -5 becomes -6 after the
    // one-based shift.
    BamRecord record = parse_ok(tabbed({"r", "16x", "chr1", "abc", "300", "3M", "*", "-5", "-7", "ACG", "III"}));
    EXPECT_EQ(record.flag, 16);
    EXPECT_EQ(record.pos, -1);
    EXPECT_EQ(record.mapq, 300 & 0xFF);
    EXPECT_EQ(record.next_pos, -6);
    EXPECT_EQ(record.tlen, -7);
    // 'I' is 73, minus 33 gives 40.
    EXPECT_EQ(record.qual, (std::vector<std::uint8_t>(3, 40)));
}

TEST(SamLineConversion, MalformedLinesAreRefused) {
    struct Case {
        std::string line;
        std::string message;
    };
    std::string const malformed = "Malformed SAM line detected";
    auto const with = [](std::string cigar, std::string seq, std::string qual) {
        return tabbed({"r", "0", "chr1", "1", "0", cigar, "*", "0", "0", seq, qual});
    };
    // The first five cases get the generic message: QUAL shorter than SEQ, only ten columns, a
    // trailing newline in QUAL, an empty CIGAR, and an empty QNAME.
    Case const cases[] = {
        {with("4M", "ACGT", "!!!"), malformed},
        {tabbed({"r", "0", "chr1", "1", "0", "4M", "*", "0", "0", "ACGT"}), malformed},
        {with("4M", "ACGT", "!!!!\n"), malformed},
        {with("", "ACGT", "!!!!"), malformed},
        {tabbed({"", "0", "chr1", "1", "0", "4M", "*", "0", "0", "ACGT", "!!!!"}), malformed},
        {with("5M3Q", "ACGT", "*"), "Invalid cigar op detected: 'Q'"},
        {with("4M", "acgt", "*"), "Invalid sequence code detected"},
        // Lengths need digits without sign or blanks, below 2^28, with the
        // letter inside the field.
        {with("M", "ACGT", "*"), "Invalid cigar string detected: 'M'"},
        {with("-4M", "ACGT", "*"), "Invalid cigar string detected: '-4M'"},
        {with("+4M", "ACGT", "*"), "Invalid cigar string detected: '+4M'"},
        {with(" 4M", "ACGT", "*"), "Invalid cigar string detected: ' 4M'"},
        {with("4M4", "ACGT", "*"), "Invalid cigar string detected: '4M4'"},
        {with("268435456M", "ACGT", "*"), "Invalid cigar string detected: '268435456M'"},
        {with("99999999999999999999999M", "ACGT", "*"),
         "Invalid cigar string detected: '99999999999999999999999M'"},
        {with("4M", "ACGT", "*") + "\tXYi:1", "Invalid aux data detected: XYi:1"},
        {with("4M", "ACGT", "*") + "\tXY:i", "Invalid aux data detected: XY:i"},
        {with("4M", "ACGT", "*") + "\t", "Invalid aux data detected: "},
        {with("4M", "ACGT", "*") + "\tXY:A:", "Invalid aux data detected: XY:A:"},
        {with("4M", "ACGT", "*") + "\tXY:B:", "Invalid aux data detected: XY:B:"},
        {with("4M", "ACGT", "*") + "\tXY:Q:1", "Invalid auxiliary data type) 'Q' found in alignment record"},
        {with("4M", "ACGT", "*") + "\tXY:B:q,1", "Invalid auxiliary array subtype 'q' found in alignment record"},
    };
    for (auto const& c : cases) {
        BamRecord record;
        // error is preset so that each case shows the parser overwrote it with its own message.
        std::string error = "stale";
        EXPECT_FALSE(parse_sam_line_to_bam_record(c.line, record, REFERENCES, error)) << c.line;
        EXPECT_EQ(error, c.message) << c.line;
    }
}

TEST(SamLineConversion, ParseFailuresOfNumbersThrow) {
    std::string const base = tabbed({"r", "0", "*", "0", "0", "*", "*", "0", "0", "*", "*"});
    for (std::string const field :
         {"XY:i:abc", "XY:i:4294967296", "XY:i:-2147483649", "XY:f:x", "XY:B:c,1,128", "XY:B:C,-1",
          "XY:B:c,1,,2", "XY:B:S,65536", "XY:B:I,4294967296", "XY:B:f,1,y"}) {
        BamRecord record;
        std::string error;
        try {
            parse_sam_line_to_bam_record(base + "\t" + field, record, REFERENCES, error);
            // Reached only if nothing was thrown.
            ADD_FAILURE() << field;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to parse: ", 0), 0U) << field;
        }
    }
}

TEST(SamLineConversion, OptionalFieldsParseAndRegenerate) {
    std::string const base = tabbed({"r", "0", "*", "0", "0", "*", "*", "0", "0", "*", "*"});
    std::string const fields =
        "\tXA:A:q\tXI:i:-5\tXU:i:4294967295\tXF:f:1.5\tXZ:Z:a b\tXE:Z:\tXH:H:1AE3"
        "\tXC:B:c,1,-2,3\tXD:B:C,1,2,\tXB:B:c\tXS:B:s,-300\tXT:B:S,65535\tXJ:B:i,-7\tXK:B:I,4000000000"
        "\tXG:B:f,0.25,2\tXW:B:q";
    BamRecord record = parse_ok(base + fields);
    ASSERT_EQ(record.aux.size(), 16U);
    // XU:i:4294967295 exceeds int32, so it is stored with type 'I'.
    EXPECT_EQ(record.aux[2].type, 'I');
    EXPECT_EQ(array_of(record, 7).count, 3U);
    // The c element -2 is stored as its two's-complement byte 0xFE.
    EXPECT_EQ(array_of(record, 7).data, (std::vector<std::uint8_t>{0x01, 0xFE, 0x03}));
    // The trailing comma in XD:B:C,1,2, adds a third element of 0.
    EXPECT_EQ(array_of(record, 8).data, (std::vector<std::uint8_t>{1, 2, 0}));
    EXPECT_EQ(array_of(record, 9).count, 0U);
    // A B field with a subtype and no elements gives an empty array, even for subtype q, which is
    // refused once it has elements.
    EXPECT_EQ(array_of(record, 15).count, 0U);
    // The regenerated text differs in two places: the empty trailing element is written as 0 and
    // the float 2 as '2.'.
    std::string const expected =
        "\tXA:A:q\tXI:i:-5\tXU:i:4294967295\tXF:f:1.5\tXZ:Z:a b\tXE:Z:\tXH:H:1AE3"
        "\tXC:B:c,1,-2,3\tXD:B:C,1,2,0\tXB:B:c\tXS:B:s,-300\tXT:B:S,65535\tXJ:B:i,-7\tXK:B:I,4000000000"
        "\tXG:B:f,0.25,2.\tXW:B:q";
    EXPECT_EQ(regenerate(record), base + expected);
}

TEST(SamLineConversion, LongCigarMovesToCgField) {
    std::string cigar;
    // 35000 repeats of 1M1I give 70000 CIGAR ops, more than the 16-bit op count of a BAM record
    // can hold.
    for (int i = 0; i < 35000; ++i) {
        cigar += "1M1I";
    }
    std::string const seq(70000, 'A');
    std::string const line = tabbed({"r", "0", "chr1", "1", "0", cigar, "*", "0", "0", seq, "*"});
    BamRecord record = parse_ok(line + "\tNM:i:0");
    // Only M consumes the reference, so the span is 35000.
    EXPECT_EQ(record.reference_span, 35000U);
    EXPECT_EQ(record.cigar, (std::vector<std::uint32_t>{(70000U << 4) | 4U, (35000U << 4) | 3U}));
    ASSERT_EQ(record.aux.size(), 2U);
    EXPECT_EQ(record.aux[0].tag, "CG");
    EXPECT_EQ(array_of(record, 0).subtype, 'I');
    EXPECT_EQ(array_of(record, 0).count, 70000U);
    EXPECT_EQ(record.bin, compute_bin(0, 35000));
    // Writing back restores the real CIGAR from CG and leaves CG out of the text.
    EXPECT_EQ(regenerate(record), line + "\tNM:i:0");
}

TEST(SamLineConversion, CgFieldIsUsedOnlyWhenWellFormed) {
    // 4S10N is the placeholder shape a CG field may replace; the array's subtype and size decide
    // whether it does.
    BamRecord record = parse_ok(tabbed({"r", "0", "chr1", "1", "0", "4S10N", "*", "0", "0", "ACGT", "*"}));
    std::string const head = tabbed({"r", "0", "chr1", "1", "0"});
    std::string const tail = tabbed({"*", "0", "0", "ACGT", "*"});
    AuxData cg;
    cg.tag = "CG";
    cg.type = 'B';
    // 3 elements of subtype I need 12 bytes; 8 is a short array.
    cg.value = AuxNumericalArray{'I', 3, std::vector<std::uint8_t>(8, 0)};
    record.aux.push_back(cg);
    EXPECT_THROW(regenerate(record), std::runtime_error);
    cg.value = AuxNumericalArray{'S', 2, {0x40, 0, 0x41, 0}};
    record.aux.back() = cg;
    // A 16-bit subtype is not read as CIGAR ops, so CG is written as an ordinary array and 4S10N
    // stays.
    EXPECT_EQ(regenerate(record), head + "\t4S10N\t" + tail + "\tCG:B:S,64,65");
    cg.value = AuxNumericalArray{'I', 0, {}};
    record.aux.back() = cg;
    EXPECT_EQ(regenerate(record), head + "\t4S10N\t" + tail + "\tCG:B:I");
    cg.value = AuxNumericalArray{'i', 2, {0x40, 0, 0, 0, 0x41, 0, 0, 0}};
    record.aux.back() = cg;
    // With subtype i, 64 and 65 decode as 4M (4 << 4 | 0) and 4I (4 << 4 | 1); these replace the
    // placeholder and CG disappears.
    EXPECT_EQ(regenerate(record), head + "\t4M4I\t" + tail);
}

TEST(SamLineConversion, UpdateFailuresKeepTheLine) {
    auto const fresh = []() {
        return parse_ok(tabbed({"r", "0", "chr1", "1", "0", "4M", "*", "0", "0", "ACGT", "*"}));
    };
    struct Case {
        void (*spoil)(BamRecord&);
        char const* message;
    };
    // Refused values: reference id 2 past the two references, next id -2 below -1, one sequence
    // byte where four bases need two, three qualities for four bases, a negative l_seq, and op
    // code 9 beyond the known ops.
    Case const cases[] = {
        {[](BamRecord& r) { r.ref_id = 2; }, "Invalid reference index encountered: 2"},
        {[](BamRecord& r) { r.next_ref_id = -2; }, "Invalid reference index encountered: -2"},
        {[](BamRecord& r) { r.seq.resize(1); }, "Sequence or qualities shorter than the sequence length"},
        {[](BamRecord& r) { r.qual.resize(3); }, "Sequence or qualities shorter than the sequence length"},
        {[](BamRecord& r) { r.l_seq = -1; }, "Sequence or qualities shorter than the sequence length"},
        {[](BamRecord& r) { r.cigar[0] = (4U << 4) | 9U; }, "Invalid cigar op code encountered: 9"},
        {[](BamRecord& r) { r.aux.push_back(AuxData{"XX", 'q', 1}); }, "Invalid auxiliary data type encountered: q"},
        {[](BamRecord& r) { r.aux.push_back(AuxData{"XX", 'B', AuxNumericalArray{'q', 1, {1}}}); },
         "Invalid auxiliary array subtype encountered: q"},
    };
    for (auto const& c : cases) {
        BamRecord record = fresh();
        std::string const before = record.sam_line;
        c.spoil(record);
        std::string error;
        EXPECT_FALSE(update_sam_line(REFERENCES, record, error)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(record.sam_line, before);
    }
    BamRecord record = fresh();
    // An aux value held as the wrong C++ type escapes as bad_any_cast instead of a message.
    record.aux.push_back(AuxData{"XX", 'i', std::string("wrong holder")});
    std::string error;
    EXPECT_THROW(update_sam_line(REFERENCES, record, error), std::bad_any_cast);
}

TEST(SamLineConversion, BinOfZeroSpanIsThatOfSpanOne) {
    // A CIGAR of only soft clips spans no reference bases, yet the bin is that of a one-base span
    // at zero-based 16383, which is 4681, while compute_bin(16384, 0) already falls in the next 16
    // kb bin, 4682.
    BamRecord record = parse_ok(tabbed({"r", "0", "chr1", "16384", "0", "4S", "*", "0", "0", "ACGT", "*"}));
    EXPECT_EQ(record.reference_span, 0U);
    EXPECT_EQ(record.bin, 4681);
    EXPECT_EQ(compute_bin(16384, 0), 4682);
    // Crossing the 16 kb boundary moves up to the 128 kb level, bin 585.
    EXPECT_EQ(compute_bin(16383, 2), 585);
    // A span of exactly 2^26 still fits level-one bin 1; one base more needs bin 0, as does an
    // overlong span at the largest int32 start.
    EXPECT_EQ(compute_bin(0, 1U << 26), 1);
    EXPECT_EQ(compute_bin(0, (1U << 26) + 1), 0);
    EXPECT_EQ(compute_bin(2147483647, 1ULL << 40), 0);
}

TEST(BamRecordOrder, KeysAndComparison) {
    // The key puts ref_id in the high 32 bits and pos below, so ref 1 at pos 0 gives 2^32; a
    // ref_id of -1 and a pos of -1 both give 0xFFFFFFFF in the high half.
    EXPECT_EQ(calculate_sorting_key(0, 5), 5U);
    EXPECT_EQ(calculate_sorting_key(1, 0), 4294967296U);
    EXPECT_EQ(calculate_sorting_key(-1, 7) >> 32, 0xFFFFFFFFU);
    EXPECT_EQ(calculate_sorting_key(3, -1) >> 32, 0xFFFFFFFFU);

    auto const make = [](std::int32_t ref, std::int32_t pos, std::uint16_t flag) {
        BamRecord r;
        r.ref_id = ref;
        r.pos = pos;
        r.flag = flag;
        return r;
    };
    // The order is by ref_id with -1 last, then by pos with -1 first; a tie on both puts the
    // flag-0 record before the flag-16 one, and a record is never less than its equal.
    std::vector<BamRecord> records{make(-1, 0, 0), make(1, 5, 16), make(1, 5, 0), make(0, 9, 0), make(1, -1, 0)};
    std::sort(records.begin(), records.end());
    std::vector<std::pair<int, int>> order;
    for (auto const& r : records) {
        order.emplace_back(r.ref_id, r.pos);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 9}, {1, -1}, {1, 5}, {1, 5}, {-1, 0}}));
    EXPECT_EQ(records[3].flag, 16);
    EXPECT_FALSE(make(1, 5, 0) < make(1, 5, 0));

    BamRecord record = make(2, 10, 16);
    record.bin = 4681;
    record.reference_span = 7;
    // The index info copies reference_span, bin and flag from the record.
    auto const info = extract_index_file_info(record);
    EXPECT_EQ(info.reference_span, 7U);
    EXPECT_EQ(info.bin, 4681);
    EXPECT_EQ(info.flag, 16);
    // For index info a pos of -1 sorts after pos 10 on the same reference, the reverse of the
    // record order above.
    EXPECT_TRUE(extract_index_file_info(make(2, 10, 0)) < extract_index_file_info(make(2, -1, 0)));
    EXPECT_FALSE(extract_index_file_info(make(2, -1, 0)) < extract_index_file_info(make(2, 10, 0)));
}

}  // namespace
}  // namespace plim::bam::util
