#pragma once

#include <boost/log/expressions/formatter.hpp>

#include "common/logging/logger_options.h"

namespace common {
namespace logging {

// Returns the line layout that the five flags select: the enabled decorations
// in a fixed order (time stamp, channel, severity, function, thread id), then
// the message. Each call builds an independent formatter; no line end is
// written.
boost::log::formatter CreateLogFormatters(FormatterSettings const& settings);

}  // namespace logging
}  // namespace common
