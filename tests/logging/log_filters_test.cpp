/*
 * Checks the filter builders against hand-made attribute sets: a level-only filter, a filter of
 * levels plus channels, a global filter built from LoggerOptions, and one that rejects everything.
 * record() builds each set and a table gives the verdict expected for each case. A second test
 * checks that SetFiltersForSink attaches the channel-aware filter only when channels are given,
 * and that it accepts a null sink.
 */
#include "common/logging/log_filters.h"

#include <string>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

namespace common::logging {
namespace {

using attributes::SeverityLevel;

// A record as the filters see it. A level of -1 means no "Severity" value,
// -2 a "Severity" value of the wrong type; a null channel means no "Channel".
boost::log::attribute_value_set record(int level, char const* channel) {
    // The -2 case stores the int 4, the same number as WARNING, so its rejections show the filters
    // ignore a "Severity" of the wrong type even when its number is a listed level.
    boost::log::attribute_value_set values;
    if (level >= 0) {
        values.insert("Severity", boost::log::attributes::make_attribute_value(static_cast<SeverityLevel>(level)));
    } else if (level == -2) {
        values.insert("Severity", boost::log::attributes::make_attribute_value(4));
    }
    if (channel) {
        values.insert("Channel", boost::log::attributes::make_attribute_value(std::string(channel)));
    }
    return values;
}

// These are the numbers record() casts to SeverityLevel; 2 is not used by these tests.
constexpr int NO_LEVEL = -1;
constexpr int WRONG_TYPE = -2;
constexpr int TRACE = 0, VERBOSE = 1, INFO = 3, WARNING = 4, ERROR = 5;

// Standard error lists warning twice and still keeps warnings in the global cases; the verbose
// file is not enabled, yet its info level and its "net" channel are kept by the global filter.
LoggerOptions options_with_channels() {
    LoggerOptions options;
    options[Loggers::standard_error].enabled = true;
    options[Loggers::standard_error].severities = {SeverityLevel::warning, SeverityLevel::warning};
    // Disabled sinks still count for the global filter.
    options[Loggers::verbose_file].severities = {SeverityLevel::info};
    options[Loggers::verbose_file].custom_channels = {"net"};
    options[Loggers::main_file].custom_channels = {"disk"};
    return options;
}

// No sink lists a channel here, so the global filter rejects trace on the "custom" channel but
// keeps trace records that have no channel.
LoggerOptions options_without_channels() {
    LoggerOptions options;
    options[Loggers::standard_output].enabled = true;
    options[Loggers::standard_output].severities = {SeverityLevel::trace, SeverityLevel::warning};
    return options;
}

TEST(LogFiltersTest, rules) {
    auto const level_only = DefineSeverityFilter({SeverityLevel::warning, SeverityLevel::trace});
    // With channels, a trace record is kept when its channel is listed or when it has no channel;
    // trace on "other" is rejected even though trace is in the level list.
    auto const combined = DefineSeverityFilter({SeverityLevel::warning, SeverityLevel::trace}, {"net"});
    auto const global = DefineGlobalFilter(options_with_channels());
    auto const global_no_channels = DefineGlobalFilter(options_without_channels());
    auto const reject = DefineRejectFilter();

    // The filter is held by reference; the five filters above live in the same scope as the table.
    struct Case {
        char const* what;
        boost::log::filter const& filter;
        int level;
        char const* channel;
        bool kept;
    };
    Case const cases[] = {
        {"level-only: listed level", level_only, WARNING, "warning", true},
        {"level-only: unlisted level", level_only, ERROR, "error", false},
        {"level-only: trace is an ordinary level", level_only, TRACE, "other", true},
        {"level-only: no level", level_only, NO_LEVEL, "warning", false},
        {"level-only: level of another type", level_only, WRONG_TYPE, "warning", false},
        {"combined: listed level", combined, WARNING, "warning", true},
        {"combined: unlisted level", combined, ERROR, nullptr, false},
        {"combined: trace on a listed channel", combined, TRACE, "net", true},
        {"combined: trace in the list has no effect", combined, TRACE, "other", false},
        {"combined: trace without a channel", combined, TRACE, nullptr, true},
        {"combined: no level", combined, NO_LEVEL, "net", false},
        {"combined: level of another type", combined, WRONG_TYPE, "net", false},
        {"global: level of an enabled sink", global, WARNING, "warning", true},
        {"global: level of a disabled sink", global, INFO, "info", true},
        {"global: level of no sink", global, ERROR, "error", false},
        {"global: level of no sink", global, VERBOSE, "verbose", false},
        {"global: channel of a disabled sink", global, TRACE, "net", true},
        {"global: channel of another sink", global, TRACE, "disk", true},
        {"global: unlisted channel", global, TRACE, "custom", false},
        {"global without channels: trace with a channel", global_no_channels, TRACE, "custom", false},
        {"global without channels: trace without a channel", global_no_channels, TRACE, nullptr, true},
        {"global without channels: listed level", global_no_channels, WARNING, "warning", true},
        {"reject: listed nowhere", reject, WARNING, "warning", false},
        {"reject: trace", reject, TRACE, nullptr, false},
    };
    // Each verdict is reported with its description, so a failing row names itself.
    for (auto const& c : cases) {
        EXPECT_EQ(c.filter(record(c.level, c.channel)), c.kept) << c.what;
    }
}

// Without channels the sink consumes trace on any channel; once "net" is given, trace on "other"
// is refused and trace on "net" accepted.
TEST(LogFiltersTest, sink_gets_the_combined_filter_only_with_channels) {
    auto const sink = boost::make_shared<StreamSink>();
    auto const trace_other = record(TRACE, "other");
    auto const trace_net = record(TRACE, "net");

    SinkFiltersUtils<StreamSink>::SetFiltersForSink(sink, {SeverityLevel::trace}, {});
    EXPECT_TRUE(sink->will_consume(trace_other));

    SinkFiltersUtils<StreamSink>::SetFiltersForSink(sink, {SeverityLevel::trace}, {"net"});
    EXPECT_FALSE(sink->will_consume(trace_other));
    EXPECT_TRUE(sink->will_consume(trace_net));

    // An empty handle is left alone.
    SinkFiltersUtils<FileSink>::SetFiltersForSink(nullptr, {}, {});
}

}  // namespace
}  // namespace common::logging
