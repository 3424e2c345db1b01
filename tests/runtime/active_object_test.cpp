/*
 * Exercises ActiveObject, a pool of worker threads fed through a bounded task queue, from
 * construction to destruction. Each test builds an object from a Config of name, exception
 * handler, thread count and queue size. It then sends tasks and checks ordering, blocking on a
 * full queue, the waiting done by flush and send_blocking, error routing to the handler,
 * thread-count limits, and what join and destruction do with queued tasks. The fixture makes
 * contract violations throw for each test and collects handler messages in order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/active_object/active_object.h"
#include "common/concurrency/flag.h"
#include "common/contract/contract.h"

namespace {

using common::ActiveObject;
using kravel::utils::concurrency::Flag;
using namespace std::chrono_literals;

// Errors the handler saw, in order.
struct HandlerLog {
    std::mutex mutex;
    std::vector<std::string> texts;
    // Returns a handler that captures this, so the log must outlive every object given it; the
    // fixture member does, since objects are test locals. The mutex guards texts because handlers
    // run on worker threads.
    ActiveObject::ExceptionHandler handler() {
        return [this](const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.emplace_back(e.what());
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

class ActiveObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switching contract violations to throwing lets EXPECT_ANY_THROW observe them; the old
        // policy is kept and restored in TearDown.
        m_previous = common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }
    common::contract::ContractViolationPolicy m_previous{};
    HandlerLog m_errors;
};

TEST_F(ActiveObjectTest, OneWorkerRunsTasksInOrderAndFlushWaitsForThem) {
    ActiveObject object({"ordered", m_errors.handler(), 1, 8});
    std::vector<int> seen;  // touched only by the worker until flush returns
    for (int i = 0; i < 200; ++i) {
        object.send([&seen, i] {
            // The last task is slowed so that a flush returning before the queue drained would
            // show fewer than 200 entries.
            if (i == 199) std::this_thread::sleep_for(20ms);
            seen.push_back(i);
        });
    }
    object.flush();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(ActiveObjectTest, WorkersTakeTheObjectsName) {
    ActiveObject object({"conn_state_ntfy", m_errors.handler(), 1, 4});
    char name[32] = {};
    // send_blocking returns only once the task has run, so the buffer is filled by the time it is
    // checked.
    object.send_blocking([&name] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
    EXPECT_STREQ(name, "conn_state_ntfy");
}

TEST_F(ActiveObjectTest, FullQueueBlocksTheSenderUntilATaskIsTaken) {
    const std::uint32_t queue_size = 3;
    ActiveObject object({"bounded", m_errors.handler(), 1, queue_size});
    auto gate = std::make_shared<Flag>();
    auto started = std::make_shared<Flag>();
    object.send([gate, started] {
        started->signal();
        gate->wait();
    });
    started->wait();  // the worker holds the gate task; the queue is empty again
    // With the worker busy, these sends fill the queue to its size.
    for (std::uint32_t i = 0; i < queue_size; ++i) object.send([] {});
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        object.send([] {});
        sent = true;
    });
    // After a pause, the extra send must still be blocked on the full queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    // Releasing the worker lets it take a queued task, which frees a slot so the blocked send
    // completes.
    gate->signal();
    sender.join();
    EXPECT_TRUE(sent.load());
    object.flush();
}

TEST_F(ActiveObjectTest, FlushWaitsForEveryWorker) {
    ActiveObject object({"pool", m_errors.handler(), 4, 16});
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        object.send([&done, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i + 1)));
            ++done;
        });
    }
    object.flush();
    // flush returned only after the slowest of the four tasks (40 ms) finished.
    EXPECT_EQ(done.load(), 4);
    // Concurrent flushes from several threads must not deadlock on each other.
    std::vector<std::thread> flushers;
    for (int i = 0; i < 4; ++i) {
        flushers.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                object.send([&done] { ++done; });
                object.flush();
            }
        });
    }
    for (auto& t : flushers) t.join();
    // Four threads each add 20 on top of the first 4.
    EXPECT_EQ(done.load(), 4 + 80);
}

TEST_F(ActiveObjectTest, ThrowingTaskReachesHandlerAndWorkerGoesOn) {
    ActiveObject object({"survivor", m_errors.handler(), 1, 8});
    object.send([] { throw std::logic_error("first"); });
    // A thrown non-std value reaches the handler as a generic message naming the thread.
    object.send([] { throw 42; });
    std::atomic<bool> later_ran{false};
    object.send([&later_ran] { later_ran = true; });
    object.flush();
    EXPECT_TRUE(later_ran.load());
    EXPECT_EQ(m_errors.get(), (std::vector<std::string>{"first", "Unhandled error thrown in thread: survivor"}));
}

TEST_F(ActiveObjectTest, SendBlockingReturnsAfterTheTaskEvenWhenItThrows) {
    ActiveObject object({"blocking", m_errors.handler(), 2, 8});
    std::atomic<bool> ran{false};
    object.send_blocking([&ran] {
        std::this_thread::sleep_for(20ms);
        ran = true;
    });
    EXPECT_TRUE(ran.load());
    // A throwing task still lets send_blocking return; its error goes to the handler, not to the
    // caller.
    object.send_blocking([] { throw std::runtime_error("boom"); });
    object.flush();
    EXPECT_EQ(m_errors.get(), (std::vector<std::string>{"boom"}));
}

TEST_F(ActiveObjectTest, ThreadCountOutsideRangeBreaksTheContract) {
    // 0 and 51 are rejected while 1 and 50 are accepted, so the allowed thread count runs from 1
    // to 50 inclusive.
    for (std::uint32_t threads : {0u, 51u}) {
        EXPECT_ANY_THROW(ActiveObject({"bad", m_errors.handler(), threads, 4})) << threads;
    }
    for (std::uint32_t threads : {1u, 50u}) {
        ActiveObject object({"good", m_errors.handler(), threads, 4});
        object.flush();
    }
}

TEST_F(ActiveObjectTest, AfterJoinFlushBreaksTheContractAndTasksAreDropped) {
    auto object = std::make_unique<ActiveObject>(ActiveObject::Config{"joined", m_errors.handler(), 2, 2});
    std::atomic<int> ran{0};
    object->send([&ran] { ++ran; });
    object->join();
    EXPECT_EQ(ran.load(), 1);  // queued before join, so it ran
    // After join, flush breaks the contract and so throws under the fixture's policy.
    EXPECT_ANY_THROW(object->flush());
    // More sends than the queue holds: none waits, none runs.
    auto destroyed = std::make_shared<int>(0);
    // Five sends exceed the queue size of 2 yet return at once; the final use_count of 1 shows
    // each of these tasks was destroyed without running.
    for (int i = 0; i < 5; ++i) object->send([&ran, destroyed] { ++ran; });
    object->send_blocking([&ran] { ++ran; });
    // A second join is accepted.
    object->join();
    object.reset();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(destroyed.use_count(), 1);
}

TEST_F(ActiveObjectTest, JoinRunsWhatCameBeforeAndDestructionDropsTheRest) {
    auto gate = std::make_shared<Flag>();
    auto started = std::make_shared<Flag>();
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    auto object = std::make_unique<ActiveObject>(ActiveObject::Config{"dropper", m_errors.handler(), 1, 10});
    object->send([gate, started] {
        started->signal();
        gate->wait();
    });
    started->wait();
    for (int i = 0; i < 3; ++i) object->send([&ran, token] { ++ran; });
    // join runs on its own thread because it waits for the worker, which the gate still holds.
    std::thread joiner([&object] { object->join(); });
    std::this_thread::sleep_for(50ms);  // the stop task is now queued behind the three
    // These two land behind the stop task, so they never run.
    for (int i = 0; i < 2; ++i) object->send([&ran, token] { ++ran; });
    gate->signal();
    joiner.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(token.use_count(), 3);  // the two late tasks wait, unrun
    object.reset();
    EXPECT_EQ(ran.load(), 3);
    // Destruction drops the two waiting tasks, releasing their token copies.
    EXPECT_EQ(token.use_count(), 1);
}

using ActiveObjectDeathTest = ActiveObjectTest;

TEST_F(ActiveObjectDeathTest, DefaultHandlerLogsAndEndsTheProcess) {
    // The threadsafe style re-runs the test binary for the death test, which is needed because the
    // process has worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null handler selects the default one, which prints the error and ends the process;
    // EXPECT_DEATH matches the message against stderr.
    EXPECT_DEATH(
        {
            ActiveObject object({"fatal", nullptr, 1, 4});
            object.send([] { throw std::runtime_error("task failed"); });
            object.flush();
        },
        "task failed");
}

}  // namespace
