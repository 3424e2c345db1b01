/*
 * Tests generation of the MM, ML and MN modified-base tags from a sequence, a space-separated
 * channel alphabet and per-position channel probabilities, and the BaseModContext that holds one
 * motif per canonical base. Probabilities are position-major: index = position * channels +
 * channel. With no context a modification is listed where its probability clears the threshold.
 * With a context every motif hit is listed in ? mode with its raw probability. A mask must match
 * the sequence length, and a malformed context string throws.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plim/bam/base_mod_context.h"
#include "plim/bam/base_mod_tags.h"

namespace {

using plim::bam::BaseModContext;
using plim::bam::util::generate_modbase_string;
using plim::data_wrappers::v2::VecView;

// ACGCG with channels A C m G T; m is 200 at position 1 and 10 at position 3.
struct WorkedExample {
    std::string sequence = "ACGCG";
    std::string alphabet = "A C m G T";
    std::vector<std::uint8_t> probabilities = std::vector<std::uint8_t>(25, 0);

    // Channel 2 is m, so 1 * 5 + 2 is m's probability at the C in position 1.
    WorkedExample() {
        probabilities[1 * 5 + 2] = 200;
        probabilities[3 * 5 + 2] = 10;
    }
    VecView<const std::uint8_t> view() const { return {probabilities.data(), probabilities.size(), 1}; }
};

// The inputs of one call and the exact tag text it must produce.
struct ModCase {
    const char* label;
    std::string context;
    std::vector<bool> mask;  // empty: no mask given
    std::uint8_t threshold;
    std::string expected;
};

// MN is the sequence length. In MM each number is how many candidate Cs to skip before the listed
// one, so 0 names the first C, at position 1. With the context only the Cs of CG count, and
// masking position 3 skips the CG C at position 1, giving 1.
TEST(BaseModTags, WorkedExamples) {
    const WorkedExample data;
    const std::vector<ModCase> cases = {
        {"threshold", "", {}, 128, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5"},
        {"context", "_:XG:_:_", {}, 128, "MM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5"},
        {"low threshold", "", {}, 5, "MM:Z:C+m.,0,0;\tML:B:C,200,10\tMN:i:5"},
        {"nothing called", "", {}, 255, "MM:Z:C+m.;\tML:B:C\tMN:i:5"},
        {"mask with context", "_:XG:_:_", {false, false, false, true, false}, 128,
         "MM:Z:C+m?,1;\tML:B:C,10\tMN:i:5"},
        // Without a context the threshold recomputes every modified base's bit.
        {"mask without context", "", {false, false, false, true, false}, 128,
         "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:5"},
    };
    for (const auto& c : cases) {
        // output and error start non-empty, showing that success replaces output and never writes
        // error.
        std::string output = "old";
        std::string error = "untouched";
        const bool ok = generate_modbase_string(output, data.sequence, data.alphabet, c.context,
                                                c.mask.empty() ? nullptr : &c.mask, data.view(), c.threshold, error);
        EXPECT_TRUE(ok) << c.label;
        EXPECT_EQ(output, c.expected) << c.label;
        EXPECT_EQ(error, "untouched") << c.label;
    }
    std::string output;
    std::string error;
    // The overload without context or mask gives the same text as the first case.
    ASSERT_TRUE(generate_modbase_string(output, data.sequence, data.alphabet, data.view(), 128, error));
    EXPECT_EQ(output, cases[0].expected);
}

TEST(BaseModTags, OverlappingMotifHitsAreAllListed) {
    // C followed by C over ACCCG: the hits at 1 and 2 overlap; the C at 3 is
    // followed by G and stays out whatever its probability.
    std::vector<std::uint8_t> probabilities(25, 0);
    probabilities[1 * 5 + 2] = 3;
    probabilities[2 * 5 + 2] = 4;
    probabilities[3 * 5 + 2] = 255;
    std::string output;
    std::string error;
    ASSERT_TRUE(generate_modbase_string(output, "ACCCG", "A C m G T", "_:XC:_:_", nullptr,
                                        {probabilities.data(), 25, 1}, 128, error));
    // Listed hits keep their raw probabilities (3 and 4) in ML even below the threshold of 128.
    EXPECT_EQ(output, "MM:Z:C+m?,0,0;\tML:B:C,3,4\tMN:i:5");
}

TEST(BaseModTags, EachModificationHasItsOwnEntry) {
    // A C m h G T over ACGCG: m at 1 (200) and 3 (130); h at 3 (250) only.
    std::vector<std::uint8_t> probabilities(30, 0);
    probabilities[1 * 6 + 2] = 200;
    probabilities[3 * 6 + 2] = 130;
    probabilities[3 * 6 + 3] = 250;
    std::string output;
    std::string error;
    ASSERT_TRUE(generate_modbase_string(output, "ACGCG", "A C m h G T", {probabilities.data(), 30, 1}, 128, error));
    // The mask is shared per base: both C positions are listed for m and h.
    EXPECT_EQ(output, "MM:Z:C+m.,0,0;C+h.,0,0;\tML:B:C,200,130,0,250\tMN:i:5");

    // A numeric modification code is accepted; with every probability 0 its entry has no
    // positions.
    std::vector<std::uint8_t> numeric(25, 0);
    ASSERT_TRUE(generate_modbase_string(output, "ACGCG", "A C 123 G T", {numeric.data(), 25, 1}, 128, error));
    EXPECT_EQ(output, "MM:Z:C+123.;\tML:B:C\tMN:i:5");

    // With no modification channel in the alphabet, MM is empty but ML and MN are still written.
    ASSERT_TRUE(generate_modbase_string(output, "ACGCG", "A C G T", {numeric.data(), 20, 1}, 128, error));
    EXPECT_EQ(output, "MM:Z:\tML:B:C\tMN:i:5");
}

// Each refusal either returns false with a message or throws; the size mismatch and the
// wrong-length masks leave output at old.
TEST(BaseModTags, RefusalsAndErrors) {
    const WorkedExample data;
    std::string output = "old";
    std::string error;

    EXPECT_FALSE(generate_modbase_string(output, data.sequence, "A C m2 G T", data.view(), 128, error));
    EXPECT_EQ(error, "Invalid modified base code: m2");

    output = "old";
    // 24 bytes is one short of 5 positions * 5 channels.
    EXPECT_FALSE(generate_modbase_string(output, data.sequence, data.alphabet,
                                         {data.probabilities.data(), 24, 1}, 128, error));
    EXPECT_EQ(error, "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!");
    EXPECT_EQ(output, "old");

    // A server's mask of another length than the sequence is refused, not indexed.
    for (const std::vector<bool>& mask : {std::vector<bool>(4, true), std::vector<bool>(6, true)}) {
        error.clear();
        EXPECT_FALSE(generate_modbase_string(output, data.sequence, data.alphabet, "_:XG:_:_", &mask, data.view(),
                                             128, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(output, "old");
    }

    // Each string throws the same message: no slot separators, a motif without X, an empty slot,
    // five slots and three slots. By the time it throws, output has been set to MM:Z:.
    for (const char* context : {"XG", "_:CG:_:_", "_::_:_", "_:XG:_:_:_", "_:XG:_"}) {
        output = "old";
        EXPECT_THROW(
            {
                try {
                    generate_modbase_string(output, data.sequence, data.alphabet, context, nullptr, data.view(),
                                            128, error);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Invalid base modification context string.");
                    throw;
                }
            },
            std::runtime_error)
            << context;
        EXPECT_EQ(output, "MM:Z:") << context;
    }

    // A modification channel before any canonical one has no base.
    std::vector<std::uint8_t> probabilities(10, 0);
    EXPECT_THROW(generate_modbase_string(output, "AC", "m A C G T", {probabilities.data(), 10, 1}, 128, error),
                 std::runtime_error);
}

// Slots are ordered A:C:G:T, _ means no motif, and X marks the modified base within the motif.
// motif gives the motif with X replaced by that base, and motif_offset gives X's position; a
// character other than the four bases throws.
TEST(BaseModContext, DecodeEncodeAndLookups) {
    BaseModContext context;
    EXPECT_EQ(context.encode(), "_:_:_:_");
    ASSERT_TRUE(context.decode("_:XG:_:XA", true));
    EXPECT_EQ(context.encode(), "_:XG:_:XA");
    EXPECT_EQ(context.motif('C'), "CG");
    EXPECT_EQ(context.motif_offset('C'), 0u);
    EXPECT_EQ(context.motif('T'), "TA");
    EXPECT_EQ(context.motif('A'), "");
    EXPECT_THROW(context.motif('N'), std::runtime_error);
    EXPECT_THROW(context.motif_offset('x'), std::runtime_error);

    // C of CG and T of TA over CGTACG.
    EXPECT_EQ(context.get_sequence_mask("CGTACG"), (std::vector<bool>{true, false, true, false, true, false}));

    // A motif longer than the cap is refused before any matcher is built.
    EXPECT_FALSE(context.decode("_:X" + std::string(plim::bam::MAX_MOTIF_LENGTH, 'N') + ":_:_", true));
    // With the second argument true a lowercase motif base throws out_of_range; with false it is
    // accepted.
    EXPECT_THROW(context.decode("_:Xg:_:_", true), std::out_of_range);
    EXPECT_TRUE(context.decode("_:Xg:_:_", false));

    BaseModContext installed;
    // A one-base motif at offset 0 leaves every slot encoded as _.
    installed.set_context("A", 0);
    EXPECT_EQ(installed.encode(), "_:_:_:_");
    // GCA with offset 1 puts GXA in the C slot, so the mask marks the middle C of each GCA, at
    // positions 1 and 4.
    installed.set_context("GCA", 1);
    EXPECT_EQ(installed.encode(), "_:GXA:_:_");
    EXPECT_EQ(installed.get_sequence_mask("GCAGCA"), (std::vector<bool>{false, true, false, false, true, false}));
    // N at the offset throws runtime_error, and an offset past the end of the motif throws
    // out_of_range.
    EXPECT_THROW(installed.set_context("NNN", 1), std::runtime_error);
    EXPECT_THROW(installed.set_context("CG", 5), std::out_of_range);
}

}  // namespace
