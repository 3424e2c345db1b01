#pragma once

#include "support/proc_status.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

namespace test_support {

// A sanitizer's allocator keeps freed memory and shadows the rest: resident
// memory says nothing of what the code under test holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The peak resident memory of this process from construction to stop(): the
// kernel's own peak when it could be reset, else VmRSS sampled every few
// milliseconds. Crossing `excess_kb` calls `on_excess` once, so that a client
// that does hold memory without bound is stopped before it takes the machine.
class ResidentPeak {
public:
    ResidentPeak(uint64_t excess_kb, std::function<void()> on_excess)
            : m_excess_kb(excess_kb), m_on_excess(std::move(on_excess)) {
        // Memory freed by earlier tests is handed back, so that it does not
        // count as this one's.
        ::malloc_trim(0);
        std::ofstream clear_refs("/proc/self/clear_refs");
        clear_refs << "5" << std::flush;
        m_kernel_peak = bool(clear_refs);
        m_start_kb = proc_status("VmRSS");
        m_peak_kb = m_start_kb;
        m_sampler = std::thread([this] { sample(); });
    }
    ~ResidentPeak() { stop(); }

    uint64_t stop() {
        if (m_sampler.joinable()) {
            m_done = true;
            m_sampler.join();
            if (m_kernel_peak) {
                m_peak_kb = std::max(m_peak_kb.load(), proc_status("VmHWM"));
            }
        }
        return m_peak_kb;
    }
    uint64_t start_kb() const { return m_start_kb; }

private:
    void sample() {
        bool stopped = false;
        while (!m_done) {
            const uint64_t now = proc_status("VmRSS");
            m_peak_kb = std::max(m_peak_kb.load(), now);
            if (!stopped && now > m_excess_kb) {
                stopped = true;
                m_on_excess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    uint64_t m_excess_kb;
    std::function<void()> m_on_excess;
    bool m_kernel_peak = false;
    uint64_t m_start_kb = 0;
    std::atomic<uint64_t> m_peak_kb{0};
    std::atomic<bool> m_done{false};
    std::thread m_sampler;
};

}  // namespace test_support
