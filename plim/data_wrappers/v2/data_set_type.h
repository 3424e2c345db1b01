#pragma once

// Element kinds of data sets and table fields. The codes are shared with the
// Python module, which switches on them: never renumber.

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

namespace plim::data_wrappers::v2 {

enum class DataSetType : std::uint32_t {
    INT8 = 0,
    INT16 = 1,
    INT32 = 2,
    INT64 = 3,
    UINT8 = 4,
    UINT16 = 5,
    UINT32 = 6,
    UINT64 = 7,
    FLOAT = 8,
    DOUBLE = 9,
    FIXED_STRING = 10,  // table fields only, width given per field
    STRING = 11,        // data sets only: one owned text
    TABLE = 12,         // data sets only: a DataTable
    NONE = 13,          // an empty data set
};

static_assert(sizeof(DataSetType) == 4, "DataSetType is a 32-bit code");

// Element sizes of the codes 0 to 9, indexed by code.
inline constexpr std::array<std::uint64_t, 10> DATA_SET_TYPE_SIZES{1, 2, 4, 8, 1, 2, 4, 8, 4, 8};

namespace detail {
template <typename T>
struct data_set_type_of;
template <> struct data_set_type_of<std::int8_t> : std::integral_constant<DataSetType, DataSetType::INT8> {};
template <> struct data_set_type_of<std::int16_t> : std::integral_constant<DataSetType, DataSetType::INT16> {};
template <> struct data_set_type_of<std::int32_t> : std::integral_constant<DataSetType, DataSetType::INT32> {};
template <> struct data_set_type_of<std::int64_t> : std::integral_constant<DataSetType, DataSetType::INT64> {};
template <> struct data_set_type_of<std::uint8_t> : std::integral_constant<DataSetType, DataSetType::UINT8> {};
template <> struct data_set_type_of<std::uint16_t> : std::integral_constant<DataSetType, DataSetType::UINT16> {};
template <> struct data_set_type_of<std::uint32_t> : std::integral_constant<DataSetType, DataSetType::UINT32> {};
template <> struct data_set_type_of<std::uint64_t> : std::integral_constant<DataSetType, DataSetType::UINT64> {};
template <> struct data_set_type_of<float> : std::integral_constant<DataSetType, DataSetType::FLOAT> {};
template <> struct data_set_type_of<double> : std::integral_constant<DataSetType, DataSetType::DOUBLE> {};
}  // namespace detail

// The code of an element type T (one of the ten numeric kinds).
template <typename T>
inline constexpr DataSetType data_set_type_v = detail::data_set_type_of<T>::value;

}  // namespace plim::data_wrappers::v2
