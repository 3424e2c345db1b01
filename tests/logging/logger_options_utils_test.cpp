// Option editors and preset builders; none of these touches the logging core.

#include "common/logging/logger_options_utils.h"

#include <gtest/gtest.h>

namespace common::logging {
namespace {

using attributes::SeverityLevel;
using Levels = std::vector<SeverityLevel>;

TEST(LoggerOptionsUtilsTest, severity_editors) {
    LoggerOptions options;
    // This logger has a level listed but stays disabled.
    options[Loggers::verbose_file].severities = {SeverityLevel::info};  // listed but disabled
    options[Loggers::main_file].custom_channels = {"net"};
    // Info appears twice on purpose, to check that removal drops every copy.
    options[Loggers::main_file].severities = {SeverityLevel::info, SeverityLevel::error, SeverityLevel::info};
    options[Loggers::main_file].enabled = true;

    LoggerOptions const original = options;
    // The target list repeats a logger and includes a value cast from 7; the call is expected to
    // cope with both.
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info,
                                    {Loggers::verbose_file, Loggers::standard_error, Loggers::standard_error,
                                     static_cast<Loggers>(7)});
    EXPECT_FALSE(options[Loggers::verbose_file].enabled);  // already listed: left alone
    EXPECT_TRUE(options[Loggers::standard_error].enabled);
    // The repeated standard_error entry still adds info only once.
    EXPECT_EQ(options[Loggers::standard_error].severities, Levels{SeverityLevel::info});
    EXPECT_EQ(original[Loggers::standard_error].severities, Levels{});  // copies are independent

    // boost::none edits every logger, and both copies of info leave main_file.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::info, boost::none);
    EXPECT_EQ(options[Loggers::main_file].severities, Levels{SeverityLevel::error});
    EXPECT_TRUE(options[Loggers::main_file].enabled);
    // standard_error lost its only level and has no channels, so it is disabled.
    EXPECT_FALSE(options[Loggers::standard_error].enabled);
    // The level is removed from verbose_file too, even though that logger is disabled.
    EXPECT_TRUE(options[Loggers::verbose_file].severities.empty());

    // Channels keep a sink enabled without levels.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::error, std::vector<Loggers>{Loggers::main_file});
    EXPECT_TRUE(options[Loggers::main_file].enabled);
    LoggerOptionsUtils::RemoveCustomTrace(options, "net", std::vector<Loggers>{Loggers::main_file});
    // With its last channel gone and no levels left, main_file is disabled.
    EXPECT_FALSE(options[Loggers::main_file].enabled);
}

TEST(LoggerOptionsUtilsTest, channel_editors) {
    LoggerOptions options;
    LoggerOptionsUtils::AddCustomTrace(options, "net", {Loggers::verbose_file});
    // Adding a channel enables the sink.
    EXPECT_TRUE(options[Loggers::verbose_file].enabled);
    EXPECT_EQ(options[Loggers::verbose_file].custom_channels, ChannelSet{"net"});

    options[Loggers::verbose_file].enabled = false;
    LoggerOptionsUtils::AddCustomTrace(options, "net", {Loggers::verbose_file});
    EXPECT_FALSE(options[Loggers::verbose_file].enabled);  // already held: left alone

    options[Loggers::standard_output].enabled = true;  // no levels, no channels
    LoggerOptionsUtils::RemoveCustomTrace(options, "absent", boost::none);
    // Even removing a channel no logger holds re-checks every sink, and disables one that has
    // nothing to route.
    EXPECT_FALSE(options[Loggers::standard_output].enabled);
    // Channels other than the removed name are untouched.
    EXPECT_EQ(options[Loggers::verbose_file].custom_channels, ChannelSet{"net"});
}

TEST(LoggerOptionsUtilsTest, server_style_preset) {
    struct Case {
        bool disable_stdout;
        bool enable_verbose;
        char const* channels;
        bool stdout_enabled;
        bool verbose_enabled;
        std::size_t verbose_levels;
        ChannelSet verbose_channels;
    };
    // The channel string is split at commas, keeping spaces and empty names as written; ",a ," is
    // expected to give one empty name and "a ". A non-empty string or enable_verbose turns the
    // verbose file on. Only enable_verbose gives it five levels, and show_channel follows its
    // enabled state.
    Case const cases[] = {
        {false, false, "", true, false, 0, {}},
        {true, false, "a,,b", false, true, 0, {"a", "", "b"}},
        {false, true, "a", true, true, 5, {"a"}},
        {false, false, ",a ,", true, true, 0, {"", "a "}},
    };
    for (auto const& c : cases) {
        auto const options = LoggerOptionsUtils::GetDefaultSelvoLogOptions(c.disable_stdout, c.enable_verbose, c.channels);
        auto const& verbose = options[Loggers::verbose_file];
        EXPECT_EQ(options[Loggers::standard_output].enabled, c.stdout_enabled) << c.channels;
        EXPECT_EQ(verbose.enabled, c.verbose_enabled) << c.channels;
        EXPECT_EQ(verbose.formatter_settings.show_channel, c.verbose_enabled) << c.channels;
        EXPECT_EQ(verbose.severities.size(), c.verbose_levels) << c.channels;
        EXPECT_EQ(verbose.custom_channels, c.verbose_channels) << c.channels;
        // Every case keeps the main file enabled.
        EXPECT_TRUE(options[Loggers::main_file].enabled);
    }
}

}  // namespace
}  // namespace common::logging
