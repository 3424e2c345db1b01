/*
 * Tests the process-wide trace context builder, whose settings count only up to its first
 * initialise. The first test sets a fresh folder, an id, a domains file and a custom writer, then
 * initialises. It then changes every setting and initialises again. Writing one entry must put a
 * trace file carrying the first id only in the first folder, and log nothing. Switching the
 * default mode to custom then shows the registered writer receiving lines. The second test runs
 * the setters and initialise from four threads at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/diagnostics/tracing/context_builder.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/flush.h"
#include "common/diagnostics/tracing/testability.h"
#include "log_capture.h"

// Only the first initialise in a process takes effect, so this program holds the
// builder's tests. Its environment names neither a folder nor a domains file.
namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;

// Appending the process id keeps parallel test processes apart, and remove_all clears leftovers of
// an earlier run before the folder is recreated.
fs::path make_folder(const std::string& name) {
    auto folder = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(ContextBuilder, OnlyTheFirstInitialiseTakesEffect) {
    // The builder must be the only source of configuration here, so the test stops early if a
    // configuration or trace folder comes from the environment.
    ASSERT_FALSE(tracing::testability::environment_config_exists());
    ASSERT_EQ(std::getenv("ZOL_BASECALL_TRACE_FOLDER"), nullptr);
    const auto first = make_folder("builder_first");
    const auto second = make_folder("builder_second");
    const auto domains = first / "domains.txt";
    std::ofstream(domains) << "builder::* trace_file\n";

    std::string seen;
    auto& builder = tracing::context();
    builder.using_trace_output_folder(first.string())
        .with_trace_file_unique_id("run-1.a_B")
        .with_trace_domains_file(domains.string())
        .with_custom_trace_writer([&seen](const std::string& line) { seen += line; });
    builder.initialise();

    // None of these settings applies, so the domains path that does not exist produces no report
    // in the capture below.
    builder.using_trace_output_folder(second.string()).with_trace_file_unique_id(7).with_trace_domains_file("/nope");
    runtime_test::LogCapture capture;
    builder.initialise();
    EXPECT_TRUE(capture.lines().empty());

    // builder::Domain matches the builder::* trace_file rule from the first domains file, so the
    // context is active and writes to a file.
    auto context = tracing::details::create_trace_context("builder::Domain");
    ASSERT_TRUE(context->is_active());
    context->write_entry("f");
    tracing::flush();
    EXPECT_EQ(count_files(first), 2u);  // the domains file and one trace file
    EXPECT_EQ(count_files(second), 0u);
    bool named = false;
    for (const auto& entry : fs::directory_iterator(first)) {
        // The id sits between underscores in the file name, as in _run-1.a_B_.
        named |= entry.path().filename().string().find("_run-1.a_B_") != std::string::npos;
    }
    EXPECT_TRUE(named);

    // The builder's writer became the custom writer.
    tracing::testability::set_default_trace_mode(tracing::TraceMode::custom);
    // With custom as the default mode, this entry goes to the writer given before the first
    // initialise, which appends it to seen.
    tracing::testability::set_enabled_trace_domains("builder::Custom*");
    tracing::details::create_trace_context("builder::CustomDomain")->write_entry("g");
    tracing::flush();
    EXPECT_NE(seen.find("builder::CustomDomain::g [ENTER] "), std::string::npos) << seen;

    fs::remove_all(first);
    fs::remove_all(second);
}

TEST(ContextBuilder, SettersFromSeveralThreadsDoNotRace) {
    // Several clients may be configured at once; the builder guards its settings.
    auto& builder = tracing::context();
    // Four threads each repeat the whole chain of setters plus initialise 200 times; the test
    // checks only that this finishes without failure.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&builder, t] {
            for (int i = 0; i < 200; ++i) {
                builder.with_trace_file_unique_id("client" + std::to_string(t))
                    .with_trace_file_unique_id(i)
                    .using_trace_output_folder("/tmp/unused" + std::to_string(t))
                    .with_trace_domains_file("")
                    .with_custom_trace_writer([](const std::string&) {});
                builder.initialise();
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
