#pragma once

#include <string_view>

namespace kravel {

// The barcode name of a read that matched no barcode.
inline constexpr std::string_view UNCLASSIFIED = "unclassified";

}  // namespace kravel
