#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/async_queue.h"
#include "plim/util/move_only_function.h"

namespace common {

// A named pool of worker threads draining one bounded FIFO of tasks. With one
// worker, tasks run one at a time in the order they were sent.
//
// A task that throws is handed to the exception handler on its worker, which then
// goes on with the next task. Without a handler of its own, the object logs the
// exception and ends the process.
class ActiveObject {
public:
    using Task = plim::util::move_only_function<void()>;
    using ExceptionHandler = std::function<void(const std::exception&)>;

    static constexpr std::uint32_t MAX_NUM_THREADS = 50;

    struct Config {
        std::string name;                    // also the name of every worker thread
        ExceptionHandler exception_handler;  // empty: log and end the process
        std::uint32_t num_threads = 1;       // 1..MAX_NUM_THREADS
        std::uint32_t queue_size = 1000;     // tasks that may wait; at least 1
    };

    explicit ActiveObject(const Config& config);
    // Runs what was queued before, stops the workers and drops what is left.
    ~ActiveObject();

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;
    ActiveObject(ActiveObject&&) = delete;
    ActiveObject& operator=(ActiveObject&&) = delete;

    // Returns once the task is queued; waits while the queue is full. Once every
    // worker has ended (after join), the task is dropped, since nothing would run it.
    void send(Task task);
    // Returns once the task has run or thrown on a worker.
    void send_blocking(Task task);
    // Returns once every task sent before the call has finished.
    void flush();
    // Lets the workers finish what is queued, then ends and joins them. Must not be
    // called from a worker of this object.
    void join();

private:
    void launch_threads(ExceptionHandler handler);
    void worker_body(const ExceptionHandler& handler);
    void run(const std::string& name, const ExceptionHandler& handler);
    // False when the task was dropped because no worker is left.
    bool push(Task&& task);

    kravel::utils::AsyncQueue<Task> m_queue;
    std::vector<std::thread> m_threads;
    std::string m_name;
    std::uint32_t m_num_threads;
    std::atomic<bool> m_done{false};
    std::mutex m_flush_mutex;
    std::atomic<std::uint32_t> m_live_workers{0};
    std::mutex m_join_mutex;
};

}  // namespace common
