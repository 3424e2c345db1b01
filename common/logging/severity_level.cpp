/*
 * Converts between severity levels and their texts through one table indexed by the enum's numeric
 * value, so the table's order must follow the enum's numbers.
 */
#include "common/logging/severity_level.h"

#include <stdexcept>

namespace common {
namespace logging {
namespace attributes {

namespace {

constexpr char const* LEVEL_TEXTS[] = {"trace", "verbose", "message", "info", "warning", "error"};
constexpr std::size_t LEVEL_COUNT = sizeof(LEVEL_TEXTS) / sizeof(LEVEL_TEXTS[0]);

}  // namespace

char const* to_string(SeverityLevel level) noexcept {
    auto const index = static_cast<std::size_t>(level);
    // E.g. level 4 gives "warning"; a value cast from 6 or more reads "unknown".
    return index < LEVEL_COUNT ? LEVEL_TEXTS[index] : "unknown";
}

SeverityLevel get_severity_by_name(std::string const& name) {
    for (std::size_t index = 0; index < LEVEL_COUNT; ++index) {
        if (name == LEVEL_TEXTS[index]) {
            // The index of the matching text is the level's number.
            return static_cast<SeverityLevel>(index);
        }
    }
    throw std::runtime_error("unable to find severity for string: " + name);
}

}  // namespace attributes
}  // namespace logging
}  // namespace common
