#pragma once

// The six process-wide channel loggers and the log statement.
//
//   QUORVEL_LOG_ERROR << "could not connect to " << address;
//
// Each statement names its logger and level explicitly; the record carries
// the logger's channel, the level and, under "Function", the signature of the
// function the statement is written in. When the logging core is disabled or
// no sink accepts the level, neither the message nor the signature text is
// built.

#include <string>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "common/logging/attribute_keywords.h"
#include "common/logging/boost_logger_wrapper.h"
#include "common/logging/function_attribute_name.h"
#include "common/logging/severity_level.h"

namespace common {
namespace logging {

// Each defines a struct NAME with static get() and construct_logger(); the
// logger is created on the first get(), on whatever thread, and lives until
// the process ends.
BOOST_LOG_GLOBAL_LOGGER(verbose, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(info, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(custom, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(error, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(warning, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(message, BoostLoggerWrapper)

namespace detail {

// Filtering happens inside open_record, so the signature string is only
// built for a record that some sink wants.
inline boost::log::record OpenRecord(BoostLoggerWrapper& logger,
                                     attributes::SeverityLevel level,
                                     char const* function) {
    boost::log::record record = logger.open_record(boost::log::keywords::severity = level);
    if (record) {
        record.attribute_values().insert(attributes::names::function(),
                                         boost::log::attributes::make_attribute_value(std::string(function)));
    }
    return record;
}

}  // namespace detail
}  // namespace logging
}  // namespace common

// The record is pushed when the pump goes out of scope at the end of the
// statement; pushing empties the record and ends the loop.
#define QUORVEL_LOG(logger, level)                                                                                 \
    for (::boost::log::record quorvel_log_record_ =                                                                \
             ::common::logging::detail::OpenRecord(logger::get(), (level), __PRETTY_FUNCTION__);                   \
         !!quorvel_log_record_;)                                                                                   \
    ::boost::log::aux::make_record_pump(logger::get(), quorvel_log_record_).stream()

#define QUORVEL_LOG_ERROR QUORVEL_LOG(::common::logging::error, ::common::logging::attributes::SeverityLevel::error)
#define QUORVEL_LOG_WARNING \
    QUORVEL_LOG(::common::logging::warning, ::common::logging::attributes::SeverityLevel::warning)
#define QUORVEL_LOG_INFO QUORVEL_LOG(::common::logging::info, ::common::logging::attributes::SeverityLevel::info)
#define QUORVEL_LOG_VERBOSE \
    QUORVEL_LOG(::common::logging::verbose, ::common::logging::attributes::SeverityLevel::verbose)
