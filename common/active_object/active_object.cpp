#include "common/active_object/active_object.h"

#include <memory>
#include <stdexcept>

#include <gsl/util>

#include "common/concurrency/flag.h"
#include "common/concurrency/latch.h"
#include "common/contract/contract.h"
#include "common/logging/loggers.h"
#include "plim/util/thread_name.h"

namespace common {

namespace {

using kravel::utils::AsyncQueueStatus;
using kravel::utils::concurrency::Flag;
using kravel::utils::concurrency::Latch;

void default_exception_handler(const std::exception& e) {
    QUORVEL_LOG_ERROR << e.what();
    // Called inside the worker's catch block: this rethrows what the task threw,
    // which ends the process.
    throw;
}

// A handler that throws cannot be recovered from on a worker; noexcept turns that
// into std::terminate right here, with the exception still described.
void call_handler(const ActiveObject::ExceptionHandler& handler, const std::exception& e) noexcept {
    handler(e);
}

// Runs the caller's task and then signals the waiting sender. It also signals when
// destroyed unrun, so a sender never waits for a task that was dropped.
class CompletionWrapper {
public:
    CompletionWrapper(ActiveObject::Task task, std::shared_ptr<Flag> flag)
        : m_task(std::move(task)), m_flag(std::move(flag)) {}
    CompletionWrapper(CompletionWrapper&& other) noexcept
        : m_task(std::move(other.m_task)), m_flag(std::move(other.m_flag)) {}
    CompletionWrapper& operator=(CompletionWrapper&&) = delete;
    ~CompletionWrapper() { signal(); }

    void operator()() {
        auto done = gsl::finally([this] { signal(); });
        m_task();
    }

private:
    void signal() {
        if (m_flag) {
            m_flag->signal();
        }
    }

    ActiveObject::Task m_task;
    std::shared_ptr<Flag> m_flag;
};

}  // namespace

ActiveObject::ActiveObject(const Config& config)
    : m_queue(static_cast<std::uint64_t>(config.queue_size) + 1, "queue"),
      m_name(config.name),
      m_num_threads(config.num_threads) {
    QUORVEL_CONTRACT_MSG(m_num_threads > 0 && m_num_threads <= MAX_NUM_THREADS,
                         "num_threads must be in range 1..MAX_NUM_THREADS");
    launch_threads(config.exception_handler);
}

ActiveObject::~ActiveObject() {
    // A failure here cannot be reported to anyone; ending the process is the
    // documented outcome.
    [this]() noexcept { join(); }();
    m_queue.terminate();
    m_queue.clear();
}

void ActiveObject::launch_threads(ExceptionHandler handler) {
    if (!handler) {
        handler = default_exception_handler;
    }
    m_threads.reserve(m_num_threads);
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        m_live_workers.fetch_add(1);
        try {
            m_threads.emplace_back([this, handler] { worker_body(handler); });
        } catch (...) {
            m_live_workers.fetch_sub(1);
            // Workers already started end through join; the caller sees the system error.
            join();
            throw;
        }
    }
}

void ActiveObject::worker_body(const ExceptionHandler& handler) {
    // The last worker to end closes the queue, so that senders waiting for room and
    // later senders give up instead of waiting for a worker that will never come.
    auto leave = gsl::finally([this] {
        if (m_live_workers.fetch_sub(1) == 1) {
            m_queue.close();
        }
    });
    try {
        run(m_name, handler);
    } catch (const std::exception& e) {
        call_handler(handler, e);
    } catch (...) {
        call_handler(handler, std::runtime_error("Unhandled error thrown in thread: " + m_name));
    }
}

void ActiveObject::run(const std::string& name, const ExceptionHandler& handler) {
    plim::util::set_thread_name(name.c_str());
    while (!m_done.load(std::memory_order_relaxed)) {
        Task task;
        const auto res = m_queue.pop(task);
        QUORVEL_CONTRACT_MSG(res == kravel::utils::AsyncQueueStatus::Success, "ActiveObject queue was terminated");
        try {
            task();
        } catch (const std::exception& e) {
            call_handler(handler, e);
        } catch (...) {
            call_handler(handler, std::runtime_error("Unhandled error thrown in thread: " + name));
        }
    }
}

bool ActiveObject::push(Task&& task) {
    const auto res = m_queue.push(std::move(task));
    if (res == AsyncQueueStatus::Closed && m_live_workers.load() == 0) {
        return false;  // every worker has ended: the task could never run
    }
    QUORVEL_CONTRACT_MSG(res == kravel::utils::AsyncQueueStatus::Success, "ActiveObject queue was terminated");
    return true;
}

void ActiveObject::send(Task task) {
    push(std::move(task));
}

void ActiveObject::send_blocking(Task task) {
    auto flag = std::make_shared<Flag>();
    push(CompletionWrapper(std::move(task), flag));
    flag->wait();
}

void ActiveObject::flush() {
    QUORVEL_CONTRACT_MSG(!m_done.load(std::memory_order_relaxed), "Cannot flush an inactive active object.");
    // Two interleaved flushes would each hold workers the other's latch waits for.
    std::lock_guard<std::mutex> lock(m_flush_mutex);
    auto latch = std::make_shared<Latch>(m_num_threads);
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        // Each barrier holds its worker until all are taken, so every worker has
        // finished what it took before the flush.
        const bool queued = push([latch] {
            latch->count_down();
            latch->wait();
        });
        if (!queued) {
            return;  // no worker is left to run the barriers
        }
    }
    latch->wait();
}

void ActiveObject::join() {
    std::lock_guard<std::mutex> lock(m_join_mutex);
    if (m_live_workers.load() != 0) {
        for (std::uint32_t i = 0; i < m_num_threads; ++i) {
            push([this] { m_done.store(true, std::memory_order_relaxed); });
        }
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace common
