#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/logging/severity_level.h"

namespace common {
namespace logging {

// Names the four sinks and indexes LoggerOptions::sinks.
enum class Loggers : std::int32_t {
    main_file = 0,
    standard_error = 1,
    standard_output = 2,
    verbose_file = 3,
};

constexpr std::size_t LOGGERS_COUNT = 4;

using SeverityList = std::vector<attributes::SeverityLevel>;
using ChannelSet = std::unordered_set<std::string>;

// The declared order gives the layout index of the line formatters
// (time stamp the highest weight, thread id the lowest).
struct FormatterSettings {
    bool show_timestamp = true;
    bool show_channel = false;
    bool show_severity = true;
    bool show_function = true;
    bool show_thread_id = false;
};

struct SinkOptions {
    SeverityList severities;
    // Channels whose records at level trace the sink accepts.
    ChannelSet custom_channels;
    FormatterSettings formatter_settings;
    bool enabled = false;
};

struct LoggerOptions {
    std::array<SinkOptions, LOGGERS_COUNT> sinks;
    // Empty: the working directory, and no folder is created.
    boost::filesystem::path log_folder;
    std::string main_prefix;
    std::string verbose_prefix;

    SinkOptions& operator[](Loggers sink) { return sinks[static_cast<std::size_t>(sink)]; }
    SinkOptions const& operator[](Loggers sink) const { return sinks[static_cast<std::size_t>(sink)]; }
};

}  // namespace logging
}  // namespace common
