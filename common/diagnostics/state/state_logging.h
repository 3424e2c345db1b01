#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/diagnostics/state/registered_provider_token.h"
#include "common/diagnostics/state/state_record.h"
#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::state {

class StateProvider;

namespace context {

// The process-wide registry of state providers, by name. It does not own them: a
// provider resets its token before it goes away.
class StateLogging : private tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& context();

    void add(StateProvider* provider, const std::string& name);
    void remove(StateProvider* provider, const std::string& name);

    // One section per provider, names in ascending order. A provider that throws
    // gets the error recorded in its section; the collection goes on.
    std::vector<StateRecord> get_state() const;

private:
    StateLogging() = default;
    ~StateLogging() = delete;

    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<StateProvider*>> m_providers;
};

RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name);

// The state of every registered provider, formatted.
std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter);

}  // namespace context
}  // namespace common::diagnostics::state
