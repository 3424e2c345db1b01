#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plim::bam {

// Value of a B-type optional field: `count` elements of `subtype`, stored as
// little-endian raw bytes.
struct AuxNumericalArray {
    char subtype = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data;
};

// One optional field. `value` holds, by `type`: A char; c int8; C uint8;
// s int16; S uint16; i int32; I uint32; f float; Z and H std::string;
// B AuxNumericalArray.
struct AuxData {
    std::string tag;
    char type = 0;
    std::any value;
};

// Bytes of one element of a B array, or 0 for a subtype that has none.
constexpr std::size_t aux_array_element_size(char subtype) {
    switch (subtype) {
        case 'c':
        case 'C':
            return 1;
        case 's':
        case 'S':
            return 2;
        case 'i':
        case 'I':
        case 'f':
            return 4;
        default:
            return 0;
    }
}

}  // namespace plim::bam
