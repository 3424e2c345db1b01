#pragma once

#include <cstdint>
#include <string>

#include "plim/data_wrappers/v2/vec_view.h"

// Small fragments of SAM text that the library writes without a full SAM writer.
// Both functions replace the output only on success and the error only on failure.
namespace plim::bam::util {

// Writes the move-table field "mv:B:c,<stride>,<moves...>". Every written value
// fits the signed 8-bit subtype: a move byte of 127 or more is spread over
// several elements ("127" as often as needed, then the remainder).
bool generate_move_table_string(std::string& output,
                                plim::data_wrappers::v2::VecView<const std::uint8_t> const& moves,
                                std::int8_t stride,
                                std::string& error);

// Writes the eleven mandatory fields of a read without an alignment, tab
// separated, without a line end; the caller appends optional fields.
bool make_unmapped_sam_line(std::string& output,
                            std::string const& read_name,
                            std::string const& sequence,
                            std::string const& qualities,
                            std::string& error);

}  // namespace plim::bam::util
