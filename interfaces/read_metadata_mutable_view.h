#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/export.h"
#include "interfaces/read_metadata.h"

namespace interfaces {

// Typed write access to one metadata field by its full name and the name's
// FNV-1a hash (see metadata_field_hash.h). Must not outlive the record.
class QUORVEL_EXPORT ReadMetadataMutableView {
public:
    explicit ReadMetadataMutableView(ReadMetadata& metadata) noexcept : m_metadata(&metadata) {}

    // Writes the field, first making its group or optional value present.
    // False, with the record unchanged, for an unknown name or another type.
    template <typename T>
    bool set_internal(uint32_t hash, std::string_view name, T value);

private:
    ReadMetadata* m_metadata;
};

extern template bool ReadMetadataMutableView::set_internal<bool>(uint32_t, std::string_view, bool);
extern template bool ReadMetadataMutableView::set_internal<int8_t>(uint32_t, std::string_view, int8_t);
extern template bool ReadMetadataMutableView::set_internal<uint8_t>(uint32_t, std::string_view, uint8_t);
extern template bool ReadMetadataMutableView::set_internal<int16_t>(uint32_t, std::string_view, int16_t);
extern template bool ReadMetadataMutableView::set_internal<uint16_t>(uint32_t, std::string_view, uint16_t);
extern template bool ReadMetadataMutableView::set_internal<int32_t>(uint32_t, std::string_view, int32_t);
extern template bool ReadMetadataMutableView::set_internal<uint32_t>(uint32_t, std::string_view, uint32_t);
extern template bool ReadMetadataMutableView::set_internal<int64_t>(uint32_t, std::string_view, int64_t);
extern template bool ReadMetadataMutableView::set_internal<uint64_t>(uint32_t, std::string_view, uint64_t);
extern template bool ReadMetadataMutableView::set_internal<float>(uint32_t, std::string_view, float);
extern template bool ReadMetadataMutableView::set_internal<double>(uint32_t, std::string_view, double);
extern template bool ReadMetadataMutableView::set_internal<std::string>(uint32_t, std::string_view,
                                                                        std::string);

}  // namespace interfaces
