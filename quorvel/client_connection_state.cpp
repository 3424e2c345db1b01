/*
 * Keeps one connection's status and last error behind a mutex, checks each change against a fixed
 * table of allowed transitions, and delivers accepted changes to a single registered handler on a
 * separate active-object thread. A setter takes m_mutex and updates the status. When a handler
 * exists, the setter also queues a notification holding the previous status and a snapshot of the
 * new state. The first notification queued while no drain is pending tells the setter to send one
 * drain task after it has released m_mutex. The drain task empties the queue in order and calls
 * the handler without holding either lock, so a handler may read or change the state itself.
 */
#include "quorvel/client_connection_state.h"

#include "common/contract/contract.h"
#include "common/logging/loggers.h"

#include <exception>
#include <map>
#include <set>
#include <utility>

namespace quorvel {

namespace {

using StateMachine = std::map<ClientStatus, std::set<ClientStatus>>;

// Each key is a current status and its set holds the statuses it may move to. The chain from
// preparing_connection through loading_config, loading_alignment_index and loading_bed_file to
// connecting and connected must be walked one step at a time. Every busy or connected state may
// also go back to preparing_connection, disconnected or error. Disconnected may only start
// preparing, and error may only go to disconnected. For example, connecting to loading_config is
// refused.
const StateMachine state_machine{
        {ClientStatus::disconnected, {ClientStatus::preparing_connection}},
        {ClientStatus::preparing_connection,
         {ClientStatus::loading_config, ClientStatus::preparing_connection,
          ClientStatus::disconnected, ClientStatus::error}},
        {ClientStatus::loading_config,
         {ClientStatus::loading_alignment_index, ClientStatus::preparing_connection,
          ClientStatus::disconnected, ClientStatus::error}},
        {ClientStatus::loading_alignment_index,
         {ClientStatus::loading_bed_file, ClientStatus::preparing_connection,
          ClientStatus::disconnected, ClientStatus::error}},
        {ClientStatus::loading_bed_file,
         {ClientStatus::connecting, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::connecting,
         {ClientStatus::connected, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::connected,
         {ClientStatus::preparing_connection, ClientStatus::disconnected, ClientStatus::error}},
        {ClientStatus::error, {ClientStatus::disconnected}},
};

// A status that is not a key in the table, or a target outside its set, is refused. Error to error
// is refused, so a second set_error without a disconnect in between fails the check.
bool transition_allowed(ClientStatus from, ClientStatus to) {
    const auto it = state_machine.find(from);
    return it != state_machine.end() && it->second.count(to) > 0;
}

const char* const HANDLER_EXCEPTION_TEXT =
        "Exception thrown in external client state change handler: ";

}  // namespace

// For example, disconnected to connected gives: State transition 'disconnected' to 'connected'.
std::string transition_description(ClientStatus from, ClientStatus to) {
    return "State transition '" + to_string(from) + "' to '" + to_string(to) + "'";
}

// Exceptions that escape a notifier task are traced and logged with the same text that notify uses
// for handler failures.
ClientConnectionState::ClientConnectionState()
        : m_notifier(common::ActiveObject::Config{
                  "conn_state_ntfy",
                  [](const std::exception& e) {
                      get_trace_context()->write_message("operator()_exception_handler", e.what());
                      QUORVEL_LOG_ERROR << HANDLER_EXCEPTION_TEXT << e.what();
                  },
                  1, 1000}) {
    // Traces the initial status, which is disconnected.
    auto trace = create_trace("ClientConnectionState");
    trace.message(to_string(m_status));
}

ClientConnectionState::~ClientConnectionState() = default;

ClientStatus ClientConnectionState::get_status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

ErrorState ClientConnectionState::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state;
}

// Status and error are read under one lock, so a snapshot never pairs a status with an error from
// a different change.
std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::create_snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
}

void ClientConnectionState::set_status(ClientStatus next_status) {
    QUORVEL_CONTRACT_MSG(next_status != ClientStatus::error,
                     "set_status cannot be used to set an error state");
    // The stored error is cleared together with the change, so an error lasts only until the next
    // status set here or by set_status_if.
    bool drain = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error_state = ErrorState{};
        drain = update_status(next_status);
    }
    // The drain is sent only after m_mutex is released, so a full notifier queue blocks this
    // caller without holding the lock that getters and handlers need.
    if (drain) {
        schedule_drain();
    }
}

// Compare-and-set: the check of expected and the change happen under one lock, so two threads
// racing from the same status cannot both succeed. On a mismatch it returns false and leaves
// status and error untouched.
bool ClientConnectionState::set_status_if(ClientStatus expected, ClientStatus next_status) {
    QUORVEL_CONTRACT_MSG(next_status != ClientStatus::error,
                     "set_status_if cannot be used to set an error state");
    bool drain = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_status != expected) {
            return false;
        }
        m_error_state = ErrorState{};
        drain = update_status(next_status);
    }
    if (drain) {
        schedule_drain();
    }
    return true;
}

// The error is stored before the status moves, so the snapshot queued by update_status carries it.
void ClientConnectionState::set_error(const ErrorState& error_state) {
    get_trace_context()->write_message("set_error", to_string(error_state));
    bool drain = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error_state = error_state;
        drain = update_status(ClientStatus::error);
    }
    if (drain) {
        schedule_drain();
    }
}

// Registration happens under m_mutex, the lock notify uses to copy the handler. Changes made
// before registration queue nothing and are never delivered.
void ClientConnectionState::register_change_handler(ChangeHandler handler) {
    auto trace = create_trace("register_change_handler");
    std::lock_guard<std::mutex> lock(m_mutex);
    QUORVEL_CONTRACT_MSG(!m_change_handler,
                     "A connection state change handler may only be registered once.");
    m_change_handler = std::move(handler);
}

// The caller holds m_mutex and this takes m_pending_mutex inside it. drain_notifications and
// notify take the two locks only one at a time, so this lock order cannot deadlock.
bool ClientConnectionState::update_status(ClientStatus next_status) {
    // A refused transition goes to the contract failure path, with the table check as its
    // condition text and the from/to description as its message.
    if (!transition_allowed(m_status, next_status)) {
        common::contract::detail::contract_failed("state_machine[m_status].count(next_status) > 0",
                                                  transition_description(m_status, next_status),
                                                  __FILE__, __LINE__);
    }
    get_trace_context()->write_message("update_status", to_string(next_status));
    const ClientStatus previous = m_status;
    m_status = next_status;
    // With no handler, nothing is queued and no drain is needed.
    if (!m_change_handler) {
        return false;
    }
    auto snapshot = std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
    std::lock_guard<std::mutex> pending_lock(m_pending_mutex);
    m_pending.push_back(Notification{previous, std::move(snapshot)});
    // A drain that is already queued or running will still see this entry, because it clears
    // m_drain_scheduled only after finding the queue empty under this same lock. Example: change A
    // queues and returns true, change B finds the flag set and returns false, and the single drain
    // delivers A and then B.
    if (m_drain_scheduled) {
        return false;
    }
    m_drain_scheduled = true;
    return true;
}

void ClientConnectionState::schedule_drain() {
    // Runs the drain on the notifier's thread, so all handler calls are serialised there.
    m_notifier.send([this] { drain_notifications(); });
}

void ClientConnectionState::drain_notifications() {
    // Pops one entry at a time under m_pending_mutex and calls the handler with that lock
    // released, so setters can keep queuing while a handler runs.
    for (;;) {
        Notification notification;
        {
            std::lock_guard<std::mutex> pending_lock(m_pending_mutex);
            if (m_pending.empty()) {
                // The flag is cleared in the same critical section that sees the queue empty, so
                // the next push in update_status schedules a new drain.
                m_drain_scheduled = false;
                return;
            }
            notification = std::move(m_pending.front());
            m_pending.pop_front();
        }
        notify(notification);
    }
}

void ClientConnectionState::notify(const Notification& notification) {
    // The handler is copied under m_mutex and called outside it, so it may call a getter or setter
    // without deadlocking on a lock this thread holds.
    ChangeHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_change_handler;
    }
    get_trace_context()->write_message("state_change_notifier",
                                       to_string(notification.previous) + " to " +
                                               to_string(notification.snapshot->get_status()));
    // A throwing handler must not stop later notifications from arriving.
    try {
        handler(notification.previous, notification.snapshot);
    } catch (const std::exception& e) {
        get_trace_context()->write_message("operator()_exception_handler", e.what());
        QUORVEL_LOG_ERROR << HANDLER_EXCEPTION_TEXT << e.what();
    } catch (...) {
        get_trace_context()->write_message("operator()_exception_handler", "unknown exception");
        QUORVEL_LOG_ERROR << HANDLER_EXCEPTION_TEXT << "unknown exception";
    }
}

}  // namespace quorvel
