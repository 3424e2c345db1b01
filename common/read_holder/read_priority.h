#pragma once

#include <cstdint>

namespace common {

// The public read priority of the facade uses the same numbers.
enum class ReadPriority : std::int32_t {
    high = 0,
    medium = 1,
    low = 2,
};

}  // namespace common
