/*
 * Checks which trace file id the builder keeps, running each case in a death-test child so its
 * initialise is the first in that process. The child sets the id "kept", applies the case's own
 * setter, initialises, writes one entry and reads back the trace file name. The name must start
 * with this program's name followed by the expected id. A second test checks that a domains file
 * that cannot be read produces exactly one info log line naming it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "common/diagnostics/tracing/context_builder.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/flush.h"
#include "common/diagnostics/tracing/testability.h"
#include "log_capture.h"

// The id the builder keeps is only visible in the name of a trace file after the
// first initialise, so each id gets its check through a fresh process.
namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;

// The folder is new for each process, so after one entry and a flush the loop ends holding the
// name of the only file in it.
std::string file_name_after_initialise(const std::function<void(tracing::AbstractContextBuilder&)>& configure) {
    const auto folder = fs::temp_directory_path() / ("builder_id_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto& builder = tracing::context();
    builder.using_trace_output_folder(folder.string()).with_trace_file_unique_id("kept");
    configure(builder);
    builder.initialise();
    tracing::testability::set_default_trace_mode(tracing::TraceMode::trace_file);
    tracing::testability::set_enabled_trace_domains("ids::Domain");
    tracing::details::create_trace_context("ids::Domain")->write_entry("f");
    tracing::flush();
    std::string name;
    for (const auto& entry : fs::directory_iterator(folder)) name = entry.path().filename().string();
    fs::remove_all(folder);
    return name;
}

// name labels the generated test, configure runs after "kept" has been set, and expected_id is the
// id the file name must carry.
struct Case {
    const char* name;
    std::function<void(tracing::AbstractContextBuilder&)> configure;
    const char* expected_id;
};

class UniqueId : public ::testing::TestWithParam<Case> {};

TEST_P(UniqueId, NamesTheTraceFile) {
    const auto& c = GetParam();
    EXPECT_EXIT(
        {
            const auto name = file_name_after_initialise(c.configure);
            const std::string expected = std::string("runtime_context_builder_unique_id_test_") + c.expected_id + "_";
            std::exit(name.rfind(expected, 0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Letters, digits, dot, dash and underscore are accepted; a space, slash or colon leaves the
// earlier id "kept" in place; a negative number is written with its sign.
INSTANTIATE_TEST_SUITE_P(
    Ids, UniqueId,
    ::testing::Values(
        Case{"portable", [](auto& b) { b.with_trace_file_unique_id(std::string("a-Z.9_x")); }, "a-Z.9_x"},
        Case{"blank", [](auto& b) { b.with_trace_file_unique_id(std::string("a b")); }, "kept"},
        Case{"slash", [](auto& b) { b.with_trace_file_unique_id(std::string("../x")); }, "kept"},
        Case{"colon", [](auto& b) { b.with_trace_file_unique_id(std::string("c:d")); }, "kept"},
        Case{"negative_number", [](auto& b) { b.with_trace_file_unique_id(-5); }, "-5"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ContextBuilderDomainsFile, UnreadableFileIsReportedOnce) {
    EXPECT_EXIT(
        {
            runtime_test::LogCapture capture;
            tracing::context().with_trace_domains_file("/no/such/domains").initialise();
            const auto lines = capture.lines();
            const bool ok = lines.size() == 1 &&
                            lines[0] == "info|3|virtual void ContextBuilder::initialise()|"
                                        "Could not read trace configuration file: /no/such/domains";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
