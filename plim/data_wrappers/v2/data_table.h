#pragma once

// Row-major table of named fixed-width fields. Fields are added first, then
// rows are allocated; the row layout is shared with the Python module, which
// reads rows as fixed records.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "plim/data_wrappers/v2/data_set_type.h"
#include "plim/data_wrappers/v2/field.h"
#include "plim/data_wrappers/v2/vec_view.h"

namespace plim::data_wrappers::v2 {

class DataTable {
public:
    DataTable() = default;

    // size 0 takes the type's own size; FIXED_STRING needs an explicit width
    // and gets one more byte in the row for a terminating zero. Adding a name
    // twice makes the name refer to the newer field; the older keeps its bytes.
    // Throws std::runtime_error; nothing changes on failure.
    void add_field(const std::string& name, DataSetType type, std::uint64_t size = 0);

    // Pads the row size to a multiple of 8 and replaces the buffer by
    // row_count rows of zero bytes. Throws std::length_error when the buffer
    // size does not fit in 64 bits; nothing changes on failure.
    void allocate_rows(std::uint64_t row_count);

    // A view of the named field in every row. Throws std::out_of_range for an
    // unknown name and std::runtime_error when the field is not sizeof(T)
    // bytes wide (only the width is compared, so int32 and float reinterpret).
    template <typename T>
    VecView<T> view_field(const std::string& name) {
        return make_view<T>(*this, name);
    }
    template <typename T>
    VecView<const T> view_field(const std::string& name) const {
        return make_view<const T>(*this, name);
    }

    const std::vector<Field>& fields() const { return m_fields; }
    std::uint64_t row_size() const { return m_row_size; }
    std::uint64_t row_count() const { return m_row_count; }

    // The first byte of the row buffer; null before rows are allocated.
    std::uint8_t* data() { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    const std::uint8_t* data() const { return m_buffer.empty() ? nullptr : m_buffer.data(); }
    // row_count() * row_size() once rows are allocated
    std::size_t byte_size() const { return m_buffer.size(); }

private:
    template <typename T, typename Table>
    static VecView<T> make_view(Table& table, const std::string& name) {
        static_assert(std::is_trivially_copyable_v<T>, "fields hold plain values");
        const Field& field = table.m_fields.at(table.m_name_index.at(name));
        if (field.size != sizeof(T)) {
            throw std::runtime_error("VecView type not compatible with field type.");
        }
        // No rows yet: a null start and count 0, never an offset from null.
        T* start = nullptr;
        if (!table.m_buffer.empty()) {
            start = reinterpret_cast<T*>(table.m_buffer.data() + field.offset);
        }
        return VecView<T>(start, table.m_row_count, table.m_row_size / sizeof(T));
    }

    std::vector<std::uint8_t> m_buffer;
    std::vector<Field> m_fields;
    std::map<std::string, std::size_t> m_name_index;
    std::uint64_t m_row_size = 0;
    std::uint64_t m_row_count = 0;
};

}  // namespace plim::data_wrappers::v2
