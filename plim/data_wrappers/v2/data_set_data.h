#pragma once

// One typed, shaped block of a read's memory together with its owner.
//
// The Python module reads these fields directly, creates data sets with its
// own OwnerType instances and destroys data sets made here, so the field
// order, the widths and the owner's virtual slots are fixed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "plim/data_wrappers/v2/data_set_type.h"
#include "plim/data_wrappers/v2/data_table.h"
#include "plim/data_wrappers/v2/field.h"
#include "plim/data_wrappers/v3/metadata.h"

namespace plim::data_wrappers::v2 {

namespace detail {
template <typename U>
void* owned_data_ptr(std::vector<U>& value) {
    return value.empty() ? nullptr : static_cast<void*>(value.data());
}
inline void* owned_data_ptr(std::string& value) { return value.data(); }
inline void* owned_data_ptr(DataTable& value) { return value.data(); }
}  // namespace detail

struct DataSetData {
    // Owns the memory a data set points at. Slot order (destructor, deleting
    // destructor, clone, data_ptr) is shared with the Python module.
    class OwnerBase {
    public:
        virtual ~OwnerBase() = default;
        // A deep copy; the caller owns it.
        virtual OwnerBase* clone() const = 0;
        virtual void* data_ptr() = 0;

    protected:
        OwnerBase() = default;
        OwnerBase(const OwnerBase&) = default;
        OwnerBase& operator=(const OwnerBase&) = delete;
    };

    // Holds one T by value: a std::vector of elements, a std::string or a DataTable.
    template <typename T>
    class OwnerType final : public OwnerBase {
    public:
        explicit OwnerType(T&& value) : m_value(std::move(value)) {}
        OwnerBase* clone() const override { return new OwnerType(*this); }
        void* data_ptr() override { return detail::owned_data_ptr(m_value); }
        T& value() { return m_value; }
        const T& value() const { return m_value; }

    private:
        OwnerType(const OwnerType&) = default;
        T m_value;
    };

    DataSetData() = default;
    // Owned payloads are duplicated through the owner's clone(); a data set
    // without owner is copied as the same pointers (both view outside memory).
    DataSetData(const DataSetData& other);
    DataSetData& operator=(const DataSetData& other);
    // Leaves other empty (type NONE, no owner, empty metadata).
    DataSetData(DataSetData&& other);
    DataSetData& operator=(DataSetData&& other);
    ~DataSetData();

    // Owned text: type STRING, element size length + 1, count 1. text is left empty.
    void own(std::string&& text);
    // Owned array of a numeric element type. A non-zero rows gives a
    // two-dimensional row-major shape: rows * columns must then equal the
    // element count, else std::invalid_argument and nothing changes.
    template <typename T>
    void own(std::vector<T>&& values, std::uint64_t rows = 0, std::uint64_t columns = 0);
    // Owned table: type TABLE, element size the row size, count the row count.
    void own(DataTable&& table);

    // Empty again: type NONE, no data, fields and metadata emptied, owner released.
    void clear();

    // A second data set over this one's payload, without copying it: both
    // then hold the payload together, and the last of them to go frees it. A
    // copy made later of either is a deep copy again. A data set without
    // owner gives the same pointers, as the copy does.
    DataSetData share();

    void* data = nullptr;
    void* object = nullptr;  // the owned std::string, for STRING only
    DataSetType type = DataSetType::NONE;
    std::uint64_t element_size = 0;
    std::uint64_t count = 0;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::vector<Field> fields;
    std::unique_ptr<OwnerBase> owner;
    v3::Metadata metadata;

private:
    // Shape checks happen in own() before anything is touched.
    static void check_extents(std::uint64_t count, std::uint64_t rows, std::uint64_t columns);
    void swap_contents(DataSetData& other) noexcept;
};

// The Python module reads these offsets directly (64-bit Linux). Standard
// layout cannot be asked of the whole: clang does not grant it to libstdc++'s
// std::unique_ptr (its tuple base), though GCC does. What the module relies on
// is pinned instead: no virtual table in front, and each field at its offset.
static_assert(!std::is_polymorphic_v<DataSetData>, "DataSetData fields are read by offset");
static_assert(std::is_standard_layout_v<std::vector<Field>> && std::is_standard_layout_v<v3::Metadata>);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DataSetData, data) == 0);
static_assert(offsetof(DataSetData, object) == 8);
static_assert(offsetof(DataSetData, type) == 16);
static_assert(offsetof(DataSetData, element_size) == 24);
static_assert(offsetof(DataSetData, count) == 32);
static_assert(offsetof(DataSetData, rows) == 40);
static_assert(offsetof(DataSetData, columns) == 48);
static_assert(offsetof(DataSetData, fields) == 56);
static_assert(offsetof(DataSetData, owner) == 80);
static_assert(offsetof(DataSetData, metadata) == 88);
#pragma GCC diagnostic pop
static_assert(sizeof(DataSetData) == 96);
static_assert(sizeof(std::unique_ptr<DataSetData::OwnerBase>) == sizeof(void*));

template <typename T>
void DataSetData::own(std::vector<T>&& values, std::uint64_t new_rows, std::uint64_t new_columns) {
    constexpr DataSetType element_type = data_set_type_v<T>;
    check_extents(values.size(), new_rows, new_columns);
    // Allocated before anything is touched, so a failure leaves both sides as they were.
    std::unique_ptr<OwnerBase> new_owner(new OwnerType<std::vector<T>>(std::move(values)));
    auto& held = static_cast<OwnerType<std::vector<T>>&>(*new_owner).value();
    clear();
    type = element_type;
    data = new_owner->data_ptr();
    element_size = sizeof(T);
    count = held.size();
    rows = new_rows;
    columns = new_columns;
    owner = std::move(new_owner);
}

}  // namespace plim::data_wrappers::v2
