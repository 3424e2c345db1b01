#pragma once

#include "quorvel/client_status.h"
#include "quorvel/error_state.h"

namespace quorvel {

// Immutable view of a connection state at one instant.
class ClientConnectionStateSnapshot {
public:
    virtual const ClientStatus& get_status() const = 0;
    virtual const ErrorState& get_error_state() const = 0;

protected:
    // Always held through a shared_ptr made for the implementation type.
    ~ClientConnectionStateSnapshot() = default;
};

class ClientConnectionStateSnapshotImpl final : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error_state)
            : m_status(status), m_error_state(std::move(error_state)) {}

    const ClientStatus& get_status() const override { return m_status; }
    const ErrorState& get_error_state() const override { return m_error_state; }

private:
    const ClientStatus m_status;
    const ErrorState m_error_state;
};

}  // namespace quorvel
