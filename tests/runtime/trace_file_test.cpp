/*
 * Exercises tracing to files. The folder comes from ZOL_BASECALL_TRACE_FOLDER, and file names join
 * the program name, a tracing id, a timestamp and a sequence number. A new file starts after
 * ROLL_OVER_SIZE bytes, and TraceFile will not open through a symbolic link. g_folder_ready calls
 * env_folder during static initialisation, so the variable is set before the writer singleton
 * reads it. The two fixture tests share the folder in order, since the second expects exactly the
 * one file the first left. The suite then removes the folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/enabled_trace_context.h"
#include "common/diagnostics/tracing/flush.h"
#include "common/diagnostics/tracing/trace_file.h"

// The trace folder comes from the environment when the writer is created, which
// happens once per process: this program sets it before anything traces.
namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;
using tracing::details::ActiveTraceContext;

const fs::path& env_folder() {
    // A function-local static makes the folder creation and setenv happen exactly once, whichever
    // caller comes first. Any existing folder at that path is cleared first.
    static const fs::path folder = [] {
        auto path = fs::temp_directory_path() / ("trace_env_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        ::setenv("ZOL_BASECALL_TRACE_FOLDER", path.c_str(), 1);
        return path;
    }();
    return folder;
}
// Calling env_folder here, during static initialisation, sets the variable before any test creates
// the writer.
const bool g_folder_ready = !env_folder().empty();

// Sorting puts sequence numbers _0 and _1 in order; a missing folder gives an empty list.
std::vector<fs::path> trace_files(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class TraceFileOutput : public ::testing::Test {
protected:
    static void TearDownTestSuite() { fs::remove_all(env_folder()); }
};

TEST_F(TraceFileOutput, EnvironmentFolderWinsAndTheLastIdNamesTheFile) {
    ASSERT_TRUE(g_folder_ready);
    const auto other = fs::temp_directory_path() / ("trace_other_" + std::to_string(::getpid()));
    auto& writer = ActiveTraceContext::instance();
    // The folder passed here loses to the environment folder, and an empty id does not replace an
    // earlier non-empty one, so the file is named with "second".
    writer.set_file_tracing_info(other.string(), "first");
    writer.set_file_tracing_info("", "second");
    writer.set_file_tracing_info("", "");
    tracing::details::EnabledTraceContext context("files::Domain::", TraceMode::trace_file);
    context.write_entry("open");
    context.write_message("open", "body");
    // flush makes the queued lines reach the file before it is read.
    tracing::flush();

    EXPECT_FALSE(fs::exists(other));
    const auto files = trace_files(env_folder());
    ASSERT_EQ(files.size(), 1u);
    // The name ends with the id, a date and time stamp, and sequence number 0 for the first file.
    EXPECT_THAT(files[0].filename().string(),
                ::testing::MatchesRegex(
                    "runtime_trace_file_test_second_[0-9]{4}-[0-9]{2}-[0-9]{2}_T[0-9]{2}-[0-9]{2}-[0-9]{2}_0\\.trace"));
    std::ifstream in(files[0]);
    std::string first, second, extra;
    std::getline(in, first);
    std::getline(in, second);
    // Entry lines carry "[ENTER]" after the qualified method name. Message lines carry "[TRACE]",
    // two spaces, then the text.
    EXPECT_NE(first.find(" files::Domain::open [ENTER] "), std::string::npos) << first;
    EXPECT_NE(second.find(" files::Domain::open [TRACE]  body"), std::string::npos) << second;
    EXPECT_FALSE(std::getline(in, extra));

    // An id set after the file opened does not rename it.
    writer.set_file_tracing_info("", "third");
    context.write_message("open", "more");
    tracing::flush();
    EXPECT_EQ(trace_files(env_folder()).size(), 1u);
}

TEST_F(TraceFileOutput, RollsOverOnceTheFileReachesSevenMebibytes) {
    tracing::details::EnabledTraceContext context("files::Roll::", TraceMode::trace_file);
    const std::string payload(1000, 'p');
    const auto before = trace_files(env_folder());
    ASSERT_EQ(before.size(), 1u);
    const auto start_size = fs::file_size(before[0]);
    // A line is the payload plus under 120 bytes of time, thread and names; count
    // low so that the file surely passes the limit.
    const std::uint64_t line_size = payload.size() + 120;
    // Counting each line as only the payload overestimates the lines needed, and 20 more ensure
    // the limit is crossed. For example, with a 7,340,032-byte limit and 300 bytes already
    // written: (7,340,032 − 300) / 1000 + 20 = 7,359 lines.
    const std::uint64_t lines = (ActiveTraceContext::ROLL_OVER_SIZE - start_size) / payload.size() + 20;
    for (std::uint64_t i = 0; i < lines; ++i) context.write_message("w", payload);
    tracing::flush();

    const auto files = trace_files(env_folder());
    ASSERT_EQ(files.size(), 2u);
    const auto first_name = files[0].filename().string();
    const auto second_name = files[1].filename().string();
    // Both names match up to their last seven characters, "0.trace" against "1.trace", so only the
    // sequence number changes on roll-over.
    EXPECT_EQ(first_name.substr(0, first_name.size() - 7), second_name.substr(0, second_name.size() - 7));
    EXPECT_EQ(second_name.substr(second_name.size() - 7), "1.trace");
    const auto first_size = fs::file_size(files[0]);
    // Roll-over happens after the write that crosses the limit. The first file therefore holds at
    // least the limit and exceeds it by less than one line.
    EXPECT_GE(first_size, ActiveTraceContext::ROLL_OVER_SIZE);
    EXPECT_LT(first_size, ActiveTraceContext::ROLL_OVER_SIZE + line_size);
    EXPECT_GT(fs::file_size(files[1]), 0u);
}

TEST(TraceFile, RefusesASymbolicLinkAtTheFinalComponent) {
    const auto folder = fs::temp_directory_path() / ("trace_link_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto target = folder / "target.txt";
    std::ofstream(target) << "keep\n";
    fs::create_symlink(target, folder / "link.trace");

    // TraceFile refuses a path whose last component is a symbolic link, and one whose folder is
    // missing. On a plain file it appends, and position reports the bytes in the file.
    tracing::details::TraceFile file;
    EXPECT_FALSE(file.open((folder / "link.trace").string()));
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.open((folder / "missing" / "x.trace").string()));

    ASSERT_TRUE(file.open((folder / "real.trace").string()));
    EXPECT_TRUE(file.write("abc\n"));
    EXPECT_EQ(file.position(), 4u);
    file.close();
    ASSERT_TRUE(file.open((folder / "real.trace").string()));
    EXPECT_EQ(file.position(), 4u);  // appends after what is there
    file.close();

    // The link's target still holds only its original line, so the refused open wrote nothing
    // through the link.
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep");
    fs::remove_all(folder);
}

}  // namespace
