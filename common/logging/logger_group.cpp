/*
 * Keeps the logging core in step with one stored LoggerOptions value. SetLoggerOptions first
 * installs the common attributes, the global filter and an exception suppressor. It then tears
 * down the existing sinks and builds one new sink per enabled entry. updateSeverityFilters and the
 * Add/Remove methods work differently: they apply an edited copy of the options and only refilter,
 * create or remove sinks as entries change. isLoggingActive reads the four sink members together
 * with m_options, and its result drives the core's enabled flag.
 */
#include "common/logging/logger_group.h"

#include <iostream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/keywords/auto_flush.hpp>
#include <boost/log/keywords/file_name.hpp>
#include <boost/log/keywords/open_mode.hpp>
#include <boost/log/keywords/rotation_size.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include "common/logging/log_formatters.h"
#include "common/logging/logger_options_utils.h"
#include "common/logging/loggers.h"
#include "common/logging/null_deleter.h"

namespace common {

// Explicit instantiation, paired with the extern declaration in the header.
template class Singleton<logging::LoggerGroup>;

namespace logging {

namespace {

namespace keywords = boost::log::keywords;

// The enum value is the array index, so main_file reads sinks[0] and verbose_file reads sinks[3].
SinkOptions const& entry(LoggerOptions const& options, Loggers sink) {
    return options.sinks[static_cast<std::size_t>(sink)];
}

// TimeStamp and ThreadID are the names the line formatters read; LineID starts counting at 1.
void add_common_attributes() {
    auto core = boost::log::core::get();
    // add_global_attribute keeps an attribute already registered under the
    // name, so a later set-up neither restarts LineID nor duplicates it.
    core->add_global_attribute("LineID", boost::log::attributes::counter<std::uint32_t>(1));
    core->add_global_attribute("TimeStamp", boost::log::attributes::local_clock());
    core->add_global_attribute("ProcessID", boost::log::attributes::current_process_id());
    core->add_global_attribute("ThreadID", boost::log::attributes::current_thread_id());
}

// A full disk or a closed stream must not throw into a log statement or end
// the process; the record is dropped instead.
void suppress_sink_exceptions() {
    boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
}

// Doubles each "%", so prefix "a%b" becomes "a%%b" and the backend writes a literal "a%b".
std::string escape_placeholders(std::string text) {
    boost::algorithm::replace_all(text, "%", "%%");
    return text;
}

}  // namespace

void LoggerGroup::SetLoggerOptions(LoggerOptions options) {
    // Old sinks come out first, so no record reaches both an old and a new sink for the same
    // target.
    removeSink(m_main_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_file_sink);

    // Copied before the entries are moved out of options below, so m_options keeps the full
    // severity lists and channel sets for isLoggingActive and later edits.
    m_options = options;
    suppress_sink_exceptions();
    add_common_attributes();
    // Set before any new sink is added, so the new sinks only ever see records this filter passed.
    boost::log::core::get()->set_filter(DefineGlobalFilter(m_options));

    auto& sinks = options.sinks;
    m_main_file_sink = createFileSink(options.log_folder, options.main_prefix,
                                      std::move(sinks[static_cast<std::size_t>(Loggers::main_file)]));
    m_stderr_sink =
        createStreamSink(std::move(sinks[static_cast<std::size_t>(Loggers::standard_error)]), &std::cerr);
    m_stdout_sink =
        createStreamSink(std::move(sinks[static_cast<std::size_t>(Loggers::standard_output)]), &std::cout);
    m_verbose_file_sink = createFileSink(options.log_folder, options.verbose_prefix,
                                         std::move(sinks[static_cast<std::size_t>(Loggers::verbose_file)]));

    if (!options.log_folder.empty() && !boost::filesystem::exists(options.log_folder)) {
        boost::filesystem::create_directories(options.log_folder);
    }

    // With no enabled sink the core is switched off, and log statements are dropped before any
    // filter runs.
    boost::log::core::get()->set_logging_enabled(isLoggingActive());
}

LoggerOptions LoggerGroup::GetLoggerOptions() const {
    return m_options;
}

// A sink counts only if it exists and its stored entry is enabled. After RemoveSinks every holder
// is empty, so this returns false whatever m_options holds.
bool LoggerGroup::isLoggingActive() const {
    return (m_main_file_sink && entry(m_options, Loggers::main_file).enabled) ||
           (m_verbose_file_sink && entry(m_options, Loggers::verbose_file).enabled) ||
           (m_stdout_sink && entry(m_options, Loggers::standard_output).enabled) ||
           (m_stderr_sink && entry(m_options, Loggers::standard_error).enabled);
}

// m_options is kept. The reject filter stays until SetLoggerOptions or updateSeverityFilters
// installs a new global filter.
void LoggerGroup::RemoveSinks() {
    removeSink(m_main_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_file_sink);
    boost::log::core::get()->set_filter(DefineRejectFilter());
}

// An empty holder is left alone, so a second removal does nothing.
void LoggerGroup::removeSink(std::unique_ptr<FileSinkWrapper>& holder) {
    if (holder) {
        boost::log::core::get()->remove_sink(holder->sink);
        holder.reset();
    }
}

void LoggerGroup::removeSink(std::unique_ptr<StreamSinkWrapper>& holder) {
    if (holder) {
        boost::log::core::get()->remove_sink(holder->sink);
        holder.reset();
    }
}

// Example: folder "logs" and prefix "core" give "logs/core_log-%Y-%m-%d_%H-%M-%S.log", whose
// placeholders the backend fills with the time. Files rotate after FILE_ROTATION_SIZE, 5 * 1024 *
// 1024 = 5242880 bytes.
std::unique_ptr<LoggerGroup::FileSinkWrapper> LoggerGroup::createFileSink(boost::filesystem::path const& folder,
                                                                          std::string const& prefix,
                                                                          SinkOptions&& sink_options) {
    // A disabled entry gets no sink and its holder stays empty, which isLoggingActive reads as
    // inactive.
    if (!sink_options.enabled) {
        return nullptr;
    }
    // The backend reads "%" as the start of a placeholder in the file name
    // only; the folder part of the pattern is taken literally, so escaping it
    // would send the files to a folder with doubled "%".
    boost::filesystem::path const pattern = folder / (escape_placeholders(prefix) + "_log-%Y-%m-%d_%H-%M-%S.log");
    // Appending: a rotation within the same second, or a second process with
    // the same prefix, opens a file of the same name, which truncation would
    // wipe.
    auto backend = boost::make_shared<boost::log::sinks::text_file_backend>(
        keywords::file_name = pattern,
        keywords::rotation_size = FILE_ROTATION_SIZE,
        keywords::auto_flush = true,
        keywords::open_mode = std::ios_base::out | std::ios_base::app);
    // The synchronous frontend hands records to the backend one at a time, so lines written from
    // different threads do not interleave.
    auto sink = boost::make_shared<FileSink>(backend);
    // Formatter and filter go in before the sink is registered, so other
    // threads never see it without them.
    sink->set_formatter(CreateLogFormatters(sink_options.formatter_settings));
    SinkFiltersUtils<FileSink>::SetFiltersForSink(sink, std::move(sink_options.severities),
                                                  std::move(sink_options.custom_channels));
    boost::log::core::get()->add_sink(sink);
    return std::unique_ptr<FileSinkWrapper>(new FileSinkWrapper{sink});
}

std::unique_ptr<LoggerGroup::StreamSinkWrapper> LoggerGroup::createStreamSink(SinkOptions&& sink_options,
                                                                              std::ostream* stream) {
    if (!sink_options.enabled) {
        return nullptr;
    }
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->auto_flush(true);
    auto sink = boost::make_shared<StreamSink>(backend);
    sink->set_formatter(CreateLogFormatters(sink_options.formatter_settings));
    // The no-op deleter keeps the shared pointer from ever destroying std::cerr or std::cout. The
    // stream is attached before the sink is registered.
    backend->add_stream(boost::shared_ptr<std::ostream>(stream, null_deleter()));
    SinkFiltersUtils<StreamSink>::SetFiltersForSink(sink, std::move(sink_options.severities),
                                                    std::move(sink_options.custom_channels));
    boost::log::core::get()->add_sink(sink);
    return std::unique_ptr<StreamSinkWrapper>(new StreamSinkWrapper{sink});
}

// Unlike SetLoggerOptions, this keeps existing sinks: their formatters stay as built and the
// common attributes are not re-added. Entries are visited in the order main file, verbose file,
// standard error, standard output.
void LoggerGroup::updateSeverityFilters(LoggerOptions options) {
    m_options = options;
    suppress_sink_exceptions();
    boost::log::core::get()->set_filter(DefineGlobalFilter(m_options));

    auto& sinks = options.sinks;
    updateFileSink(Loggers::main_file, options.log_folder, options.main_prefix,
                   std::move(sinks[static_cast<std::size_t>(Loggers::main_file)]));
    updateFileSink(Loggers::verbose_file, options.log_folder, options.verbose_prefix,
                   std::move(sinks[static_cast<std::size_t>(Loggers::verbose_file)]));
    updateStreamSink(Loggers::standard_error, std::move(sinks[static_cast<std::size_t>(Loggers::standard_error)]));
    updateStreamSink(Loggers::standard_output, std::move(sinks[static_cast<std::size_t>(Loggers::standard_output)]));

    boost::log::core::get()->set_logging_enabled(isLoggingActive());
}

void LoggerGroup::updateFileSink(Loggers logger_type,
                                 boost::filesystem::path const& folder,
                                 std::string const& prefix,
                                 SinkOptions&& sink_options) {
    // The switch binds the member to edit. Any other logger type is logged as an error and nothing
    // changes.
    std::unique_ptr<FileSinkWrapper>* holder = nullptr;
    switch (logger_type) {
        case Loggers::main_file:
            holder = &m_main_file_sink;
            break;
        case Loggers::verbose_file:
            holder = &m_verbose_file_sink;
            break;
        default:
            QUORVEL_LOG_ERROR << "Failed to update file sink - received wrong logger type";
            return;
    }
    if (!sink_options.enabled) {
        // A sink whose options are now disabled is taken out, so the sinks
        // always match the stored options.
        removeSink(*holder);
        return;
    }
    // For an existing sink only the filter is replaced; SetFiltersForSink picks the severity-only
    // filter when the channel set is empty.
    if (*holder) {
        // Decorations, folder and prefix only take effect when the sink is
        // next created.
        SinkFiltersUtils<FileSink>::SetFiltersForSink((*holder)->sink, std::move(sink_options.severities),
                                                      std::move(sink_options.custom_channels));
    } else {
        *holder = createFileSink(folder, prefix, std::move(sink_options));
    }
}

void LoggerGroup::updateStreamSink(Loggers logger_type, SinkOptions&& sink_options) {
    std::unique_ptr<StreamSinkWrapper>* holder = nullptr;
    std::ostream* stream = nullptr;
    switch (logger_type) {
        case Loggers::standard_error:
            holder = &m_stderr_sink;
            stream = &std::cerr;
            break;
        case Loggers::standard_output:
            holder = &m_stdout_sink;
            stream = &std::cout;
            break;
        default:
            QUORVEL_LOG_ERROR << "Failed to update file sink - received wrong logger type";
            return;
    }
    if (!sink_options.enabled) {
        removeSink(*holder);
        return;
    }
    if (*holder) {
        SinkFiltersUtils<StreamSink>::SetFiltersForSink((*holder)->sink, std::move(sink_options.severities),
                                                        std::move(sink_options.custom_channels));
    } else {
        *holder = createStreamSink(std::move(sink_options), stream);
    }
}

// Edits a copy of the stored options and applies it through updateSeverityFilters, so m_options
// and the sinks change together. Example: adding info for standard output enables that entry if
// info was new there, and creates its sink if none existed.
void LoggerGroup::AddSeverity(attributes::SeverityLevel const& level, std::vector<Loggers> const& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

// An empty optional applies the removal to all four sinks. A sink left with no severity and no
// channel is disabled, and its sink is removed.
void LoggerGroup::RemoveSeverity(attributes::SeverityLevel const& level,
                                 boost::optional<std::vector<Loggers>> const& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveSeverity(options, level, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::AddCustomTrace(std::string const& channel, std::vector<Loggers> const& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveCustomTrace(std::string const& channel, boost::optional<std::vector<Loggers>> const& sinks) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveCustomTrace(options, channel, sinks);
    updateSeverityFilters(std::move(options));
}

}  // namespace logging
}  // namespace common
