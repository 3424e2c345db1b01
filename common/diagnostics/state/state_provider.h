#pragma once

namespace common::diagnostics::state {

class StateLogger;

// Implemented by long-lived objects that can describe their state on request. A
// provider guards its own state while reporting and must not register or
// unregister providers from inside report_state.
class StateProvider {
public:
    virtual ~StateProvider() = default;
    virtual void report_state(StateLogger& logger) const = 0;
};

}  // namespace common::diagnostics::state
