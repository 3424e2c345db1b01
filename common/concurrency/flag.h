#pragma once

#include "common/concurrency/latch.h"

namespace kravel::utils::concurrency {

// One-shot signal: a latch counted to 1. Signalling twice changes nothing.
class Flag {
public:
    Flag() = default;

    void signal() { m_latch.count_down(); }
    void wait() { m_latch.wait(); }
    bool is_signalled() const { return m_latch.count() == 0; }

private:
    Latch m_latch{1};
};

}  // namespace kravel::utils::concurrency
