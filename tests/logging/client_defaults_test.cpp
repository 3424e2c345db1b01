// The client defaults are applied once per process, so this program keeps to
// one sequence of set-ups.

#include <iostream>
#include <string>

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

void emit_one_of_each() {
    QUORVEL_LOG_WARNING << "careful";
    QUORVEL_LOG_ERROR << "broken";
    QUORVEL_LOG(message, SeverityLevel::message) << "plain";
    QUORVEL_LOG_INFO << "info";
    QUORVEL_LOG_VERBOSE << "verbose";
    QUORVEL_LOG(custom, SeverityLevel::trace) << "trace";
}

// Failing writes set badbit on the stream, which then throws.
class FailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

class ClientDefaultsTest : public ::testing::Test {
protected:
    quorvel_test::StreamCapture m_err{std::cerr};
    quorvel_test::StreamCapture m_out{std::cout};
};

TEST_F(ClientDefaultsTest, routing_layout_and_once_only) {
    LoggerOptionsUtils::SetDefaultLogOptions();
    ASSERT_TRUE(Singleton<LoggerGroup>::s_instance);
    auto& group = *Singleton<LoggerGroup>::s_instance;
    EXPECT_TRUE(group.isLoggingActive());

    emit_one_of_each();
    EXPECT_EQ(m_err.text(),
              "[zol/warning] common::logging::{anonymous}::emit_one_of_each: careful\n"
              "[zol/error] common::logging::{anonymous}::emit_one_of_each: broken\n");
    EXPECT_EQ(m_out.text(), "plain\n");

    // Widening standard error: info is decorated like the warnings there, and
    // standard output is unchanged.
    group.AddSeverity(SeverityLevel::info, {Loggers::standard_error});
    m_err.clear();
    m_out.clear();
    emit_one_of_each();
    EXPECT_EQ(m_err.text(),
              "[zol/warning] common::logging::{anonymous}::emit_one_of_each: careful\n"
              "[zol/error] common::logging::{anonymous}::emit_one_of_each: broken\n"
              "[zol/info] common::logging::{anonymous}::emit_one_of_each: info\n");
    EXPECT_EQ(m_out.text(), "plain\n");

    // A second application changes nothing, even after the sinks changed.
    LoggerOptionsUtils::SetDefaultLogOptions();
    m_err.clear();
    emit_one_of_each();
    EXPECT_NE(m_err.text().find("[zol/info]"), std::string::npos);
}

TEST_F(ClientDefaultsTest, failing_stream_does_not_throw_into_the_statement) {
    LoggerOptionsUtils::SetDefaultLogOptions();
    FailingBuffer failing;
    auto* const saved = std::cerr.rdbuf(&failing);
    std::cerr.exceptions(std::ios::badbit);
    EXPECT_NO_THROW(QUORVEL_LOG_ERROR << "lost");
    std::cerr.exceptions(std::ios::goodbit);
    std::cerr.clear();
    std::cerr.rdbuf(saved);
}

TEST_F(ClientDefaultsTest, server_style_set_up_replaces_the_defaults) {
    LoggerOptionsUtils::SetDefaultLogOptions();
    // Standard output off, no verbose file; the main file is always on, so
    // it goes to a temporary folder.
    auto const folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("h2-%%%%-%%%%");
    LoggerOptionsUtils::SetDefaultSelvoLogOptions(folder.string(), "server", "server_verbose", true, false, "");
    emit_one_of_each();
    EXPECT_EQ(m_out.text(), "");
    EXPECT_TRUE(boost::filesystem::is_directory(folder));
    auto const options = Singleton<LoggerGroup>::s_instance->GetLoggerOptions();
    EXPECT_EQ(options.main_prefix, "server");
    EXPECT_FALSE(options[Loggers::standard_output].enabled);
    Singleton<LoggerGroup>::s_instance->RemoveSinks();
    boost::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace common::logging
