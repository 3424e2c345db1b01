#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/export.h"

namespace apps::server_query {

struct QUORVEL_EXPORT KitDefinitionImpl {
    // The name of barcode `index` of the kit. Throws std::out_of_range outside
    // [first_index, last_index], std::runtime_error for a malformed pattern.
    std::string get_outer_barcode(int index) const;

    std::string kit_name;
    int32_t first_index = 0;
    int32_t last_index = 0;
    bool is_both_ends = false;
    bool barcode_12a = false;
    std::string name_pattern;
};

// One barcode kit a server supports. Copies share one immutable definition.
class QUORVEL_EXPORT BarcodeKitDefinition {
public:
    BarcodeKitDefinition(std::string kit_name,
                         int first_index,
                         int last_index,
                         bool is_both_ends,
                         bool barcode_12a,
                         std::string name_pattern);

    std::string kit_name() const;
    int first_index() const;
    int last_index() const;
    bool is_both_ends() const;

    // The name of barcode `outer`; a kit without a valid index range answers
    // its pattern itself. `inner` is not used.
    std::string generate_barcode_name(int outer, int inner) const;

private:
    std::shared_ptr<const KitDefinitionImpl> m_impl;
};

}  // namespace apps::server_query
