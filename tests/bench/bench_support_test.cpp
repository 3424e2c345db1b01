#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether `pid` is still a child of this process that nobody has reaped: a
// PID reaped may already belong to another process, which a kill would hit.
bool unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool listed(pid_t pid) {
    const auto& children = bench_support::detail::stop_clean_up().children;
    return std::find(children.begin(), children.end(), pid) != children.end();
}

// The signal thread kills every listed child while it holds the list. So,
// while the list is held here, `call` on another thread must leave a listed
// child unreaped; once the list is free again it ends, with the child reaped
// and gone from the list.
void expect_no_reap_while_listed(pid_t pid, const std::function<void()>& call) {
    auto& state = bench_support::detail::stop_clean_up();
    std::unique_lock<std::mutex> holding(state.mutex);
    std::thread caller(call);
    // Long enough for the call to reach its reap on a loaded machine.
    const auto until = Clock::now() + std::chrono::milliseconds(700);
    bool kept = true;
    while (kept && Clock::now() < until) {
        kept = !listed(pid) || unreaped(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(kept) << "child " << pid << " was reaped while still listed";
    holding.unlock();
    caller.join();
    holding.lock();
    EXPECT_FALSE(listed(pid));
    EXPECT_FALSE(unreaped(pid));
}

TEST(BenchChildren, AChildThatEndedIsReapedOnlyAsItLeavesTheList) {
    const pid_t pid = bench_support::spawn({"/bin/true"});
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!has_ended(pid) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(has_ended(pid));
    bool ended = false;
    expect_no_reap_while_listed(pid, [&] { ended = bench_support::child_has_ended(pid); });
    EXPECT_TRUE(ended);
}

TEST(BenchChildren, AChildThatIsEndedIsReapedOnlyAsItLeavesTheList) {
    const pid_t pid = bench_support::spawn({"/bin/sleep", "60"});
    EXPECT_FALSE(bench_support::child_has_ended(pid));
    expect_no_reap_while_listed(pid, [pid] { bench_support::end_child(pid); });
}

}  // namespace
