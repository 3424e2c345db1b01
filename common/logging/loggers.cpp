/*
 * Supplies the construction of the six process-wide loggers declared in the header. Each
 * initializer runs on the first get() of its logger and returns a wrapper bound to the channel of
 * the same name and, except for custom, a default severity of the same name.
 */
#include "common/logging/loggers.h"

#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>

namespace common {
namespace logging {

namespace {

using attributes::SeverityLevel;
namespace keywords = boost::log::keywords;

}  // namespace

// The default severity only applies to a record opened without one; the log statements always pass
// their level.
BOOST_LOG_GLOBAL_LOGGER_INIT(verbose, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "verbose", keywords::severity = SeverityLevel::verbose);
}

BOOST_LOG_GLOBAL_LOGGER_INIT(info, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "info", keywords::severity = SeverityLevel::info);
}

// No severity given: records opened without one are at trace, the level that
// the filters judge by channel.
BOOST_LOG_GLOBAL_LOGGER_INIT(custom, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "custom");
}

BOOST_LOG_GLOBAL_LOGGER_INIT(error, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "error", keywords::severity = SeverityLevel::error);
}

BOOST_LOG_GLOBAL_LOGGER_INIT(warning, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "warning", keywords::severity = SeverityLevel::warning);
}

BOOST_LOG_GLOBAL_LOGGER_INIT(message, BoostLoggerWrapper) {
    return BoostLoggerWrapper(keywords::channel = "message", keywords::severity = SeverityLevel::message);
}

}  // namespace logging
}  // namespace common
