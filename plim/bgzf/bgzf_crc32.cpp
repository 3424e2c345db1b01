#include "plim/bgzf/bgzf_crc32.h"

#include <array>

namespace plim::bgzf {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320U;

// One shift of the register: right by one, with the polynomial folded in when
// the bit shifted out was set.
constexpr std::uint32_t shift_bit(std::uint32_t crc) { return (crc >> 1) ^ (POLYNOMIAL & (0U - (crc & 1U))); }

// The eight shifts of a byte are linear in the register: bits above the low
// byte only move down by 8, and each bit of the low byte adds its own fixed
// pattern. Adding the eight patterns independently gives the same register as
// eight serial shifts without the serial dependency, and without a table
// indexed by the data.
constexpr std::array<std::uint32_t, 8> make_bit_patterns() {
    std::array<std::uint32_t, 8> patterns{};
    for (int bit = 0; bit < 8; ++bit) {
        std::uint32_t crc = 1U << bit;
        for (int step = 0; step < 8; ++step) {
            crc = shift_bit(crc);
        }
        patterns[static_cast<std::size_t>(bit)] = crc;
    }
    return patterns;
}

constexpr std::array<std::uint32_t, 8> BIT_PATTERNS = make_bit_patterns();

constexpr std::uint32_t shift_byte(std::uint32_t crc) {
    std::uint32_t result = crc >> 8;
    for (int bit = 0; bit < 8; ++bit) {
        result ^= BIT_PATTERNS[static_cast<std::size_t>(bit)] & (0U - ((crc >> bit) & 1U));
    }
    return result;
}

constexpr std::uint32_t serial_shift_byte(std::uint32_t crc) {
    for (int step = 0; step < 8; ++step) {
        crc = shift_bit(crc);
    }
    return crc;
}

static_assert(shift_byte(0xFFFFFFFFU) == serial_shift_byte(0xFFFFFFFFU));
static_assert(shift_byte(0x12345678U) == serial_shift_byte(0x12345678U));
static_assert(shift_byte(0x000000A5U) == serial_shift_byte(0x000000A5U));

}  // namespace

std::uint32_t bgzf_crc32(std::uint8_t const* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i) {
        crc = shift_byte(crc ^ data[i]);
    }
    return ~crc;
}

}  // namespace plim::bgzf
