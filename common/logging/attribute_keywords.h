#pragma once

#include <string>

#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/expressions/keyword.hpp>

#include "common/logging/severity_level.h"

namespace common {
namespace logging {
namespace attributes {

// Typed access to the attributes every record of this system carries. Each
// keyword also defines its tag type, tag::NAME.
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", SeverityLevel)
BOOST_LOG_ATTRIBUTE_KEYWORD(log_channel, "Channel", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(thread_id, "ThreadID", boost::log::attributes::current_thread_id::value_type)
BOOST_LOG_ATTRIBUTE_KEYWORD(function, "Function", std::string)

}  // namespace attributes
}  // namespace logging
}  // namespace common
