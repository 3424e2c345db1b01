#include "plim/bgzf/bgzf_crc32.h"

namespace plim::bgzf {

std::uint32_t bgzf_crc32(std::uint8_t const* data, std::size_t size) {
    constexpr std::uint32_t POLYNOMIAL = 0xEDB88320U;
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Branch-free: the mask is all ones exactly when the low bit is set.
            crc = (crc >> 1) ^ (POLYNOMIAL & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

}  // namespace plim::bgzf
