#pragma once

#include "common/active_object/active_object.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "quorvel/client_connection_state_snapshot.h"
#include "quorvel/client_status.h"
#include "quorvel/error_state.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

std::string transition_description(ClientStatus from, ClientStatus to);

// Status of one engine's connection, its last error and at most one change
// handler. Every change goes through a fixed table of allowed transitions;
// accepted changes reach the handler in order on the notifier thread.
class ClientConnectionState : private common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    using ChangeHandler =
            std::function<void(ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>)>;

    ClientConnectionState();
    ~ClientConnectionState();

    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;

    ClientStatus get_status() const;
    ErrorState get_error_state() const;
    std::shared_ptr<ClientConnectionStateSnapshot> create_snapshot() const;

    // Not for ClientStatus::error: use set_error.
    void set_status(ClientStatus next_status);
    bool set_status_if(ClientStatus expected, ClientStatus next_status);
    void set_error(const ErrorState& error_state);

    // Only one handler may ever be registered; an empty function registers none.
    void register_change_handler(ChangeHandler handler);

private:
    struct Notification {
        ClientStatus previous;
        std::shared_ptr<ClientConnectionStateSnapshot> snapshot;
    };

    // m_mutex held. Returns true when the caller must schedule a drain of the
    // pending notifications once it has released the lock.
    bool update_status(ClientStatus next_status);
    void schedule_drain();
    void drain_notifications();
    void notify(const Notification& notification);

    mutable std::mutex m_mutex;
    ClientStatus m_status{ClientStatus::disconnected};
    ErrorState m_error_state;
    ChangeHandler m_change_handler;

    // Notifications wait here, in transition order, so that neither the
    // handler nor a full notifier queue can hold up a thread that owns
    // m_mutex. At most one drain task is queued at a time.
    std::mutex m_pending_mutex;
    std::deque<Notification> m_pending;
    bool m_drain_scheduled{false};

    // Last member: it is destroyed first, so no notification runs against a
    // destroyed handler or queue.
    common::ActiveObject m_notifier;
};

}  // namespace quorvel
