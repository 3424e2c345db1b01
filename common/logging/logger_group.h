#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/logging/log_filters.h"
#include "common/logging/logger_options.h"
#include "common/logging/severity_level.h"
#include "common/logging/singleton.h"

namespace common {
namespace logging {

// Turns LoggerOptions into at most four sinks in the logging core (main file,
// standard error, standard output, verbose file), together with the core's
// common attributes, its global filter and its enabled flag.
//
// Not thread-safe: its operations must not run concurrently with each other.
// Log statements on other threads may run at any time.
class LoggerGroup {
public:
    static constexpr std::uint64_t FILE_ROTATION_SIZE = 5 * 1024 * 1024;

    struct FileSinkWrapper {
        boost::shared_ptr<FileSink> sink;
    };
    struct StreamSinkWrapper {
        boost::shared_ptr<StreamSink> sink;
    };

    LoggerGroup() = default;
    // Leaves the sinks registered with the core: records written during
    // process exit still reach them.
    ~LoggerGroup() = default;
    LoggerGroup(LoggerGroup const&) = delete;
    LoggerGroup& operator=(LoggerGroup const&) = delete;

    // Replaces every sink by sinks built from the options. Creates a missing
    // log folder; throws boost::filesystem::filesystem_error when it cannot,
    // with the new sinks already in place.
    void SetLoggerOptions(LoggerOptions options);
    LoggerOptions GetLoggerOptions() const;
    bool isLoggingActive() const;
    // Takes every sink out of the core and drops all records from then on.
    void RemoveSinks();

    // Applies edited options to the existing group: new global filter, new
    // filters on existing sinks, sinks created for newly enabled entries.
    void updateSeverityFilters(LoggerOptions options);
    void updateFileSink(Loggers logger_type,
                        boost::filesystem::path const& folder,
                        std::string const& prefix,
                        SinkOptions&& sink_options);
    void updateStreamSink(Loggers logger_type, SinkOptions&& sink_options);

    void AddSeverity(attributes::SeverityLevel const& level, std::vector<Loggers> const& sinks);
    void RemoveSeverity(attributes::SeverityLevel const& level, boost::optional<std::vector<Loggers>> const& sinks);
    void AddCustomTrace(std::string const& channel, std::vector<Loggers> const& sinks);
    void RemoveCustomTrace(std::string const& channel, boost::optional<std::vector<Loggers>> const& sinks);

private:
    static void removeSink(std::unique_ptr<FileSinkWrapper>& holder);
    static void removeSink(std::unique_ptr<StreamSinkWrapper>& holder);
    static std::unique_ptr<FileSinkWrapper> createFileSink(boost::filesystem::path const& folder,
                                                           std::string const& prefix,
                                                           SinkOptions&& sink_options);
    static std::unique_ptr<StreamSinkWrapper> createStreamSink(SinkOptions&& sink_options, std::ostream* stream);

    std::unique_ptr<FileSinkWrapper> m_main_file_sink;
    std::unique_ptr<StreamSinkWrapper> m_stderr_sink;
    std::unique_ptr<StreamSinkWrapper> m_stdout_sink;
    std::unique_ptr<FileSinkWrapper> m_verbose_file_sink;
    LoggerOptions m_options;
};

}  // namespace logging

extern template class Singleton<logging::LoggerGroup>;

}  // namespace common
