#pragma once

#include <cstddef>
#include <cstdint>

namespace plim::bgzf {

// CRC-32 of gzip (reflected polynomial 0xEDB88320), without a lookup table.
std::uint32_t bgzf_crc32(std::uint8_t const* data, std::size_t size);

}  // namespace plim::bgzf
