#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/logging/logger_options.h"
#include "common/logging/severity_level.h"

namespace common {
namespace logging {

// The fixed option sets that set logging up, and the editors that widen or
// narrow what sinks accept.
class LoggerOptionsUtils {
public:
    // Applies the client defaults (warnings and errors to standard error,
    // records at message to standard output, no files) once per process.
    // Later calls, and calls after SetDefaultSelvoLogOptions, do nothing.
    static void SetDefaultLogOptions();
    static LoggerOptions GetDefaultInitData();
    static LoggerOptions GetDefaultSelvoLogOptions(bool disable_stdout,
                                                   bool enable_verbose,
                                                   std::string const& custom_channel_list);
    // Applies the server-style set on every call, and keeps later
    // SetDefaultLogOptions calls from replacing it.
    static void SetDefaultSelvoLogOptions(std::string const& log_folder,
                                          std::string const& main_prefix,
                                          std::string const& verbose_prefix,
                                          bool disable_stdout,
                                          bool enable_verbose,
                                          std::string const& custom_channel_list);
    // Switches the logging core off until the next set-up or edit.
    static void DisableAllLogs();

    // A sink value outside the four Loggers is skipped. A sink named twice is
    // edited twice, to the effect of once.
    static void AddSeverity(LoggerOptions& options,
                            attributes::SeverityLevel const& level,
                            std::vector<Loggers> const& sinks);
    // No list: all four sinks.
    static void RemoveSeverity(LoggerOptions& options,
                               attributes::SeverityLevel const& level,
                               boost::optional<std::vector<Loggers>> const& sinks);
    static void AddCustomTrace(LoggerOptions& options, std::string const& channel, std::vector<Loggers> const& sinks);
    static void RemoveCustomTrace(LoggerOptions& options,
                                  std::string const& channel,
                                  boost::optional<std::vector<Loggers>> const& sinks);
};

}  // namespace logging
}  // namespace common
