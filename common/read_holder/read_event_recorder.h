#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace common::diagnostics::timings {

using ReadEventId = std::uint16_t;
using EventMode = std::uint8_t;
using Timestamps =
    std::vector<std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>>;

// Records per-read timing events. The library has no implementation of its
// own: a read holder only owns and forwards to one that its user installed.
class ReadEventRecorder {
public:
    virtual ~ReadEventRecorder() = default;
    virtual void create_read_event(ReadEventId event, EventMode mode) = 0;
    virtual const Timestamps& get_timestamps() const = 0;
    // A new recorder, owned by the caller, continuing from a copy of this one's state.
    virtual std::unique_ptr<ReadEventRecorder> clone() const = 0;
};

}  // namespace common::diagnostics::timings
