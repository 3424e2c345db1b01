/*
 * Checks how read metadata becomes tab-free SAM-style tag text. build_tag writes a prefix followed
 * by a number in short form. get_read_field_tags emits tags in a fixed order, and each group
 * appears only when its data, or for bh a configuration, is present. extract_fastq_header_line
 * prefixes the strand id to those tags and adds read-group tags. Any text holding a tab, newline
 * or carriage return makes either call throw std::runtime_error.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/configuration/alignment_config.h"
#include "common/configuration/configuration.h"
#include "common/read_alignment/read_alignment_helper.h"
#include "common/read_alignment/read_field_tags.h"

namespace {

using common::build_tag;
using common::get_read_field_tags;
using common::ReadAlignmentHelper;
using interfaces::ReadMetadata;
using Fields = std::vector<std::string>;

// Builds a configuration with one alignment target naming the given bed file. An empty name shows
// that a non-empty bed file is needed, not just an alignment target.
std::shared_ptr<const common::configuration::Configuration> configuration_with_bed(const std::string& bed_file) {
    auto configuration = std::make_shared<common::configuration::Configuration>();
    configuration->target_configurations().emplace(common::configuration::AlignmentConfig{bed_file});
    return configuration;
}

// Whole floats drop the trailing .0. Values stay plain from 1e-4 up to six integer digits, while
// 1e-05 and 1234567 switch to exponent form. Signed zero, infinities and NaN keep their sign or
// name.
TEST(ReadFieldTags, NumberText) {
    struct FloatCase {
        float value;
        const char* text;
    };
    const FloatCase cases[] = {
        {12.5f, "12.5"},          {0.25f, "0.25"},     {7.0f, "7"},       {123456.0f, "123456"},
        {0.0001f, "0.0001"},      {1e-05f, "1e-05"},   {1234567.0f, "1.234567e+06"},
        {0.0f, "0"},              {-0.0f, "-0"},       {-2.5f, "-2.5"},   {0.1f, "0.1"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {std::numeric_limits<float>::lowest(), "-3.4028235e+38"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_tag("qs:f:", c.value), std::string("qs:f:") + c.text);
    }
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int before
    // negation.
    EXPECT_EQ(build_tag("ch:i:", std::int32_t{-2147483647 - 1}), "ch:i:-2147483648");
    EXPECT_EQ(build_tag("mx:i:", std::uint32_t{4294967295u}), "mx:i:4294967295");
    EXPECT_EQ(build_tag("ns:i:", std::uint64_t{18446744073709551615ull}), "ns:i:18446744073709551615");
    EXPECT_EQ(build_tag("rn:i:", std::uint32_t{0}), "rn:i:0");
}

// With nothing optional set, only rn, ns, ts and dx appear, each as zero.
TEST(ReadFieldTags, DefaultRecordGivesFourFields) {
    EXPECT_EQ(get_read_field_tags(ReadMetadata{}, nullptr), (Fields{"rn:i:0", "ns:i:0", "ts:i:0", "dx:i:0"}));
}

// Sets every optional group so the whole order is checked. du is duration over sampling rate, 8000
// / 4000 = 2. f5 keeps only the text after the last slash, and is_duplex_parent gives dx:i:-1.
TEST(ReadFieldTags, EveryFieldInItsOrder) {
    ReadMetadata m;
    m.basecall_data.emplace();
    m.basecall_data->mean_qscore = 12.5f;
    m.basecall_data->scaling_median = 0.25f;
    m.basecall_data->scaling_med_abs_dev = 7.0f;
    m.basecall_data->scaling_version = "v1";
    m.mux = 3;
    m.channel = -4;
    m.read_number = 12;
    m.time_stamp = "2024-01-01T00:00:00Z";
    m.filename = "/data/run1/reads_0.dat";
    m.duration = 8000;
    m.trimmed_samples = 10;
    m.sampling_rate = 4000.0f;
    // The last value becomes pt:i:55; the other five reappear in pa as 10,20,100,120,160, not in
    // construction order.
    m.poly_tail_data = ReadMetadata::PolyTailData{10, 100, 160, 20, 120, 55};
    m.read_id = "r1";
    m.strand_id = "s1";
    m.split_point = 1500;
    m.strand_orientation = "+";
    m.umi_tag_sequence = "ACGT";
    m.alignment_data.emplace();
    m.alignment_data->bed_hits = 2;
    m.is_duplex_parent = true;

    const Fields expected = {"qs:f:12.5", "mx:i:3", "ch:i:-4", "rn:i:12", "st:Z:2024-01-01T00:00:00Z",
                             "f5:Z:reads_0.dat", "ns:i:8000", "ts:i:10", "sm:f:0.25", "sd:f:7", "sv:Z:v1",
                             "du:f:2", "pt:i:55", "pa:B:i,10,20,100,120,160", "pi:Z:r1", "sp:i:1500",
                             "TS:A:+", "RX:Z:ACGT", "bh:i:2", "dx:i:-1"};
    EXPECT_EQ(get_read_field_tags(m, configuration_with_bed("regions.bed")), expected);
}

// A basecall group adds qs, sm, sd and sv even when zero or empty. pi appears only when read id
// and strand id differ. sp is dropped when the ids match and for a duplex read, which gets dx:i:1.
// A negative sampling rate drops du while ns still shows the duration.
TEST(ReadFieldTags, PresenceRules) {
    struct Case {
        const char* label;
        void (*edit)(ReadMetadata&);
        Fields expected;
    };
    const Case cases[] = {
        {"basecall group with empty scaling version", [](ReadMetadata& m) { m.basecall_data.emplace(); },
         {"qs:f:0", "rn:i:0", "ns:i:0", "ts:i:0", "sm:f:0", "sd:f:0", "sv:Z:", "dx:i:0"}},
        {"file name without folder", [](ReadMetadata& m) { m.filename = "reads.dat"; },
         {"rn:i:0", "f5:Z:reads.dat", "ns:i:0", "ts:i:0", "dx:i:0"}},
        {"folder only", [](ReadMetadata& m) { m.filename = "/data/run1/"; },
         {"rn:i:0", "f5:Z:", "ns:i:0", "ts:i:0", "dx:i:0"}},
        {"same ids, split point", [](ReadMetadata& m) { m.read_id = m.strand_id = "r1"; m.split_point = 5; },
         {"rn:i:0", "ns:i:0", "ts:i:0", "dx:i:0"}},
        {"parent without split point", [](ReadMetadata& m) { m.read_id = "r1"; m.strand_id = "s1"; },
         {"rn:i:0", "ns:i:0", "ts:i:0", "pi:Z:r1", "dx:i:0"}},
        {"duplex read keeps no split point",
         [](ReadMetadata& m) {
             m.read_id = "r1";
             m.split_point = 3;
             m.duplex_strands = ReadMetadata::DuplexStrands{"a", "b"};
         },
         {"rn:i:0", "ns:i:0", "ts:i:0", "pi:Z:r1", "dx:i:1"}},
        // An empty A field is not valid SAM: the orientation is left out.
        {"empty orientation", [](ReadMetadata& m) { m.strand_orientation.clear(); },
         {"rn:i:0", "ns:i:0", "ts:i:0", "dx:i:0"}},
        {"negative sampling rate", [](ReadMetadata& m) { m.sampling_rate = -1.0f; m.duration = 5; },
         {"rn:i:0", "ns:i:5", "ts:i:0", "dx:i:0"}},
    };
    for (const auto& c : cases) {
        ReadMetadata m;
        c.edit(m);
        EXPECT_EQ(get_read_field_tags(m, nullptr), c.expected) << c.label;
    }
}

// Neither a configuration without targets nor an empty bed name gives bh. A named bed file gives
// bh:i:0 even without alignment data.
TEST(ReadFieldTags, BedHitsNeedAnAlignmentConfigurationWithABedFile) {
    ReadMetadata m;
    const Fields without = {"rn:i:0", "ns:i:0", "ts:i:0", "dx:i:0"};
    const Fields with_zero = {"rn:i:0", "ns:i:0", "ts:i:0", "bh:i:0", "dx:i:0"};
    EXPECT_EQ(get_read_field_tags(m, std::make_shared<common::configuration::Configuration>()), without);
    EXPECT_EQ(get_read_field_tags(m, configuration_with_bed("")), without);
    EXPECT_EQ(get_read_field_tags(m, configuration_with_bed("a.bed")), with_zero);
}

TEST(ReadFieldTags, TextThatWouldBreakTheLineIsRefused) {
    const std::vector<void (*)(ReadMetadata&)> edits = {
        [](ReadMetadata& m) { m.time_stamp = "a\tb"; },
        [](ReadMetadata& m) { m.filename = "/x/a\nb"; },
        [](ReadMetadata& m) { m.read_id = "r\r1"; },
        [](ReadMetadata& m) { m.strand_orientation = "\t"; },
        [](ReadMetadata& m) { m.umi_tag_sequence = "AC\nGT"; },
        [](ReadMetadata& m) {
            m.basecall_data.emplace();
            m.basecall_data->scaling_version = "v\t1";
        },
    };
    for (auto edit : edits) {
        ReadMetadata m;
        edit(m);
        EXPECT_THROW(get_read_field_tags(m, nullptr), std::runtime_error);
    }
}

// RG joins run id and model version with an underscore, using unknown for an empty model. DT, PU
// and LB fall back to unknown.
TEST(FastqHeader, ReadGroupAndBarcodeFields) {
    ReadMetadata m;
    m.strand_id = "abc";
    m.read_id = "abc";
    m.run_id = "r1";
    m.model_version_id = "m1";
    EXPECT_EQ(ReadAlignmentHelper::extract_fastq_header_line(m),
              "@abc\trn:i:0\tns:i:0\tts:i:0\tdx:i:0\tRG:Z:r1_m1\tDT:Z:unknown\tPU:Z:unknown\tLB:Z:unknown");

    // A barcode group appends its arrangement to RG, but unclassified adds no SM or al. A
    // non-empty GPU name adds DS.
    m.barcode_data.emplace();
    m.barcode_data->arrangement = "unclassified";
    m.barcode_data->alias = "unclassified";
    m.model_version_id.clear();
    m.gpu_name = "gpu0";
    EXPECT_EQ(ReadAlignmentHelper::extract_fastq_header_line(m),
              "@abc\trn:i:0\tns:i:0\tts:i:0\tdx:i:0\tRG:Z:r1_unknown_unclassified\tDT:Z:unknown\tPU:Z:unknown"
              "\tLB:Z:unknown\tDS:Z:gpu0");

    // A classified barcode adds SM from the arrangement and al from the alias.
    m.barcode_data->arrangement = "barcode01";
    m.barcode_data->alias = "patient1";
    m.exp_start_time = "t0";
    m.flow_cell_id = "FC1";
    m.sample_id = "S1";
    m.gpu_name.clear();
    EXPECT_EQ(ReadAlignmentHelper::extract_fastq_header_line(m),
              "@abc\trn:i:0\tns:i:0\tts:i:0\tdx:i:0\tRG:Z:r1_unknown_barcode01\tDT:Z:t0\tPU:Z:FC1\tLB:Z:S1"
              "\tSM:Z:barcode01\tal:Z:patient1");

    // Control characters in the header's own strand id or run id throw as they do in the tags.
    m.strand_id = "ab\nc";
    EXPECT_THROW(ReadAlignmentHelper::extract_fastq_header_line(m), std::runtime_error);
    m.strand_id = "abc";
    m.run_id = "r\t1";
    EXPECT_THROW(ReadAlignmentHelper::extract_fastq_header_line(m), std::runtime_error);
}

}  // namespace
