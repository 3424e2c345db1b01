#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ipc_tools::client_options {

// One tag type per client option: its key in the connection string and the
// type the server side reads it as. The list below is the only list of
// options; builder and parser both walk it, in this order.
#define QUORVEL_CLIENT_OPTION(tag, text, type)   \
    struct tag {                                 \
        static constexpr const char* key = text; \
        using value_type = type;                 \
    };

QUORVEL_CLIENT_OPTION(barcode_kits, "barcode_kits", std::string)
QUORVEL_CLIENT_OPTION(require_barcodes_both_ends, "require_barcodes_both_ends", bool)
QUORVEL_CLIENT_OPTION(enable_trim_barcodes, "enable_trim_barcodes", bool)
QUORVEL_CLIENT_OPTION(trim_adapters, "trim_adapters", bool)
QUORVEL_CLIENT_OPTION(trim_primers, "trim_primers", bool)
QUORVEL_CLIENT_OPTION(alignment_index_file, "align_ref", std::string)
QUORVEL_CLIENT_OPTION(alignment_bed_file, "bed_file", std::string)
QUORVEL_CLIENT_OPTION(minimap2_opt_string, "minimap_opt_string", std::string)
QUORVEL_CLIENT_OPTION(move_enabled, "move_enabled", bool)
QUORVEL_CLIENT_OPTION(barcode_list, "barcode_list", std::string)
QUORVEL_CLIENT_OPTION(pair_by_channel, "pair_by_channel", bool)
QUORVEL_CLIENT_OPTION(chunk_size, "chunk_size", std::uint64_t)
QUORVEL_CLIENT_OPTION(estimate_poly_a, "estimate_poly_a", bool)
QUORVEL_CLIENT_OPTION(poly_a_config, "poly_a_config", std::string)

#undef QUORVEL_CLIENT_OPTION

// Calls visitor(tag{}) once for each option, in table order.
template <typename Visitor>
void for_each_client_option(Visitor&& visitor) {
    visitor(barcode_kits{});
    visitor(require_barcodes_both_ends{});
    visitor(enable_trim_barcodes{});
    visitor(trim_adapters{});
    visitor(trim_primers{});
    visitor(alignment_index_file{});
    visitor(alignment_bed_file{});
    visitor(minimap2_opt_string{});
    visitor(move_enabled{});
    visitor(barcode_list{});
    visitor(pair_by_channel{});
    visitor(chunk_size{});
    visitor(estimate_poly_a{});
    visitor(poly_a_config{});
}

}  // namespace ipc_tools::client_options
