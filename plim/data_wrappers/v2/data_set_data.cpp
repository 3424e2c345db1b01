#include "plim/data_wrappers/v2/data_set_data.h"

#include <memory>
#include <stdexcept>

namespace plim::data_wrappers::v2 {

namespace {

// One payload held by several data sets.
class SharedOwner final : public DataSetData::OwnerBase {
public:
    SharedOwner() = default;
    // A copy owns its payload alone, as every other copy does.
    OwnerBase* clone() const override { return m_payload->clone(); }
    void* data_ptr() override { return m_payload->data_ptr(); }

    std::shared_ptr<DataSetData::OwnerBase> m_payload;
};

}  // namespace

DataSetData::DataSetData(const DataSetData& other)
    : type(other.type),
      element_size(other.element_size),
      count(other.count),
      rows(other.rows),
      columns(other.columns),
      fields(other.fields),
      metadata(other.metadata) {
    if (!other.owner) {
        // Memory owned elsewhere: both data sets view it.
        data = other.data;
        object = other.object;
        return;
    }
    owner.reset(other.owner->clone());
    data = owner->data_ptr();
    // Only owned text has an object, and it is the owner's string.
    if (other.object != nullptr && other.type == DataSetType::STRING) {
        object = &static_cast<OwnerType<std::string>&>(*owner).value();
    }
}

DataSetData& DataSetData::operator=(const DataSetData& other) {
    if (&other != this) {
        DataSetData copy(other);
        clear();
        swap_contents(copy);
    }
    return *this;
}

DataSetData::DataSetData(DataSetData&& other) { swap_contents(other); }

DataSetData& DataSetData::operator=(DataSetData&& other) {
    if (&other != this) {
        clear();
        swap_contents(other);
    }
    return *this;
}

DataSetData::~DataSetData() { clear(); }

void DataSetData::own(std::string&& text) {
    // Allocated before anything is touched, so a failure leaves both sides as they were.
    auto* new_owner = new OwnerType<std::string>(std::move(text));
    std::unique_ptr<OwnerBase> holder(new_owner);
    text.clear();
    clear();
    std::string& held = new_owner->value();
    type = DataSetType::STRING;
    data = held.data();
    object = &held;
    element_size = held.size() + 1;
    count = 1;
    rows = 0;
    columns = 0;
    owner = std::move(holder);
}

void DataSetData::own(DataTable&& table) {
    auto* new_owner = new OwnerType<DataTable>(std::move(table));
    std::unique_ptr<OwnerBase> holder(new_owner);
    const DataTable& held = new_owner->value();
    std::vector<Field> new_fields = held.fields();
    clear();
    type = DataSetType::TABLE;
    data = new_owner->data_ptr();
    element_size = held.row_size();
    count = held.row_count();
    fields = std::move(new_fields);
    owner = std::move(holder);
}

void DataSetData::clear() {
    type = DataSetType::NONE;
    data = nullptr;
    object = nullptr;
    element_size = 0;
    count = 0;
    rows = 0;
    columns = 0;
    fields.clear();
    // reset() nulls the pointer before the old owner is destroyed.
    owner.reset();
    metadata.clear();
}

void DataSetData::check_extents(std::uint64_t element_count, std::uint64_t new_rows, std::uint64_t new_columns) {
    // rows 0 means one-dimensional data (an empty sequence still names its columns).
    if (new_rows == 0) {
        return;
    }
    if (new_columns > element_count / new_rows || new_rows * new_columns != element_count) {
        throw std::invalid_argument("Data set extents do not match the element count.");
    }
}

void DataSetData::swap_contents(DataSetData& other) noexcept {
    std::swap(data, other.data);
    std::swap(object, other.object);
    std::swap(type, other.type);
    std::swap(element_size, other.element_size);
    std::swap(count, other.count);
    std::swap(rows, other.rows);
    std::swap(columns, other.columns);
    fields.swap(other.fields);
    owner.swap(other.owner);
    metadata.swap(other.metadata);
}

DataSetData DataSetData::share() {
    if (!owner) {
        return DataSetData(*this);
    }
    auto* shared = dynamic_cast<SharedOwner*>(owner.get());
    if (shared == nullptr) {
        // Each step that can fail leaves this data set as it was.
        auto wrapper = std::make_unique<SharedOwner>();
        std::shared_ptr<OwnerBase> payload(std::move(owner));
        wrapper->m_payload = std::move(payload);
        shared = wrapper.get();
        owner = std::move(wrapper);
    }
    DataSetData second;
    second.fields = fields;
    second.metadata = metadata;
    auto second_owner = std::make_unique<SharedOwner>();
    second_owner->m_payload = shared->m_payload;
    second.owner = std::move(second_owner);
    second.data = data;
    second.object = object;
    second.type = type;
    second.element_size = element_size;
    second.count = count;
    second.rows = rows;
    second.columns = columns;
    return second;
}

}  // namespace plim::data_wrappers::v2
