#pragma once

#include <string>

namespace common::diagnostics::state {

class StateProvider;

namespace context {

// One registration in the process-wide state registry; resetting or destroying the
// token unregisters the provider. Move assignment exchanges the two registrations,
// so the one held before passes to the moved-from token.
class RegisteredProviderToken {
public:
    RegisteredProviderToken() = default;
    // Takes over an existing registration; does not register by itself.
    RegisteredProviderToken(StateProvider* provider, const std::string& name);
    RegisteredProviderToken(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken& operator=(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken(const RegisteredProviderToken&) = delete;
    RegisteredProviderToken& operator=(const RegisteredProviderToken&) = delete;
    ~RegisteredProviderToken();

    void reset() noexcept;

private:
    StateProvider* m_provider = nullptr;
    std::string m_name;
};

}  // namespace context
}  // namespace common::diagnostics::state
