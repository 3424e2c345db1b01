#pragma once

#include <string>

#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/channel_feature.hpp>
#include <boost/log/sources/features.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>

#include "common/logging/severity_level.h"

namespace common {
namespace logging {

// The one logger class of the system: a severity per record and a channel
// fixed at construction. The channel lets a sink tell which of the global
// loggers wrote a record.
class BoostLoggerWrapper
    : public boost::log::sources::basic_composite_logger<
          char,
          BoostLoggerWrapper,
          boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>,
          boost::log::sources::features<boost::log::sources::severity<attributes::SeverityLevel>,
                                        boost::log::sources::channel<std::string>>> {
    BOOST_LOG_FORWARD_LOGGER_MEMBERS(BoostLoggerWrapper)
};

}  // namespace logging
}  // namespace common
