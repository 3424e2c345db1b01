#pragma once

#include <cstdint>
#include <string>

namespace common {
namespace logging {
namespace attributes {

// Filters test membership in lists of levels, never order, so the numbers
// only identify a level; they are what a record carries on the wire of the
// logging core.
enum class SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

// Never fails: a value outside the scale reads "unknown".
char const* to_string(SeverityLevel level) noexcept;

// Exact, case-sensitive match of the whole text; throws std::runtime_error
// for any other text.
SeverityLevel get_severity_by_name(std::string const& name);

}  // namespace attributes
}  // namespace logging
}  // namespace common
