/*
 * Checks stand_in::call_read, which turns a raw read's samples into called reads, along with its
 * helpers context_mask and bed_lines_overlapping. make_read builds a repeatable synthetic signal,
 * everything() switches on every optional result, and expect_consistent checks the invariants a
 * client relies on when it folds results into a read. The tests cover repeatability across signal
 * lengths, dependence on the signal, splitting into sub-reads, context masks and BED overlaps.
 */
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/stand_in/read_caller.h"
#include "tools/stand_in/synthetic_reference.h"

namespace {

// Samples are (i * 7919 + tag) % 1000, so they lie in 0..999, differ between tags, and are the
// same for the same tag and length.
stand_in::RawRead make_read(std::uint32_t tag, std::size_t samples) {
    stand_in::RawRead read;
    read.read_tag = tag;
    read.read_id = "read-" + std::to_string(tag);
    read.strand_id = read.read_id;
    // A fixed start time lets the split test check a part's start as this value plus its split
    // point.
    read.start_time = 50;
    for (std::size_t i = 0; i < samples; ++i) {
        read.samples.push_back(static_cast<std::int16_t>((i * 7919 + tag) % 1000));
    }
    return read;
}

// Switches on every optional result: base mods, barcoding with trimming, poly-A estimation,
// alignment and BED.
stand_in::CallSettings everything() {
    stand_in::CallSettings settings;
    settings.model_version_id = "m";
    settings.modbase_model_version_id = "mm";
    settings.barcode_kit = "SI-BC12";
    settings.trim_barcodes = true;
    settings.estimate_poly_a = true;
    settings.align = true;
    settings.bed = true;
    return settings;
}

// What a client relies on to fold the results into a read: every per-base
// array has one entry per base, the moves hold one step per emitted base,
// and the alignment texts are consistent with the reference.
void expect_consistent(const stand_in::CalledRead& read) {
    SCOPED_TRACE(read.strand_id);
    const std::size_t length = read.sequence.size();
    ASSERT_GT(length, 0u);
    EXPECT_EQ(read.qstring.size(), length);
    // Each 1 in moves marks an emitted base, so the count of 1s equals the sequence length, and
    // the first step always emits.
    EXPECT_EQ(static_cast<std::size_t>(std::count(read.moves.begin(), read.moves.end(), 1)), length);
    EXPECT_EQ(read.moves.front(), 1);
    // One row of base_mod_columns() entries per base; for example, 100 bases with 2 columns give
    // 200 probabilities.
    EXPECT_EQ(read.base_mod_probs.size(), length * read.base_mod_columns());
    // A mask exists only when there is a context, and then it has one flag per base.
    EXPECT_EQ(read.base_mod_mask.size(), read.base_mod_context.empty() ? 0u : length);
    if (!read.base_mod_alphabet.empty()) {
        const auto& contexts = stand_in::base_mod_contexts();
        EXPECT_NE(std::find(contexts.begin(), contexts.end(), read.base_mod_context), contexts.end());
        EXPECT_EQ(read.base_mod_mask, stand_in::context_mask(read.base_mod_context, read.sequence));
    }
    EXPECT_LE(read.trimmed_samples, read.duration);
    for (const auto& alignment : read.alignments) {
        // Each alignment spans exactly as many reference positions as the read has bases.
        EXPECT_EQ(alignment.genome_end - alignment.genome_start, static_cast<std::int32_t>(length));
        auto reference = std::find_if(stand_in::reference_sequences().begin(), stand_in::reference_sequences().end(),
                                      [&](const auto& sequence) { return sequence.name == alignment.genome; });
        ASSERT_NE(reference, stand_in::reference_sequences().end());
        EXPECT_LE(alignment.genome_end, reference->length);
        // Lines counted as newlines plus one for non-empty text: "a\nb" gives 2 and "" gives 0.
        // This must equal bed_hits.
        const auto lines = std::count(alignment.bed_lines.begin(), alignment.bed_lines.end(), '\n') +
                           (alignment.bed_lines.empty() ? 0 : 1);
        EXPECT_EQ(lines, alignment.bed_hits);
        EXPECT_EQ(alignment.sam_record.find('\n'), std::string::npos);
        // rfind from position 0 returns 0 only when the record begins with the read id followed by
        // a tab.
        EXPECT_EQ(alignment.sam_record.rfind(read.read_id + "\t", 0), 0u);
    }
    if (!read.alignments.empty()) {
        EXPECT_FALSE(read.alignments.front().is_secondary) << "the primary alignment comes first";
    }
}

TEST(StandInCalling, ResultsAreConsistentAndDeterministic) {
    // Each length and tag pair is called twice; both calls must give the same sequence and
    // alignment count.
    for (std::size_t samples : {1u, 99u, 100u, 2000u, 60000u}) {
        for (std::uint32_t tag : {1u, 2u, 3u, 4u}) {
            auto read = make_read(tag, samples);
            auto called = stand_in::call_read(read, everything());
            ASSERT_EQ(called.size(), 1u);
            expect_consistent(called[0]);
            EXPECT_EQ(called[0].duration, samples);
            auto again = stand_in::call_read(read, everything());
            EXPECT_EQ(again[0].sequence, called[0].sequence);
            EXPECT_EQ(again[0].alignments.size(), called[0].alignments.size());
        }
    }
}

TEST(StandInCalling, ResultsFollowTheSignal) {
    auto read = make_read(1, 3000);
    auto other = read;
    std::reverse(other.samples.begin(), other.samples.end());
    // Reversing the same samples must change the called sequence, with default settings.
    EXPECT_NE(stand_in::call_read(read, {})[0].sequence, stand_in::call_read(other, {})[0].sequence)
        << "a client that swapped signals between reads would go unnoticed";
}

// 3001 samples split into three parts. The two sub-reads, with split points 1000 and 2000, come
// first, and the parent comes last with sub_tag 0, split_point -1 and the original strand id. The
// durations must add up to all 3001 samples, and the second part starts at the read's start time
// plus 2000.
TEST(StandInCalling, SplitReadsCoverTheSignalSubReadsFirst) {
    auto settings = everything();
    settings.split_parts = 3;
    auto read = make_read(5, 3001);
    auto parts = stand_in::call_read(read, settings);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].sub_tag, 1u);
    EXPECT_EQ(parts[1].sub_tag, 2u);
    EXPECT_EQ(parts[2].sub_tag, 0u);
    EXPECT_EQ(parts[2].split_point, -1);
    EXPECT_EQ(parts[2].strand_id, read.strand_id);
    EXPECT_EQ(parts[0].split_point, 1000);
    EXPECT_EQ(parts[1].split_point, 2000);
    EXPECT_EQ(parts[1].start_time, read.start_time + 2000);
    EXPECT_EQ(parts[0].duration + parts[1].duration + parts[2].duration, 3001u);
    EXPECT_NE(parts[0].strand_id, parts[1].strand_id);
    for (const auto& part : parts) {
        EXPECT_EQ(part.read_tag, 5u);
        expect_consistent(part);
    }
    // Too short to give every part its minimum: not split.
    EXPECT_EQ(stand_in::call_read(make_read(6, 3 * stand_in::SPLIT_MIN_SAMPLES_PER_PART - 1), settings).size(), 1u);
}

TEST(StandInCalling, ContextMasksMarkTheModifiedBaseOfEachMotifHit) {
    // Positions 0..8 hold A C G C C G A A C. In each context, X marks the modified base within a
    // motif. "_:CXG:_:_" matches only the CCG at 3..5 and marks 4. "_:XG:_:_" matches the CG at
    // 1..2 and 4..5 and marks 1 and 4. "XA:_:_:_" matches the AA at 6..7 and marks 6. Two fields
    // combine their marks, and all blanks mark nothing.
    const std::string sequence = "ACGCCGAAC";
    struct Case {
        const char* context;
        std::vector<std::size_t> marked;
    };
    const Case cases[] = {
        {"_:XG:_:_", {1, 4}},
        {"_:CXG:_:_", {4}},
        {"XA:_:_:_", {6}},
        {"XA:XG:_:_", {1, 4, 6}},
        {"_:_:_:_", {}},
    };
    for (const auto& c : cases) {
        std::vector<bool> expected(sequence.size(), false);
        for (std::size_t position : c.marked) {
            expected[position] = true;
        }
        EXPECT_EQ(stand_in::context_mask(c.context, sequence), expected) << c.context;
    }
    // No context, or a text a client cannot take for one: no mask at all.
    for (const char* text : {"", "CG", "_:CG:_:_", "_:XG:_"}) {
        EXPECT_TRUE(stand_in::context_mask(text, sequence).empty()) << text;
    }
}

TEST(StandInCalling, BedLinesAreTheRegionsAnAlignmentOverlaps) {
    // The span 4999..10001 touches regions 5000-6000 and 10000-11000. The span 1000..5000 touches
    // none, so an end of 5000 does not reach a region that starts at 5000. An unknown sequence
    // name gives no lines.
    auto lines = stand_in::bed_lines_overlapping("chr_standin_a", 4999, 10001);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "chr_standin_a\t5000\t6000\tregion_1");
    EXPECT_EQ(lines[1], "chr_standin_a\t10000\t11000\tregion_2");
    EXPECT_TRUE(stand_in::bed_lines_overlapping("chr_standin_a", 1000, 5000).empty());
    EXPECT_TRUE(stand_in::bed_lines_overlapping("no_such_sequence", 0, 100000).empty());
}

}  // namespace
