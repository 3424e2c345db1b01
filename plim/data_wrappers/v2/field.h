#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <string>

#include "plim/data_wrappers/v2/data_set_type.h"

namespace plim::data_wrappers::v2 {

// One named column of a DataTable row.
struct Field {
    std::string name;
    DataSetType type = DataSetType::NONE;
    std::uint64_t size = 0;    // bytes; a FIXED_STRING field also has a terminating zero after these
    std::uint64_t offset = 0;  // bytes from the start of a row
};

// Field lists are copied into data sets that the Python module reads.
static_assert(std::is_standard_layout_v<Field>);
static_assert(offsetof(Field, type) == sizeof(std::string));
static_assert(offsetof(Field, size) == sizeof(std::string) + 8);
static_assert(offsetof(Field, offset) == sizeof(std::string) + 16);

}  // namespace plim::data_wrappers::v2
