#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Number <-> text conversions shared by the SAM and BAM record code. They are
// not part of the library's public surface.
namespace plim::bam::util {

// "%f" rendering with the trailing zeros removed: 2.0 gives "2.", 1.5 gives "1.5".
std::string float_to_stripped_string(float value);

// Reads a number from the start of `text`; whatever follows the longest valid
// prefix is ignored. Throws std::runtime_error("Failed to parse: " + text).
template <typename T>
T from_chars(std::string_view text);

template <>
float from_chars<float>(std::string_view text);

template <>
int from_chars<int>(std::string_view text);

// Value of a SAM integer field. Integer fields carry any of the BAM integer
// types, so the range is that of int32 joined with uint32: the library itself
// writes uint32 values above INT32_MAX as "i" fields and must read them back.
// Same prefix and error rules as from_chars.
std::int64_t sam_integer_from_chars(std::string_view text);

}  // namespace plim::bam::util
