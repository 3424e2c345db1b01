/*
 * Checks that rules come from the file named by ZOL_BASECALL_TRACE_CONFIG, and that a domains file
 * given later through the context builder does not replace them. The file is written and the
 * variable set during static initialisation, before any test runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "common/diagnostics/tracing/context_builder.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/testability.h"
#include "log_capture.h"

// "ZOL_BASECALL_TRACE_CONFIG" is read once, when the rules are first needed, so
// this program sets it before anything traces.
namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;

// Writes the rules file at a per-process path: "env::*" enables every env domain on stdout, and
// "env::Quiet exclude" turns one of them off.
const fs::path g_config = [] {
    auto path = fs::temp_directory_path() / ("env_domains_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path) << "# from the environment\nenv::* stdout\nenv::Quiet exclude\n";
    ::setenv("ZOL_BASECALL_TRACE_CONFIG", path.c_str(), 1);
    return path;
}();

TEST(TraceEnvironmentConfig, EnvironmentFileRulesAndBuilderFileIsNotRead) {
    EXPECT_TRUE(tracing::testability::environment_config_exists());
    EXPECT_TRUE(tracing::details::create_trace_context("env::Loud")->is_active());
    EXPECT_FALSE(tracing::details::create_trace_context("env::Quiet")->is_active());
    EXPECT_FALSE(tracing::details::create_trace_context("other::Domain")->is_active());

    const auto builder_file = fs::temp_directory_path() / ("builder_domains_" + std::to_string(::getpid()));
    std::ofstream(builder_file) << "other::* stdout\n";
    // The environment file has already supplied the rules, so the builder's file is not read and
    // "other::Later" stays inactive.
    tracing::context().with_trace_domains_file(builder_file.string()).initialise();
    EXPECT_FALSE(tracing::details::create_trace_context("other::Later")->is_active());
    fs::remove(builder_file);
    fs::remove(g_config);
}

}  // namespace
