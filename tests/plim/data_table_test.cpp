/*
 * Checks DataTable, which lays named fields out in a fixed-size row, and VecView, a strided view
 * used to reach one field across all rows. add_field checks the type and width and places each
 * field at an aligned offset. allocate_rows zero-fills the rows and pads the row size to a
 * multiple of 8. view_field looks a field up by name and compares its width with the view's
 * element type before returning a view whose stride spans one row. Failed calls are checked to
 * leave the table as it was.
 */
#include "plim/data_wrappers/v2/data_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using plim::data_wrappers::v2::DataSetType;
using plim::data_wrappers::v2::DataTable;
using plim::data_wrappers::v2::VecView;

// Passes only if action throws Exception with exactly message. If nothing is thrown, a failure is
// added; an exception of another type escapes and fails the test.
template <typename Exception, typename Action>
void expect_error(Action action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(DataTableTest, AddFieldRejectsBadTypesAndSizesWithoutChange) {
    const struct {
        DataSetType type;
        std::uint64_t size;
        const char* message;
    } cases[] = {
        {DataSetType::FIXED_STRING, 0, "Must specify a size for string fields."},
        {DataSetType::INT32, 8, "Specified type size does not match actual type size."},
        {DataSetType::DOUBLE, 4, "Specified type size does not match actual type size."},
        {DataSetType::STRING, 0, "Invalid data type for data table field."},
        {DataSetType::NONE, 4, "Invalid data type for data table field."},
        {static_cast<DataSetType>(0xffffffffu), 0, "Invalid data type for data table field."},
        // A width that would wrap the row size around.
        {DataSetType::FIXED_STRING, std::numeric_limits<std::uint64_t>::max(), "Field does not fit in a table row."},
    };
    // Each case starts from a one-byte field, so a row_size of 1 afterwards shows the rejected
    // field left no trace; its name then fails lookup with out_of_range.
    for (const auto& c : cases) {
        DataTable table;
        table.add_field("first", DataSetType::INT8);
        expect_error<std::runtime_error>([&] { table.add_field("bad", c.type, c.size); }, c.message);
        EXPECT_EQ(table.fields().size(), 1u) << c.message;
        EXPECT_EQ(table.row_size(), 1u) << c.message;
        EXPECT_THROW(table.view_field<std::int8_t>("bad"), std::out_of_range);
    }
}

// The int32 takes bytes 0 to 3, and the 5-byte string follows directly at 4. The double is placed
// at the next multiple of 8, 16, so the row ends at 24. That is already a multiple of 8, so
// allocating leaves it unchanged.
TEST(DataTableTest, FieldsArePlacedAlignedAndRowsPadded) {
    DataTable table;
    table.add_field("a", DataSetType::INT32);
    table.add_field("s", DataSetType::FIXED_STRING, 5);
    table.add_field("d", DataSetType::DOUBLE, 8);
    ASSERT_EQ(table.fields().size(), 3u);
    EXPECT_EQ(table.fields()[0].offset, 0u);
    EXPECT_EQ(table.fields()[0].size, 4u);
    EXPECT_EQ(table.fields()[1].offset, 4u);
    EXPECT_EQ(table.fields()[1].size, 5u);
    EXPECT_EQ(table.fields()[2].offset, 16u);
    EXPECT_EQ(table.row_size(), 24u);
    table.allocate_rows(2);
    EXPECT_EQ(table.row_size(), 24u);
    EXPECT_EQ(table.byte_size(), 48u);

    // Text after a one-byte field starts on a multiple of 4; the next 32-bit
    // field follows the text's terminating byte.
    DataTable text_table;
    // 253 characters plus a terminating byte end at 254, where the INT8 goes; the INT32 after it
    // rounds 255 up to 256.
    text_table.add_field("Genome", DataSetType::FIXED_STRING, 253);
    text_table.add_field("Direction", DataSetType::INT8);
    text_table.add_field("GenomeStart", DataSetType::INT32);
    EXPECT_EQ(text_table.fields()[1].offset, 254u);
    EXPECT_EQ(text_table.fields()[2].offset, 256u);

    DataTable tiny;
    tiny.add_field("b", DataSetType::INT8);
    EXPECT_EQ(tiny.row_size(), 1u);
    tiny.allocate_rows(1);
    // Allocating pads the row size to a multiple of 8, so 1 becomes 8.
    EXPECT_EQ(tiny.row_size(), 8u);
}

TEST(DataTableTest, ViewsReachEveryRowWithRowStride) {
    DataTable table;
    // The 4-byte row is padded to 8 on allocation, so three rows take 24 zeroed bytes and the view
    // steps 2 floats per row. view[2] is therefore float index 4 of the raw data.
    table.add_field("f", DataSetType::FLOAT);
    EXPECT_EQ(table.row_size(), 4u);
    table.allocate_rows(3);
    EXPECT_EQ(table.row_size(), 8u);
    ASSERT_EQ(table.byte_size(), 24u);
    for (std::size_t i = 0; i < table.byte_size(); ++i) {
        EXPECT_EQ(table.data()[i], 0) << i;
    }

    VecView<float> view = table.view_field<float>("f");
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(view.stride(), 2u);
    view[2] = 2.5f;
    EXPECT_EQ(reinterpret_cast<const float*>(table.data())[4], 2.5f);

    // Only widths are compared: a 32-bit integer view reinterprets a float field.
    const DataTable& read_only = table;
    VecView<const std::int32_t> bits = read_only.view_field<std::int32_t>("f");
    EXPECT_EQ(bits[0], 0);
    EXPECT_NE(bits[2], 0);

    // Re-allocating replaces the rows with zeros.
    table.allocate_rows(1);
    EXPECT_EQ(table.view_field<float>("f")[0], 0.0f);
}

TEST(DataTableTest, ARepeatedNameRefersToTheNewerField) {
    DataTable table;
    table.add_field("x", DataSetType::INT8);
    // Both fields are kept and laid out: the INT8 at 0, the INT32 at 4, in an 8-byte row. Lookup
    // by name finds only the newer INT32, so an int8 view fails the width check.
    table.add_field("x", DataSetType::INT32);
    EXPECT_EQ(table.fields().size(), 2u);
    EXPECT_EQ(table.row_size(), 8u);
    table.allocate_rows(1);
    EXPECT_EQ(table.view_field<std::int32_t>("x").data(),
              reinterpret_cast<std::int32_t*>(table.data() + 4));
    EXPECT_THROW(table.view_field<std::int8_t>("x"), std::runtime_error);
}

TEST(DataTableTest, ViewErrors) {
    DataTable table;
    table.add_field("d", DataSetType::DOUBLE);

    // Rows never allocated: an empty view, not an error.
    const VecView<std::int64_t> empty = table.view_field<std::int64_t>("d");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    table.allocate_rows(2);
    // An unknown name surfaces the map lookup's own out_of_range, whose message is "map::at".
    expect_error<std::out_of_range>([&] { table.view_field<float>("unknown"); }, "map::at");
    expect_error<std::runtime_error>([&] { table.view_field<std::int32_t>("d"); },
                                     "VecView type not compatible with field type.");
}

TEST(DataTableTest, RowAllocationRejectsOverflowWithoutChange) {
    DataTable table;
    table.add_field("v", DataSetType::UINT64);
    table.allocate_rows(2);
    // max/4 rows of 8 bytes each come to about twice the largest 64-bit value, so allocation
    // throws length_error and the two existing rows stay.
    EXPECT_THROW(table.allocate_rows(std::numeric_limits<std::uint64_t>::max() / 4), std::length_error);
    EXPECT_EQ(table.row_count(), 2u);
    EXPECT_EQ(table.byte_size(), 16u);
}

TEST(VecViewTest, ConstructionChecksStrideThenNull) {
    // A view of 3 elements with stride 2 reads bytes 0, 2 and 4, skipping the 9s. A mutable view
    // converts to a const view of the same data. The constructor checks for a zero stride before
    // checking for null, so null with stride 0 reports the stride. Null is accepted only with size
    // 0.
    std::uint8_t bytes[] = {1, 9, 0, 9, 1};
    const VecView<std::uint8_t> strided(bytes, 3, 2);
    EXPECT_EQ(strided[0], 1);
    EXPECT_EQ(strided[1], 0);
    EXPECT_EQ(strided[2], 1);
    const VecView<const std::uint8_t> read_only = strided;
    EXPECT_EQ(read_only.data(), bytes);

    EXPECT_NO_THROW(VecView<std::uint8_t>(nullptr, 0, 1));
    expect_error<std::runtime_error>([&] { VecView<std::uint8_t>(bytes, 1, 0); }, "Stride cannot be zero.");
    expect_error<std::runtime_error>([&] { VecView<std::uint8_t>(nullptr, 1, 0); }, "Stride cannot be zero.");
    expect_error<std::runtime_error>([&] { VecView<std::uint8_t>(nullptr, 1, 1); },
                                     "Cannot view nullptr with size > 0");
}

}  // namespace
