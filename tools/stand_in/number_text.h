#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

namespace stand_in {

// Digits only: control commands and scenario files take no signs, blanks or
// other bases, so a typo is refused rather than read as something else.
inline bool parse_unsigned(const std::string& text, std::uint64_t& out) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    try {
        out = std::stoull(text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace stand_in
