/*
 * Holds one barcode kit's definition behind a shared pointer to a const impl, so every copy of
 * BarcodeKitDefinition reads the same fields through its accessors. generate_barcode_name gives
 * the barcode names. When the kit's index range is invalid it returns the raw name pattern.
 * Otherwise it asks the impl for the outer barcode, which checks the index and then formats it
 * through barcode_naming.
 */
#include "apps/barcode_kit_definition.h"

#include <stdexcept>

#include "plim/util/barcode_naming.h"

namespace apps::server_query {

std::string KitDefinitionImpl::get_outer_barcode(int index) const {
    // Both ends are inclusive. With first_index 1 and last_index 12, the indexes 0 and 13 throw
    // while 1 and 12 pass to the naming call.
    if (index < first_index || index > last_index) {
        throw std::out_of_range("get_outer_barcode index " + std::to_string(index) + " out of range [" +
                                std::to_string(first_index) + " .. " + std::to_string(last_index) + "]");
    }
    return plim::util::barcode_naming::generate_normalised_id(name_pattern, index, barcode_12a);
}

BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name,
                                           int first_index,
                                           int last_index,
                                           bool is_both_ends,
                                           bool barcode_12a,
                                           std::string name_pattern)
    : m_impl(std::make_shared<const KitDefinitionImpl>(KitDefinitionImpl{
          std::move(kit_name), first_index, last_index, is_both_ends, barcode_12a, std::move(name_pattern)})) {}

std::string BarcodeKitDefinition::kit_name() const { return m_impl->kit_name; }

int BarcodeKitDefinition::first_index() const { return m_impl->first_index; }

int BarcodeKitDefinition::last_index() const { return m_impl->last_index; }

bool BarcodeKitDefinition::is_both_ends() const { return m_impl->is_both_ends; }

std::string BarcodeKitDefinition::generate_barcode_name(int outer, int /*inner*/) const {
    // A negative first index or a reversed range marks a kit without numbered barcodes. It answers
    // the same pattern for any outer, so get_outer_barcode never throws for it.
    if (m_impl->first_index < 0 || m_impl->first_index > m_impl->last_index) {
        return m_impl->name_pattern;
    }
    return m_impl->get_outer_barcode(outer);
}

}  // namespace apps::server_query
