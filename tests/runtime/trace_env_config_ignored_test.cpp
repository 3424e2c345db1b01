#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics/tracing/context_builder.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/testability.h"

// An environment domains file that is not a regular file of sane size (here a FIFO,
// which would block a reader forever) is ignored, and the builder's file applies.
namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;

const fs::path g_fifo = [] {
    auto path = fs::temp_directory_path() / ("env_fifo_" + std::to_string(::getpid()));
    ::mkfifo(path.c_str(), 0600);
    ::setenv("ZOL_BASECALL_TRACE_CONFIG", path.c_str(), 1);
    return path;
}();

TEST(TraceEnvironmentConfig, NonRegularFileIsIgnored) {
    ASSERT_TRUE(fs::is_fifo(g_fifo));
    EXPECT_FALSE(tracing::details::create_trace_context("fifo::Domain")->is_active());

    const auto builder_file = fs::temp_directory_path() / ("builder_domains_" + std::to_string(::getpid()));
    std::ofstream(builder_file) << "builder::* stdout\n";
    tracing::context().with_trace_domains_file(builder_file.string()).initialise();
    EXPECT_TRUE(tracing::details::create_trace_context("builder::Domain")->is_active());
    fs::remove(builder_file);
    fs::remove(g_fifo);
}

TEST(TraceEnvironmentConfig, OversizedFileIsIgnored) {
    // Runs in a re-executed copy of this program, where no rule has been read yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto big = fs::temp_directory_path() / ("env_big_" + std::to_string(::getpid()));
            {
                std::ofstream out(big);
                out << "big::* stdout\n" << std::string(2 * 1024 * 1024, '#') << "\n";
            }
            ::setenv("ZOL_BASECALL_TRACE_CONFIG", big.c_str(), 1);
            const bool active = tracing::details::create_trace_context("big::Domain")->is_active();
            fs::remove(big);
            fs::remove(g_fifo);
            std::exit(active ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
