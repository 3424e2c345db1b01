/*
 * Builds and edits LoggerOptions and applies them to the single LoggerGroup. The two set-up
 * functions share one once-flag. SetDefaultLogOptions applies its defaults only if no set-up has
 * run yet, while SetDefaultSelvoLogOptions marks the flag and applies its options on every call.
 * The Add/Remove helpers change severity lists and channel sets in place. They turn a sink's
 * enabled flag on when something new is added and off when the sink is left with nothing to
 * accept.
 */
#include "common/logging/logger_options_utils.h"

#include <algorithm>
#include <mutex>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/log/core/core.hpp>

#include "common/logging/logger_group.h"

namespace common {
namespace logging {

namespace {

using attributes::SeverityLevel;

// Shared by both set-up operations: whichever runs first consumes it.
std::once_flag is_initialised_flag;

// The four sinks in index order, used to validate listed values and to stand for all sinks.
constexpr Loggers ALL_SINKS[] = {Loggers::main_file, Loggers::standard_error, Loggers::standard_output,
                                 Loggers::verbose_file};

// Creates the group on first use and returns the same one afterwards.
LoggerGroup& group_instance() {
    auto& instance = Singleton<LoggerGroup>::s_instance;
    if (!instance) {
        instance.reset(new LoggerGroup());
    }
    return *instance;
}

// Arguments follow the field order of FormatterSettings: time stamp, channel, severity, function,
// thread id.
FormatterSettings decorations(bool timestamp, bool channel, bool severity, bool function, bool thread_id) {
    FormatterSettings settings;
    settings.show_timestamp = timestamp;
    settings.show_channel = channel;
    settings.show_severity = severity;
    settings.show_function = function;
    settings.show_thread_id = thread_id;
    return settings;
}

// The result has no custom channels.
SinkOptions sink(bool enabled, std::vector<SeverityLevel> severities, FormatterSettings settings) {
    SinkOptions options;
    options.enabled = enabled;
    options.severities = std::move(severities);
    options.formatter_settings = settings;
    return options;
}

// Rejects values outside the four enumerators, such as one cast from the integer 7, before they
// index the array.
bool is_sink(Loggers value) {
    return std::find(std::begin(ALL_SINKS), std::end(ALL_SINKS), value) != std::end(ALL_SINKS);
}

template <typename Edit>
void for_each_listed(LoggerOptions& options, std::vector<Loggers> const& sinks, Edit edit) {
    for (auto const value : sinks) {
        if (is_sink(value)) {
            edit(options[value]);
        }
    }
}

template <typename Edit>
void for_each_listed(LoggerOptions& options, boost::optional<std::vector<Loggers>> const& sinks, Edit edit) {
    // No list at all means every sink; a list, even an empty one, means only the listed sinks.
    if (sinks) {
        for_each_listed(options, *sinks, edit);
    } else {
        for (auto const value : ALL_SINKS) {
            edit(options[value]);
        }
    }
}

// A sink that would accept nothing is disabled, so updateSeverityFilters removes it instead of
// keeping a sink that filters everything.
void disable_when_empty(SinkOptions& sink_options) {
    if (sink_options.severities.empty() && sink_options.custom_channels.empty()) {
        sink_options.enabled = false;
    }
}

}  // namespace

void LoggerOptionsUtils::SetDefaultLogOptions() {
    // ran becomes true only in the call that consumes the flag. Any later call, including one
    // after SetDefaultSelvoLogOptions, returns here with nothing changed.
    bool ran = false;
    std::call_once(is_initialised_flag, [&ran] { ran = true; });
    if (!ran) {
        return;
    }
    auto const file_decorations = decorations(true, false, true, true, false);
    LoggerOptions options;
    // Both file entries are disabled with no levels. Standard error shows warnings and errors with
    // channel and function, and standard output shows bare messages. The log folder and prefixes
    // stay empty.
    options[Loggers::main_file] = sink(false, {}, file_decorations);
    options[Loggers::standard_error] =
        sink(true, {SeverityLevel::warning, SeverityLevel::error}, decorations(false, true, false, true, false));
    options[Loggers::standard_output] =
        sink(true, {SeverityLevel::message}, decorations(false, false, false, false, false));
    options[Loggers::verbose_file] = sink(false, {}, file_decorations);
    group_instance().SetLoggerOptions(std::move(options));
}

// Only returns the options; nothing is applied and the once-flag is untouched.
LoggerOptions LoggerOptionsUtils::GetDefaultInitData() {
    auto const file_decorations = decorations(true, true, false, true, true);
    auto const stream_decorations = decorations(false, true, false, true, true);
    LoggerOptions options;
    options[Loggers::main_file] = sink(false, {}, file_decorations);
    options[Loggers::standard_error] =
        sink(true, {SeverityLevel::error, SeverityLevel::warning}, stream_decorations);
    options[Loggers::standard_output] = sink(true, {SeverityLevel::info, SeverityLevel::message}, stream_decorations);
    options[Loggers::verbose_file] = sink(false, {}, file_decorations);
    options.main_prefix = "core";
    options.verbose_prefix = "core_verbose";
    return options;
}

LoggerOptions LoggerOptionsUtils::GetDefaultSelvoLogOptions(bool disable_stdout,
                                                            bool enable_verbose,
                                                            std::string const& custom_channel_list) {
    LoggerOptions options;
    // The main file is on for message, info, warning and error, with time stamp and channel shown.
    options[Loggers::main_file] =
        sink(true, {SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning, SeverityLevel::error},
             decorations(true, true, false, false, false));
    options[Loggers::standard_error] =
        sink(true, {SeverityLevel::warning, SeverityLevel::error}, decorations(false, true, false, true, false));
    auto& verbose_file = options[Loggers::verbose_file];
    verbose_file = sink(false, {}, decorations(true, false, true, true, false));

    auto& standard_output = options[Loggers::standard_output];
    if (!disable_stdout) {
        standard_output = sink(true, {SeverityLevel::message}, decorations(false, false, false, false, false));
    } else {
        standard_output = sink(false, {}, decorations(false, false, false, false, false));
    }

    // Turning on verbose also sets show_channel, enables the verbose file and replaces its
    // severity list.
    if (enable_verbose) {
        verbose_file.formatter_settings.show_channel = true;
        verbose_file.enabled = true;
        verbose_file.severities = {SeverityLevel::verbose, SeverityLevel::message, SeverityLevel::info,
                                   SeverityLevel::warning, SeverityLevel::error};
    }
    if (!custom_channel_list.empty()) {
        verbose_file.formatter_settings.show_channel = true;
        verbose_file.enabled = true;
        // Every comma separates a field, so empty fields become the empty
        // channel name; fields are not trimmed.
        std::vector<std::string> fields;
        // Example: "net, db" yields the channels "net" and " db".
        boost::algorithm::split(fields, custom_channel_list, boost::algorithm::is_any_of(","));
        // Duplicate fields collapse into one set entry.
        verbose_file.custom_channels = ChannelSet(fields.begin(), fields.end());
    }
    return options;
}

void LoggerOptionsUtils::SetDefaultSelvoLogOptions(std::string const& log_folder,
                                                   std::string const& main_prefix,
                                                   std::string const& verbose_prefix,
                                                   bool disable_stdout,
                                                   bool enable_verbose,
                                                   std::string const& custom_channel_list) {
    // Marks the flag so a later SetDefaultLogOptions does nothing; this function applies its own
    // options on every call.
    std::call_once(is_initialised_flag, [] {});
    LoggerOptions options = GetDefaultSelvoLogOptions(disable_stdout, enable_verbose, custom_channel_list);
    options.log_folder = log_folder;
    options.main_prefix = main_prefix;
    options.verbose_prefix = verbose_prefix;
    group_instance().SetLoggerOptions(std::move(options));
}

// Sinks and stored options are kept. The core stays off until a later SetLoggerOptions or
// updateSeverityFilters sets the enabled flag from isLoggingActive.
void LoggerOptionsUtils::DisableAllLogs() {
    group_instance();
    boost::log::core::get()->set_logging_enabled(false);
}

void LoggerOptionsUtils::AddSeverity(LoggerOptions& options,
                                     SeverityLevel const& level,
                                     std::vector<Loggers> const& sinks) {
    // A sink is enabled only when the level is new to it. A sink that already lists the level is
    // left untouched, enabled flag included, and a sink listed twice is edited only the first
    // time.
    for_each_listed(options, sinks, [level](SinkOptions& sink_options) {
        auto& severities = sink_options.severities;
        if (std::find(severities.begin(), severities.end(), level) == severities.end()) {
            sink_options.enabled = true;
            severities.push_back(level);
        }
    });
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options,
                                        SeverityLevel const& level,
                                        boost::optional<std::vector<Loggers>> const& sinks) {
    for_each_listed(options, sinks, [level](SinkOptions& sink_options) {
        auto& severities = sink_options.severities;
        // Removes every copy of the level, then disables the sink if nothing is left.
        severities.erase(std::remove(severities.begin(), severities.end(), level), severities.end());
        disable_when_empty(sink_options);
    });
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options,
                                        std::string const& channel,
                                        std::vector<Loggers> const& sinks) {
    // Same rule as AddSeverity, for the channel set: only a new channel enables the sink.
    for_each_listed(options, sinks, [&channel](SinkOptions& sink_options) {
        if (sink_options.custom_channels.count(channel) == 0) {
            sink_options.enabled = true;
            sink_options.custom_channels.insert(channel);
        }
    });
}

void LoggerOptionsUtils::RemoveCustomTrace(LoggerOptions& options,
                                           std::string const& channel,
                                           boost::optional<std::vector<Loggers>> const& sinks) {
    for_each_listed(options, sinks, [&channel](SinkOptions& sink_options) {
        sink_options.custom_channels.erase(channel);
        disable_when_empty(sink_options);
    });
}

}  // namespace logging
}  // namespace common
