#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <functional>
#include <thread>


#include <sys/wait.h>
#include <unistd.h>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/flush.h"
#include "common/diagnostics/tracing/testability.h"

// The process-wide trace writer owns a thread. Neither exiting while other threads
// still trace nor exiting a forked child may hang or crash.
namespace {

namespace tracing = common::diagnostics::tracing;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_ALLOCATOR = true;
#else
constexpr bool SANITIZED_ALLOCATOR = false;
#endif

void enable(const char* rules) {
    std::istringstream input(rules);
    tracing::testability::configure_trace_domains(input);
}

// Waits for a child at most `limit`; false when it had to be killed.
bool wait_for_child(pid_t pid, int& status, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

class ExitAndFork : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitAndFork, ExitWritesQueuedLinesAndSurvivesThreadsStillTracing) {
    EXPECT_EXIT(
        {
            enable("exiting::* stderr\nbusy::* custom\n");
            auto busy = tracing::details::create_trace_context("busy::Domain");
            std::atomic<bool> started{false};
            for (int i = 0; i < 4; ++i) {
                std::thread([busy, &started] {
                    for (;;) {
                        busy->write_message("loop", std::string(200, 'x'));
                        started = true;
                    }
                }).detach();
            }
            while (!started) std::this_thread::yield();
            tracing::details::create_trace_context("exiting::Domain")->write_message("f", "last words");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "exiting::Domain::f \\[TRACE\\]  last words");
}

TEST_F(ExitAndFork, ForkedChildThatTracesExitsNormally) {
    enable("forking::* custom\n");
    auto context = tracing::details::create_trace_context("forking::Domain");
    // The writer exists before any fork: a fork while another thread is still
    // creating a process-wide object leaves the child waiting for it forever.
    tracing::flush();
    std::atomic<bool> stop{false};
    std::thread tracer([&] {
        // The sanitizer's allocator is not fork-safe: a child forked while another
        // thread allocates can hang in malloc whatever the library does. There the
        // parent stays quiet while it forks.
        while (!stop && !SANITIZED_ALLOCATOR) context->write_message("parent", "line");
    });
    auto stop_tracer = [&] {
        stop = true;
        if (tracer.joinable()) tracer.join();
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{stop_tracer};
    std::this_thread::sleep_for(20ms);

    for (int round = 0; round < 5; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 2000; ++i) context->write_message("child", "line");
            tracing::flush();
            std::exit(0);
        }
        int status = 0;
        ASSERT_TRUE(wait_for_child(pid, status, 20s)) << "forked child hung";
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    stop_tracer();
    tracing::flush();  // the parent's writer still works
}

}  // namespace
