#include "plim/data_wrappers/v2/data_table.h"

#include <limits>

namespace plim::data_wrappers::v2 {

namespace {

constexpr std::uint64_t MAX_SIZE = std::numeric_limits<std::uint64_t>::max();

// Row sizes come from caller-given widths; false when the result would wrap.
bool round_up(std::uint64_t value, std::uint64_t multiple, std::uint64_t& result) {
    const std::uint64_t remainder = value % multiple;
    if (remainder == 0) {
        result = value;
        return true;
    }
    const std::uint64_t step = multiple - remainder;
    if (value > MAX_SIZE - step) {
        return false;
    }
    result = value + step;
    return true;
}

}  // namespace

void DataTable::add_field(const std::string& name, DataSetType type, std::uint64_t size) {
    const auto code = static_cast<std::uint32_t>(type);
    if (code > static_cast<std::uint32_t>(DataSetType::FIXED_STRING)) {
        throw std::runtime_error("Invalid data type for data table field.");
    }
    const bool is_text = type == DataSetType::FIXED_STRING;
    if (is_text) {
        if (size == 0) {
            throw std::runtime_error("Must specify a size for string fields.");
        }
    } else if (size == 0) {
        size = DATA_SET_TYPE_SIZES[code];
    } else if (size != DATA_SET_TYPE_SIZES[code]) {
        throw std::runtime_error("Specified type size does not match actual type size.");
    }

    // Text is aligned to 4 and carries one byte more than its declared width,
    // so a name of the full width still ends in a zero byte.
    std::uint64_t offset = 0;
    const std::uint64_t width = is_text ? size + 1 : size;
    if (width == 0 || !round_up(m_row_size, is_text ? 4 : size, offset) || offset > MAX_SIZE - width) {
        throw std::runtime_error("Field does not fit in a table row.");
    }

    m_fields.push_back(Field{name, type, size, offset});
    try {
        m_name_index.insert_or_assign(name, m_fields.size() - 1);
    } catch (...) {
        m_fields.pop_back();
        throw;
    }
    m_row_size = offset + width;
}

void DataTable::allocate_rows(std::uint64_t row_count) {
    std::uint64_t row_size = 0;
    if (!round_up(m_row_size, 8, row_size) || (row_count != 0 && row_size > MAX_SIZE / row_count)) {
        throw std::length_error("Table rows do not fit in memory.");
    }
    // assign() either succeeds or leaves the old buffer in place.
    m_buffer.assign(row_count * row_size, 0);
    m_row_count = row_count;
    m_row_size = row_size;
}

}  // namespace plim::data_wrappers::v2
