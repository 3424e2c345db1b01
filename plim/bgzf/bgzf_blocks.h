#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "plim/data_wrappers/v2/vec_view.h"

// BGZF blocks: gzip members of at most 64 KiB that carry their own size, so
// that a reader can address any byte by a virtual offset (block file offset
// << 16 | offset inside the uncompressed block). No end-of-file marker block
// is ever written; a caller whose format needs one appends it.
namespace plim::bgzf {

// Appends the blocks of `input` to `output`. Nothing is appended for empty input.
bool pack_BGZF_blocks(std::vector<std::uint8_t>& output, std::vector<std::uint8_t> const& input, std::string& error);

// Writes the blocks of `input` to `stream`, whose end lies at `file_offset`
// (advanced past every block written). The virtual offsets of the first
// block and of the end are set even on failure; a failed stream is a failure.
bool write_BGZF_blocks(std::ostream& stream,
                       std::vector<std::uint8_t> const& input,
                       std::uint64_t& start_virtual_offset,
                       std::uint64_t& end_virtual_offset,
                       std::uint64_t& file_offset,
                       std::string& error);

// Writes bytes that already are BGZF blocks, as write_BGZF_blocks would.
bool write_packed_BGZF_blocks(std::ostream& stream,
                              plim::data_wrappers::v2::VecView<const std::uint8_t> const& blocks,
                              std::uint64_t& start_virtual_offset,
                              std::uint64_t& end_virtual_offset,
                              std::uint64_t& file_offset,
                              std::string& error);

// Reads one block and appends its data to `output`. Returns the bytes the
// block occupied in the stream; 0 with `error` untouched at a clean end of
// the input, 0 with `error` set on a failure.
std::size_t read_BGZF_block(std::istream& stream, std::vector<std::uint8_t>& output, std::string& error);

}  // namespace plim::bgzf
