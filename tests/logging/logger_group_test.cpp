/*
 * Exercises LoggerGroup against the real Boost.Log core. Each test builds LoggerOptions from the
 * helper presets, applies them to the fixture's group, and logs through the QUORVEL_LOG macros. It
 * then checks either the files in a fresh temp folder or the text captured from std::cerr and
 * std::cout. The fixture creates the folder before each test. On teardown it removes the group's
 * sinks first and only then deletes the folder. Most sinks switch their decorations off, so a
 * captured line is exactly the message followed by a newline.
 */
#include "common/logging/logger_group.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <gtest/gtest.h>

#include "common/logging/loggers.h"
#include "logging/stream_capture.h"

namespace common::logging {
namespace {

namespace fs = boost::filesystem;
using attributes::SeverityLevel;

// Turns off the timestamp, severity and function decorations so a formatted line holds only the
// message text; every other FormatterSettings field keeps its default.
FormatterSettings bare() {
    FormatterSettings settings;
    settings.show_timestamp = settings.show_severity = settings.show_function = false;
    return settings;
}

// Builds enabled sink options for the given levels. The settings default to bare(), so expected
// output can be written literally.
SinkOptions sink(std::vector<SeverityLevel> severities, FormatterSettings settings = bare()) {
    SinkOptions options;
    options.enabled = true;
    options.severities = std::move(severities);
    options.formatter_settings = settings;
    return options;
}

std::vector<fs::path> files_in(fs::path const& folder) {
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // directory_iterator order is unspecified, so the paths are sorted to make indexes stable;
    // timestamped names then sort oldest first.
    std::sort(files.begin(), files.end());
    return files;
}

// Newlines are stripped. A file that cannot be opened makes getline fail at once, so the result is
// an empty vector.
std::vector<std::string> lines_of(fs::path const& file) {
    std::ifstream in(file.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// '9' in the shape stands for any digit.
bool matches_shape(std::string const& text, std::string const& shape) {
    // The lengths must match exactly, so the shape "99" rejects "123".
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char is needed because std::isdigit on a negative char value is
        // undefined.
        bool const ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

class LoggerGroupTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_folder); }
    void TearDown() override {
        m_group.RemoveSinks();
        fs::remove_all(m_folder);
    }

    // unique_path replaces each % with a random hex digit, so every test gets its own folder.
    fs::path const m_folder = fs::temp_directory_path() / fs::unique_path("h2-group-%%%%-%%%%");
    LoggerGroup m_group;
    // Declared after m_group, the captures are destroyed before it and give the streams back their
    // original buffers first.
    quorvel_test::StreamCapture m_err{std::cerr};
    quorvel_test::StreamCapture m_out{std::cout};
};

TEST_F(LoggerGroupTest, file_sink_writes_and_rotates) {
    // "%" in folder and prefix is literal, and the missing folder is created.
    LoggerOptions options;
    options.log_folder = m_folder / "a%d" / "b";
    options.main_prefix = "run%Y";
    options[Loggers::main_file] = sink({SeverityLevel::info});
    m_group.SetLoggerOptions(options);
    // SetLoggerOptions must create the whole missing nested folder before any record is written.
    ASSERT_TRUE(fs::is_directory(options.log_folder));

    std::string const payload(1000, 'x');
    std::size_t written = 0;
    // Each record starts with its sequence number, so the last line can identify the final record;
    // after n calls, written equals n.
    auto write = [&] { QUORVEL_LOG_INFO << written++ << ' ' << payload; };
    write();
    auto files = files_in(options.log_folder);
    ASSERT_EQ(files.size(), 1u);
    // The prefix is kept literally, followed by "_log-" and a run of date and time digits.
    EXPECT_TRUE(matches_shape(files[0].filename().string(), "run%Y_log-9999-99-99_99-99-99.log")) << files[0];

    // Fill the first file to just under the rotation size, then let the clock
    // move on so the next file gets a name of its own.
    while (fs::file_size(files[0]) + 2 * payload.size() < LoggerGroup::FILE_ROTATION_SIZE) {
        // The loop stops while two more payloads would still fit, so the first file stays below
        // FILE_ROTATION_SIZE.
        write();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Five more records of about 1 KB each push the file past the rotation size, so at least one
    // of them lands in a new file.
    for (int i = 0; i < 5; ++i) {
        write();
    }
    files = files_in(options.log_folder);
    // Exactly two files means rotation happened exactly once.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_LT(fs::file_size(files[0]), LoggerGroup::FILE_ROTATION_SIZE);
    auto const first = lines_of(files[0]);
    auto const second = lines_of(files[1]);
    // The line counts of both files add up to the number written, so no record was lost or doubled
    // across the rotation.
    EXPECT_EQ(first.size() + second.size(), written);
    ASSERT_FALSE(second.empty());
    // The newest record must be in the later-named file.
    EXPECT_EQ(second.back(), std::to_string(written - 1) + ' ' + payload);
}

TEST_F(LoggerGroupTest, reapplying_options_appends_to_a_file_of_the_same_name) {
    LoggerOptions options;
    options.log_folder = m_folder;
    options[Loggers::main_file] = sink({SeverityLevel::error});
    for (int round = 0; round < 3; ++round) {
        m_group.SetLoggerOptions(options);
        QUORVEL_LOG_ERROR << "round " << round;
    }
    std::vector<std::string> all;
    for (auto const& file : files_in(m_folder)) {
        // rfind with position 0 tests for a prefix; with no main_prefix set, the name starts
        // directly with "_log-".
        EXPECT_EQ(file.filename().string().rfind("_log-", 0), 0u) << file;
        auto const lines = lines_of(file);
        all.insert(all.end(), lines.begin(), lines.end());
    }
    // However many files the three applications produced, their lines read in name order give the
    // three rounds in sequence, so reapplying loses nothing.
    EXPECT_EQ(all, (std::vector<std::string>{"round 0", "round 1", "round 2"}));
}

TEST_F(LoggerGroupTest, no_enabled_sink_switches_logging_off) {
    LoggerOptions options;
    // Only the levels are set and enabled keeps its default, which this test expects not to count
    // as an active sink.
    options[Loggers::standard_error].severities = {SeverityLevel::error};
    m_group.SetLoggerOptions(options);
    EXPECT_FALSE(m_group.isLoggingActive());
    // The group switches off the Boost core itself, not only its own flag.
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());

    options[Loggers::standard_error] = sink({SeverityLevel::error});
    m_group.SetLoggerOptions(options);
    EXPECT_TRUE(m_group.isLoggingActive());
    QUORVEL_LOG_ERROR << "seen";
    m_group.RemoveSinks();
    EXPECT_FALSE(m_group.isLoggingActive());
    QUORVEL_LOG_ERROR << "unseen";
    // After RemoveSinks the second record never reaches stderr.
    EXPECT_EQ(m_err.text(), "seen\n");
}

TEST_F(LoggerGroupTest, reapplying_keeps_the_common_attributes) {
    LoggerOptions options;
    options[Loggers::standard_output] = sink({SeverityLevel::message});
    m_group.SetLoggerOptions(options);
    auto const line_id = [] {
        auto const attributes = boost::log::core::get()->get_global_attributes();
        for (char const* name : {"TimeStamp", "ProcessID", "ThreadID"}) {
            EXPECT_NE(attributes.find(name), attributes.end()) << name;
        }
        // Exactly four global attributes, the three named plus LineID, show that reapplying adds
        // no duplicates.
        EXPECT_EQ(attributes.size(), 4u);
        return attributes.find("LineID")->second.get_value().extract_or_throw<std::uint32_t>();
    };
    auto const before = line_id();
    m_group.SetLoggerOptions(options);
    // Each get_value call on the LineID counter advances it by one. Getting before+1 shows that
    // the same counter survived reapplying.
    EXPECT_EQ(line_id(), before + 1);
}

TEST_F(LoggerGroupTest, edits_update_filters_and_sinks) {
    LoggerOptions options;
    options[Loggers::standard_error] = sink({SeverityLevel::error});
    options[Loggers::standard_output] = sink({SeverityLevel::message});
    m_group.SetLoggerOptions(options);

    // New decorations do not change an existing sink's layout.
    auto edited = m_group.GetLoggerOptions();
    edited[Loggers::standard_error].formatter_settings.show_channel = true;
    edited[Loggers::standard_error].severities.push_back(SeverityLevel::warning);
    // The output "w\n" has no channel shown, which confirms that only the filter changed. The
    // edited show_channel was not applied to the existing sink.
    m_group.updateSeverityFilters(edited);
    QUORVEL_LOG_WARNING << "w";
    EXPECT_EQ(m_err.text(), "w\n");

    // Custom channels: records at trace pass by channel name.
    m_group.AddCustomTrace("custom", {Loggers::standard_error});
    // Trace is not among standard_error's levels, so this record passes only through the channel
    // name.
    QUORVEL_LOG(custom, SeverityLevel::trace) << "t";
    EXPECT_EQ(m_err.text(), "w\nt\n");
    // boost::none applies the removal to every logger.
    m_group.RemoveCustomTrace("custom", boost::none);
    QUORVEL_LOG(custom, SeverityLevel::trace) << "t";
    EXPECT_EQ(m_err.text(), "w\nt\n");

    // Removing the last level of every sink switches logging off.
    m_group.RemoveSeverity(SeverityLevel::message, boost::none);
    // Message was standard_output's only level, so that sink becomes disabled.
    EXPECT_FALSE(m_group.GetLoggerOptions()[Loggers::standard_output].enabled);
    QUORVEL_LOG(message, SeverityLevel::message) << "m";
    EXPECT_EQ(m_out.text(), "");
    m_group.RemoveSeverity(SeverityLevel::error, std::vector<Loggers>{Loggers::standard_error});
    // standard_error still holds warning, so the core stays on.
    EXPECT_TRUE(boost::log::core::get()->get_logging_enabled());
    m_group.RemoveSeverity(SeverityLevel::warning, std::vector<Loggers>{Loggers::standard_error});
    EXPECT_FALSE(m_group.isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());

    // Adding a level brings a sink back, built from the current options.
    m_group.AddSeverity(SeverityLevel::message, {Loggers::standard_output});
    QUORVEL_LOG(message, SeverityLevel::message) << "back";
    EXPECT_EQ(m_out.text(), "back\n");
}

TEST_F(LoggerGroupTest, update_with_the_wrong_sink_kind_logs_an_error) {
    LoggerOptions options;
    // The function decoration is on here, so the group's own error lines carry the reporting
    // function's name.
    options[Loggers::standard_error] = sink({SeverityLevel::error}, [] {
        auto settings = bare();
        settings.show_function = true;
        return settings;
    }());
    m_group.SetLoggerOptions(options);
    // standard_error is a stream sink and main_file is a file sink, so both updates are the wrong
    // kind and are refused.
    m_group.updateFileSink(Loggers::standard_error, m_folder, "x", sink({SeverityLevel::info}));
    m_group.updateStreamSink(Loggers::main_file, sink({SeverityLevel::info}));
    EXPECT_EQ(m_err.text(),
              "common::logging::LoggerGroup::updateFileSink: Failed to update file sink - received wrong logger type\n"
              "common::logging::LoggerGroup::updateStreamSink: Failed to update file sink - received wrong logger "
              "type\n");
    // The refused file update created nothing in the folder.
    EXPECT_TRUE(files_in(m_folder).empty());
    auto const stored = m_group.GetLoggerOptions();
    // The stored options keep the original single level after both refused updates.
    EXPECT_EQ(stored[Loggers::standard_error].severities, std::vector<SeverityLevel>{SeverityLevel::error});
}

}  // namespace
}  // namespace common::logging
