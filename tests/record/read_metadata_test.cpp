/*
 * Checks the defaults of a freshly built ReadMetadata record and that copy assignment carries its
 * optional groups and plain members over, including the exact bits of a NaN. It also checks that
 * assigning an empty record clears every group and that self-assignment keeps the values. Float
 * bits are read through bits_of, so NaN values can be compared exactly.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "interfaces/read_metadata.h"

namespace {

using interfaces::ReadMetadata;

// Copies the float's bytes into an integer so that NaN values, which never compare equal to
// anything, can be checked by exact bit pattern. memcpy avoids reading the float through a pointer
// of another type.
uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(ReadMetadata, DefaultRecordHasOnlyTheFourNonZeroDefaults) {
    const ReadMetadata m;
    EXPECT_FALSE(m.basecall_data || m.barcode_data || m.alignment_data || m.poly_tail_data ||
                 m.duplex_strands || m.barcode_trims);
    EXPECT_FALSE(m.batch_number || m.start_time || m.daq_offset || m.daq_scaling || m.mux ||
                 m.channel);
    EXPECT_EQ(m.strand_orientation, "?");
    EXPECT_EQ(bits_of(m.open_pore_level), 0x7fc00000u);
    EXPECT_EQ(m.split_point, -1);
    EXPECT_EQ(m.client_id, 65535);
    EXPECT_TRUE(m.read_id.empty() && m.strand_id.empty() && m.sam_record.empty());
    EXPECT_EQ(m.duration, 0u);
    EXPECT_EQ(m.sampling_rate, 0.0f);
    EXPECT_FALSE(m.is_duplex_parent);
    EXPECT_EQ(ReadMetadata::BasecallData{}.qscore_scale, 1.0f);
}

TEST(ReadMetadata, CopyAssignmentCarriesGroupsOver) {
    ReadMetadata source;
    source.basecall_data.emplace();
    source.basecall_data->qscore_scale = 2.5f;
    source.basecall_data->base_mod_mask = {true, false, true, true, false, false, true, false, true};
    source.barcode_trims = ReadMetadata::BarcodeTrims{3, 4};
    // A NaN built from a tag string, so the bit comparison below checks that the copy keeps this
    // exact pattern and not merely some NaN.
    source.open_pore_level = std::nanf("7");
    source.read_id = "r1";

    ReadMetadata target;
    target = source;
    ASSERT_TRUE(target.basecall_data);
    EXPECT_EQ(target.basecall_data->qscore_scale, 2.5f);
    EXPECT_EQ(target.basecall_data->base_mod_mask, source.basecall_data->base_mod_mask);
    EXPECT_EQ(target.basecall_data->base_mod_mask.size(), 9u);
    EXPECT_FALSE(target.barcode_data);
    ASSERT_TRUE(target.barcode_trims);
    EXPECT_EQ(target.barcode_trims->trim_rear, 4);
    EXPECT_EQ(bits_of(target.open_pore_level), bits_of(source.open_pore_level));
    EXPECT_EQ(target.read_id, "r1");

    // Absent groups in the source become absent in the target.
    ReadMetadata full = source;
    full.barcode_data.emplace();
    full.alignment_data.emplace();
    full.poly_tail_data.emplace();
    full.duplex_strands.emplace();
    full.batch_number = 3;
    // Assigning a default-built temporary must clear every group set above, batch_number included.
    full = ReadMetadata{};
    EXPECT_FALSE(full.basecall_data || full.barcode_data || full.alignment_data ||
                 full.poly_tail_data || full.duplex_strands || full.barcode_trims ||
                 full.batch_number);

    // Self-assignment through a reference must leave the record's values intact.
    ReadMetadata& alias = target;
    target = alias;
    EXPECT_EQ(target.basecall_data->qscore_scale, 2.5f);
    EXPECT_EQ(target.read_id, "r1");
}

}  // namespace
