/*
 * Checks DataSetData, which describes a typed buffer through its type, data pointer, element size,
 * count, shape, field list and metadata, and can hold that buffer through an owner. The own
 * overloads take a string, a vector or a DataTable, point data at the moved-in storage and reset
 * the other fields. A copy clones the owner's payload, while a data set without an owner copies as
 * a view of the same memory. share hands out further data sets over one payload, which is
 * destroyed only when the last of them clears. CountingOwner counts clones and destructions so
 * each step is visible.
 */
#include "plim/data_wrappers/v2/data_set_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using plim::data_wrappers::v2::DataSetData;
using plim::data_wrappers::v2::DataSetType;
using plim::data_wrappers::v2::DataTable;

// An owner that counts its own destructions and clones.
struct CountingOwner final : DataSetData::OwnerBase {
    // Holds references to counters owned by the test, so the counters must outlive every owner and
    // clone.
    CountingOwner(int& destroyed, int& cloned) : m_destroyed(destroyed), m_cloned(cloned) {}
    ~CountingOwner() override { ++m_destroyed; }
    // A clone bumps the shared clone counter and reports to the same counters, so destroying a
    // clone is counted as well.
    OwnerBase* clone() const override {
        ++m_cloned;
        return new CountingOwner(m_destroyed, m_cloned);
    }
    // Each owner returns its own array, so a clone's bytes sit at a different address; that is how
    // the tests tell a copy from a share.
    void* data_ptr() override { return m_bytes; }

    int& m_destroyed;
    int& m_cloned;
    std::uint8_t m_bytes[4] = {1, 2, 3, 4};
};

// The state of a default data set, which clear and a move must also leave behind.
void expect_empty(const DataSetData& data_set) {
    EXPECT_EQ(data_set.type, DataSetType::NONE);
    EXPECT_EQ(data_set.data, nullptr);
    EXPECT_EQ(data_set.object, nullptr);
    EXPECT_EQ(data_set.element_size, 0u);
    EXPECT_EQ(data_set.count, 0u);
    EXPECT_EQ(data_set.rows, 0u);
    EXPECT_EQ(data_set.columns, 0u);
    EXPECT_TRUE(data_set.fields.empty());
    EXPECT_EQ(data_set.owner, nullptr);
    EXPECT_TRUE(data_set.metadata.empty());
}

// Two rows of an INT32 field and a 3-wide FIXED_STRING field, with n = 42 in row 1 only. Rows are
// 8 bytes here, so the 42 sits at int32 index 2 of the raw data.
DataTable make_table() {
    DataTable table;
    table.add_field("n", DataSetType::INT32);
    table.add_field("name", DataSetType::FIXED_STRING, 3);
    table.allocate_rows(2);
    table.view_field<std::int32_t>("n")[1] = 42;
    return table;
}

TEST(DataSetDataTest, DefaultIsEmptyAndClearKeepsItSo) {
    DataSetData data_set;
    expect_empty(data_set);
    data_set.clear();
    expect_empty(data_set);
}

// element_size counts the terminating byte: "ACGT" gives 5 and the empty string gives 1. Owning
// text also empties any earlier metadata.
TEST(DataSetDataTest, OwnTextPointsAtTheHeldString) {
    const struct {
        const char* text;
        std::uint64_t element_size;
    } cases[] = {{"ACGT", 5}, {"", 1}};
    for (const auto& c : cases) {
        DataSetData data_set;
        data_set.metadata.insert("note", 1);
        std::string text = c.text;
        data_set.own(std::move(text));
        // The string is moved in, so the caller's copy is left empty.
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(data_set.type, DataSetType::STRING);
        EXPECT_EQ(data_set.element_size, c.element_size);
        EXPECT_EQ(data_set.count, 1u);
        EXPECT_EQ(data_set.rows, 0u);
        EXPECT_TRUE(data_set.metadata.empty());
        ASSERT_NE(data_set.object, nullptr);
        const auto& held = *static_cast<const std::string*>(data_set.object);
        EXPECT_EQ(held, c.text);
        EXPECT_EQ(data_set.data, held.data());
        EXPECT_EQ(data_set.data, data_set.owner->data_ptr());
    }
}

TEST(DataSetDataTest, OwnArraysAndTables) {
    DataSetData data_set;
    std::vector<std::uint8_t> probabilities = {1, 2, 3, 4, 5, 6};
    const void* elements = probabilities.data();
    // Rows 3 times columns 2 must equal the element count, 6.
    data_set.own(std::move(probabilities), 3, 2);
    EXPECT_EQ(data_set.type, DataSetType::UINT8);
    EXPECT_EQ(data_set.data, elements);
    EXPECT_EQ(data_set.object, nullptr);
    EXPECT_EQ(data_set.element_size, 1u);
    EXPECT_EQ(data_set.count, 6u);
    EXPECT_EQ(data_set.rows, 3u);
    EXPECT_EQ(data_set.columns, 2u);

    // A shape that does not match the elements is refused before anything changes.
    std::vector<std::int16_t> samples = {1, 2, 3};
    // Here 2 × 2 = 4 does not match the 3 elements.
    EXPECT_THROW(data_set.own(std::move(samples), 2, 2), std::invalid_argument);
    EXPECT_EQ(samples.size(), 3u);
    EXPECT_EQ(data_set.type, DataSetType::UINT8);
    data_set.own(std::move(samples));
    EXPECT_EQ(data_set.type, DataSetType::INT16);
    EXPECT_EQ(data_set.element_size, 2u);
    EXPECT_EQ(data_set.count, 3u);
    EXPECT_EQ(data_set.rows, 0u);

    data_set.metadata.insert("k", 1);
    // A table is stored with element_size set to its row size, 8, and count set to its number of
    // rows, 2.
    data_set.own(make_table());
    EXPECT_EQ(data_set.type, DataSetType::TABLE);
    EXPECT_EQ(data_set.element_size, 8u);
    EXPECT_EQ(data_set.count, 2u);
    ASSERT_EQ(data_set.fields.size(), 2u);
    EXPECT_EQ(data_set.fields[1].name, "name");
    EXPECT_TRUE(data_set.metadata.empty());
    EXPECT_EQ(static_cast<const std::int32_t*>(data_set.data)[2], 42);

    // Owning text releases the table, its field list and the metadata.
    data_set.metadata.insert("k", 1);
    data_set.own(std::string("x"));
    EXPECT_EQ(data_set.type, DataSetType::STRING);
    EXPECT_TRUE(data_set.fields.empty());
    EXPECT_TRUE(data_set.metadata.empty());
}

// A data set without an owner copies as a view of the same memory, metadata included; one with an
// owner gets a payload of its own.
TEST(DataSetDataTest, CopiesCloneOwnedMemoryAndShareForeignMemory) {
    std::vector<std::int16_t> outside = {7, 8, 9};
    DataSetData viewing;
    viewing.type = DataSetType::INT16;
    viewing.data = outside.data();
    viewing.element_size = 2;
    viewing.count = 3;
    viewing.metadata.insert("origin", std::string("outside"));
    const DataSetData viewing_copy(viewing);
    EXPECT_EQ(viewing_copy.data, outside.data());
    EXPECT_EQ(viewing_copy.owner, nullptr);
    EXPECT_EQ(viewing_copy.metadata.get_as_string("origin"), "outside");

    DataSetData text;
    text.own(std::string("ACGT"));
    // The copy holds a new string object, and data is re-pointed at that string's characters.
    DataSetData text_copy(text);
    ASSERT_NE(text_copy.data, text.data);
    EXPECT_STREQ(static_cast<const char*>(text_copy.data), "ACGT");
    ASSERT_NE(text_copy.object, nullptr);
    EXPECT_NE(text_copy.object, text.object);
    EXPECT_EQ(static_cast<std::string*>(text_copy.object)->data(), text_copy.data);
    EXPECT_EQ(text_copy.element_size, 5u);

    DataSetData table;
    table.own(make_table());
    DataSetData table_copy;
    table_copy.own(std::string("replaced"));
    // Assigning a table replaces the text the target held. 16 bytes is two rows of 8. The table
    // bytes are duplicated, so zeroing the copy leaves 42 in the source.
    table_copy = table;
    ASSERT_NE(table_copy.data, table.data);
    EXPECT_EQ(std::memcmp(table_copy.data, table.data, 16), 0);
    EXPECT_EQ(table_copy.object, nullptr);
    EXPECT_EQ(table_copy.fields.size(), 2u);
    static_cast<std::int32_t*>(table_copy.data)[2] = 0;
    EXPECT_EQ(static_cast<const std::int32_t*>(table.data)[2], 42);
}

TEST(DataSetDataTest, AnOwnerIsDestroyedExactlyOnce) {
    int destroyed = 0;
    int cloned = 0;
    {
        DataSetData data_set;
        data_set.owner.reset(new CountingOwner(destroyed, cloned));
        data_set.data = data_set.owner->data_ptr();
        data_set.type = DataSetType::UINT8;
        data_set.count = 4;
        data_set.element_size = 1;

        // Moving empties the source without destroying anything. The copy then clones once, clear
        // destroys once, and a second clear does nothing. Move-assigning the copy destroys
        // nothing, and leaving the scope destroys the last owner, making 2 in total.
        DataSetData moved(std::move(data_set));
        expect_empty(data_set);
        EXPECT_EQ(destroyed, 0);

        DataSetData copy(moved);
        EXPECT_EQ(cloned, 1);
        EXPECT_NE(copy.data, moved.data);

        moved.clear();
        EXPECT_EQ(destroyed, 1);
        moved.clear();
        EXPECT_EQ(destroyed, 1);

        data_set = std::move(copy);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(cloned, 1);
}

TEST(DataSetDataTest, SharedPayloadIsNeitherCopiedNorFreedEarly) {
    int destroyed = 0;
    int cloned = 0;
    {
        DataSetData first;
        first.owner.reset(new CountingOwner(destroyed, cloned));
        first.data = first.owner->data_ptr();
        first.type = DataSetType::UINT8;
        first.count = 4;
        first.element_size = 1;

        // share copies no bytes and calls no clone. Clearing first and second leaves the payload
        // alive for third, and only third's clear destroys it. The copy's clone is destroyed at
        // the end of the scope, making 2.
        DataSetData second = first.share();
        DataSetData third = second.share();
        EXPECT_EQ(cloned, 0);
        EXPECT_EQ(second.data, first.data);
        EXPECT_EQ(third.data, first.data);
        EXPECT_EQ(third.count, 4u);
        EXPECT_EQ(third.type, DataSetType::UINT8);

        // A copy of a shared data set owns its payload alone.
        DataSetData copy(third);
        EXPECT_EQ(cloned, 1);
        EXPECT_NE(copy.data, first.data);

        first.clear();
        second.clear();
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(static_cast<const std::uint8_t*>(third.data)[3], 4);
        third.clear();
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);

    // Outside memory is viewed, as a copy views it.
    std::uint8_t bytes[2] = {7, 8};
    DataSetData view;
    view.data = bytes;
    view.count = 2;
    EXPECT_EQ(view.share().data, bytes);
}

}  // namespace
