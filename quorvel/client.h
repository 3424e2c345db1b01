#pragma once

#include "common/concurrency/latch.h"
#include "common/diagnostics/state/state_provider.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/read_holder/read_holder.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "quorvel/abstract_connection_protocol.h"
#include "quorvel/abstract_read_processing_protocol.h"
#include "quorvel/client_connection_state.h"
#include "quorvel/client_queue_reads_result.h"
#include "quorvel/config_details.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

class ReadBuffer;

// The reconnect deadline: now + timeout on the steady clock, so a change of
// the wall clock neither shortens nor stretches the window.
std::chrono::steady_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds timeout);

// One connection to one basecall server: a worker thread connects, exchanges
// reads, reconnects after time-outs while the reconnect window is open, and
// disconnects. Caller threads pass reads in and collect called reads.
class Client : private common::diagnostics::tracing::TraceDomain<Client>,
               public common::diagnostics::state::StateProvider {
public:
    Client(unsigned long block_size,
           unsigned long max_input_queue_size,
           unsigned long max_read_failures,
           bool enable_moves,
           void (*thread_start_callback)());
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_reconnect_timeout(std::chrono::seconds timeout);
    // Only before connect.
    void set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol);
    void set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol);

    ClientConnectionState& get_connection_state() { return m_client_connection_state; }
    const ClientConnectionState& get_connection_state() const { return m_client_connection_state; }

    // Blocks until the first connection is made or the worker gives up; the
    // outcome is in the connection state. One connect per engine.
    void connect(const std::string& address,
                 unsigned int query_timeout_ms,
                 unsigned int server_file_load_timeout_s,
                 ipc_tools::ConnectionInfo connection_info);
    void disconnect();
    // From now on reads are refused; NO_MORE_DATA goes out once all are sent.
    void set_no_more_data();
    // Returns whether every read was processed and none came back uncalled
    // (reads too short to send aside); the worker is joined either way.
    bool finish_by(unsigned long timeout_s);
    // Ends this engine for good: joins the worker, refuses every read from
    // now on, and moves every read still waiting for collection to the end of
    // `reads`, so that a replacing engine's owner can hand them out.
    void retire(std::list<common::ReadHolder>& reads);
    // Empty when every accepted read came back called (or too short to send);
    // otherwise how many came back uncalled, and why.
    std::string uncalled_reads_message() const;
    bool connection_status_is_active() const;

    // On success the holders are taken; otherwise they stay with the caller.
    ClientQueueReadsResult pass_read(common::ReadHolder& read, unsigned long timeout_ms);
    ClientQueueReadsResult pass_reads(std::list<common::ReadHolder>& reads, unsigned long timeout_ms);
    // Appends every finished read; the priority selects nothing.
    void get_completed_reads(std::list<common::ReadHolder>& reads, common::ReadPriority priority);
    uint64_t num_completed_reads() const;
    uint64_t num_buffered_samples() const;

    ConfigDetails get_basecalling_config() const;
    ipc_tools::ConnectedInfo get_connected_info() const;
    // A copy of the header, for the caller.
    std::string get_alignment_sam_header() const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

private:
    // Ends the one connect of this engine before any attempt, in error.
    void refuse_connect(const std::string& reason);
    void start_worker_thread();
    void join_worker_thread();
    std::shared_ptr<ReadBuffer> create_read_buffer();
    std::shared_ptr<ReadBuffer> get_read_buffer() const;
    void worker_loop();
    // Returns whether the last attempt established a connection.
    bool run_connection_attempts(ReadBuffer& buffer, ErrorState& last_error);
    void end_worker(ReadBuffer& buffer, const ErrorState& last_error, bool connected);
    // Refused at the door, before any buffer sees it.
    static bool is_passable(const common::ReadHolder& read);

    ClientConnectionState m_client_connection_state;
    std::shared_ptr<AbstractConnectionProtocol> m_connection_protocol;
    mutable std::mutex m_read_buffer_mutex;
    std::shared_ptr<ReadBuffer> m_read_buffer;
    std::shared_ptr<AbstractReadProcessingProtocol> m_read_processing_protocol;
    void (*m_thread_start_callback)();
    std::thread m_worker_thread;
    std::atomic<bool> m_accept_data{false};
    kravel::utils::concurrency::Latch m_connected_latch{1};
    ipc_tools::ConnectionInfo m_connection_info;
    uint32_t m_server_file_load_timeout{0};
    std::chrono::seconds m_reconnect_timeout{300};
    uint64_t m_max_input_queue_size;
    uint64_t m_block_size;
    uint64_t m_max_read_failures;

    // What the worker learnt at its last connection, read by caller threads.
    mutable std::mutex m_server_info_mutex;
    ipc_tools::ConnectedInfo m_connected_info;
    ConfigDetails m_config_details;
    // The connection protocol's own, shared: one copy of a header per client.
    std::shared_ptr<const std::string> m_alignment_sam_header;
    // Why the last connection that the worker connected again after was lost.
    std::string m_last_loss;

    // finish and disconnect may come from two threads at once.
    std::mutex m_join_mutex;
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_no_more_data{false};
};

}  // namespace quorvel
