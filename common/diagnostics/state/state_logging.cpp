/*
 * Keeps the process-wide registry of state providers and collects their state on demand.
 * Registration stores a pointer under a name and returns a token whose reset or destruction
 * removes that same pointer. Collection runs every provider under the registry lock, each into its
 * own section of one record list. request_state passes that list to the caller's formatter after
 * the lock is released.
 */
#include "common/diagnostics/state/state_logging.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "common/diagnostics/state/state_logger.h"
#include "common/diagnostics/state/state_provider.h"

namespace common::diagnostics::state::context {

// The first call creates the registry, and C++ initialises a function-local static once even when
// several threads call at the same time.
StateLogging& StateLogging::context() {
    // Never destroyed: a token may be reset during static destruction.
    static StateLogging* registry = new StateLogging();
    return *registry;
}

void StateLogging::add(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("register_provider");
    trace.message(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are kept: registering the same provider twice under one name lists it twice and
    // gives it two sections.
    m_providers[name].push_back(provider);
}

void StateLogging::remove(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("unregister_provider");
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_providers.find(name);
    // Removing from an unknown name does nothing. A name whose last provider is removed keeps an
    // empty list, which get_state passes over without writing a section.
    if (it == m_providers.end()) {
        return;
    }
    auto& providers = it->second;
    const auto found = std::find(providers.begin(), providers.end(), provider);
    if (found != providers.end()) {
        // Only the first matching entry is erased, so each token removes one of several duplicate
        // registrations.
        providers.erase(found);
    }
}

std::vector<StateRecord> StateLogging::get_state() const {
    auto trace = create_trace("get_state");
    std::vector<StateRecord> records;
    // Created before the lock is taken; its constructor writes a trace message.
    StateLogger logger(records);
    // The lock is held across every report_state call. A provider that registered or unregistered
    // from there would try to take this non-recursive mutex again.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_providers) {
        for (const StateProvider* provider : entry.second) {
            // Several providers under one name are told apart by their address.
            const std::string section_name =
                entry.second.size() == 1
                    ? entry.first
                    : entry.first + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(provider));
            // Example: two providers under "queue" get sections named "queue_" followed by each
            // one's address in decimal, while a lone provider gets plain "queue". The section's
            // end record is appended when it leaves scope at the end of this iteration, after any
            // error record.
            auto section = logger.create_child_section(section_name);
            try {
                provider->report_state(section);
            } catch (const std::exception& e) {
                section.log("exception reporting state", std::string(e.what()));
            } catch (...) {
                section.log("error reporting state", std::string("unknown"));
            }
        }
    }
    return records;
}

RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name) {
    StateLogging::context().add(provider, name);
    return RegisteredProviderToken(provider, name);
}

std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter) {
    auto& registry = StateLogging::context();
    const auto records = registry.get_state();
    return formatter(records);  // an empty formatter throws std::bad_function_call
}

RegisteredProviderToken::RegisteredProviderToken(StateProvider* provider, const std::string& name)
    : m_provider(provider), m_name(name) {}

RegisteredProviderToken::RegisteredProviderToken(RegisteredProviderToken&& other) noexcept
    : m_provider(other.m_provider), m_name(std::move(other.m_name)) {
    other.m_provider = nullptr;
    other.m_name.clear();
}

RegisteredProviderToken& RegisteredProviderToken::operator=(RegisteredProviderToken&& other) noexcept {
    std::swap(m_provider, other.m_provider);
    std::swap(m_name, other.m_name);
    return *this;
}

RegisteredProviderToken::~RegisteredProviderToken() {
    reset();
}

void RegisteredProviderToken::reset() noexcept {
    StateProvider* provider = m_provider;
    // The fields are emptied before the registry is called, so a second reset, or the destructor
    // after an explicit reset, finds no provider and returns.
    std::string name = std::move(m_name);
    m_provider = nullptr;
    m_name.clear();
    if (provider == nullptr) {
        return;
    }
    StateLogging::context().remove(provider, name);
}

}  // namespace common::diagnostics::state::context
