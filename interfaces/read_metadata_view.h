#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/export.h"
#include "interfaces/read_metadata.h"

namespace interfaces {

// Typed read access to one metadata field by its full name and the name's
// FNV-1a hash (see metadata_field_hash.h). Must not outlive the record.
class QUORVEL_EXPORT ReadMetadataView {
public:
    explicit ReadMetadataView(const ReadMetadata& metadata) noexcept : m_metadata(&metadata) {}

    // The field, or null when the name is unknown for type T, the hash does not
    // belong to the name, or the field is not present on this record.
    template <typename T>
    const T* get_internal(uint32_t hash, std::string_view name) const;

private:
    const ReadMetadata* m_metadata;
};

extern template const bool* ReadMetadataView::get_internal<bool>(uint32_t, std::string_view) const;
extern template const int8_t* ReadMetadataView::get_internal<int8_t>(uint32_t, std::string_view) const;
extern template const uint8_t* ReadMetadataView::get_internal<uint8_t>(uint32_t, std::string_view) const;
extern template const int16_t* ReadMetadataView::get_internal<int16_t>(uint32_t, std::string_view) const;
extern template const uint16_t* ReadMetadataView::get_internal<uint16_t>(uint32_t, std::string_view) const;
extern template const int32_t* ReadMetadataView::get_internal<int32_t>(uint32_t, std::string_view) const;
extern template const uint32_t* ReadMetadataView::get_internal<uint32_t>(uint32_t, std::string_view) const;
extern template const int64_t* ReadMetadataView::get_internal<int64_t>(uint32_t, std::string_view) const;
extern template const uint64_t* ReadMetadataView::get_internal<uint64_t>(uint32_t, std::string_view) const;
extern template const float* ReadMetadataView::get_internal<float>(uint32_t, std::string_view) const;
extern template const double* ReadMetadataView::get_internal<double>(uint32_t, std::string_view) const;
extern template const std::string* ReadMetadataView::get_internal<std::string>(uint32_t,
                                                                               std::string_view) const;

}  // namespace interfaces
