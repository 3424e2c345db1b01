// Once-per-process behaviour when the server-style set-up comes first; its
// own program, since the once-flag cannot be reset.

#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <gtest/gtest.h>

#include "common/logging/logger_group.h"
#include "common/logging/logger_options_utils.h"
#include "common/logging/loggers.h"
#include "logging/stream_capture.h"

namespace common::logging {
namespace {

using attributes::SeverityLevel;

TEST(ServerDefaultsFirstTest, disable_then_server_style_set_up_keeps_the_client_defaults_out) {
    quorvel_test::StreamCapture err{std::cerr};
    quorvel_test::StreamCapture out{std::cout};

    // DisableAllLogs is expected to create the singleton group and switch the core off.
    LoggerOptionsUtils::DisableAllLogs();
    ASSERT_TRUE(Singleton<LoggerGroup>::s_instance);
    EXPECT_FALSE(Singleton<LoggerGroup>::s_instance->isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());

    auto const folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("h2-%%%%-%%%%");
    // The server-style set-up turns logging back on.
    LoggerOptionsUtils::SetDefaultSelvoLogOptions(folder.string(), "server", "", false, false, "");
    EXPECT_TRUE(boost::log::core::get()->get_logging_enabled());

    // The client defaults applied afterwards must leave the server options in place, including the
    // "server" prefix.
    LoggerOptionsUtils::SetDefaultLogOptions();
    auto const options = Singleton<LoggerGroup>::s_instance->GetLoggerOptions();
    EXPECT_TRUE(options[Loggers::main_file].enabled);
    EXPECT_EQ(options.main_prefix, "server");

    QUORVEL_LOG(message, SeverityLevel::message) << "plain";
    QUORVEL_LOG_ERROR << "broken";
    EXPECT_EQ(out.text(), "plain\n");
    // Errors reach stderr with the "[zol/error]" prefix and the function name, while messages
    // reach stdout bare.
    EXPECT_EQ(err.text(), "[zol/error] common::logging::{anonymous}::ServerDefaultsFirstTest_"
                          "disable_then_server_style_set_up_keeps_the_client_defaults_out_Test::TestBody: broken\n");

    // Sinks are removed while the captures still hold the streams, and before the folder is
    // deleted.
    Singleton<LoggerGroup>::s_instance->RemoveSinks();
    boost::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace common::logging
