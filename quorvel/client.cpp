/*
 * Runs one client engine's whole life, from connect to shutdown. connect() starts a worker thread,
 * then waits on a latch that the worker counts down when a connection is made and again on its way
 * out. The worker tries to connect and hands the current ReadBuffer to the read processing
 * protocol for the whole exchange. It retries time-outs until a steady-clock deadline, and
 * reconnects with a larger reply limit when the protocol asks for one. Caller threads queue and
 * collect reads through the buffer fetched under m_read_buffer_mutex, gated by m_accept_data and
 * the connection status. Every shutdown path (disconnect, finish_by, retire, the destructor) goes
 * through join_worker_thread under m_join_mutex, and end_worker hands unfinished reads back and
 * settles the final status.
 */
#include "quorvel/client.h"

#include "common/diagnostics/state/state_logger.h"
#include "common/logging/loggers.h"
#include "ipc_tools/descriptor_room.h"
#include "plim/util/thread_name.h"
#include "quorvel/connection_protocol.h"
#include "quorvel/read_buffer.h"
#include "quorvel/read_processing_protocol.h"
#include "quorvel/reply_budget.h"

#include <gsl/util>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

namespace quorvel {

namespace {

// Tags travel as their low 32 bits; a larger tag would come back as another.
constexpr uint64_t MAX_WIRE_READ_TAG = std::numeric_limits<uint32_t>::max();

// finish_by looks at the buffer this often.
constexpr auto FINISH_POLL_INTERVAL = std::chrono::milliseconds(100);

// A timeout means the queue stayed full for the caller's timeout_ms, and a duplicate tag is
// reported to the caller as a bad read.
ClientQueueReadsResult map_buffer_result(BufferQueueReadsResult result) {
    switch (result) {
    case BufferQueueReadsResult::success: return ClientQueueReadsResult::success;
    case BufferQueueReadsResult::timeout: return ClientQueueReadsResult::queue_full;
    case BufferQueueReadsResult::no_more_data: return ClientQueueReadsResult::not_accepting_reads;
    case BufferQueueReadsResult::duplicate_tag: return ClientQueueReadsResult::bad_read;
    }
    // Reached only for a value outside the listed enumerators; throwing keeps the function from
    // falling off its end without a return.
    throw std::runtime_error("Unrecognised BufferQueueReadsResult value");
}

}  // namespace

// Only the steady deadline is returned. The wall-clock deadline exists only to print, as
// milliseconds since the epoch, when retrying stops; with a 300 s timeout both lie 300 s ahead of
// now.
std::chrono::steady_clock::time_point calculate_reconnect_timeout_time(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto wall_deadline = std::chrono::system_clock::now() + timeout;
    common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol>::get_trace_context()
            ->write_message("calculate_reconnect_timeout_time",
                            "retry until (ms): " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           wall_deadline.time_since_epoch())
                                                           .count()));
    return deadline;
}

// m_client_connection_state is declared first in the class, so it is constructed before the
// connection protocol that is given it here. The buffer made here has no block size or limits;
// start_worker_thread replaces it with a configured one.
Client::Client(unsigned long block_size,
               unsigned long max_input_queue_size,
               unsigned long max_read_failures,
               bool enable_moves,
               void (*thread_start_callback)())
        : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state)),
          m_read_buffer(std::make_shared<ReadBuffer>()),
          m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
          m_thread_start_callback(thread_start_callback),
          m_max_input_queue_size(max_input_queue_size),
          m_block_size(block_size),
          m_max_read_failures(max_read_failures) {
    auto trace = create_trace("Client");
    // Only the default protocol gets enable_moves; a protocol installed later with
    // set_read_processing_protocol does not.
    m_read_processing_protocol->set_enable_moves(enable_moves);
}

Client::~Client() {
    auto trace = create_trace("~Client");
    // The worker lambda captures this, so it must be joined before any member is destroyed.
    join_worker_thread();
}

void Client::set_reconnect_timeout(std::chrono::seconds timeout) {
    get_trace_context()->write_message("set_reconnect_timeout", std::to_string(timeout.count()));
    // Read by calculate_reconnect_timeout_time at the start of the attempts and after each
    // exchange ends, so a change applies from the next window.
    m_reconnect_timeout = timeout;
}

void Client::set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol) {
    m_connection_protocol = std::move(protocol);
}

void Client::set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol) {
    m_read_processing_protocol = std::move(protocol);
}

void Client::connect(const std::string& address,
                     unsigned int query_timeout_ms,
                     unsigned int server_file_load_timeout_s,
                     ipc_tools::ConnectionInfo connection_info) {
    auto trace = create_trace("connect");
    {
        std::lock_guard<std::mutex> lock(m_join_mutex);
        // A refused connect or any join sets m_stop_requested, so a later connect returns at once
        // without waiting on the latch.
        if (m_worker_thread.joinable() || m_stop_requested.load()) {
            // An engine serves one connect.
            return;
        }
        m_connection_info = std::move(connection_info);
        m_server_file_load_timeout = server_file_load_timeout_s;
        m_connection_protocol->set_connection_params(address, query_timeout_ms);
        // Before the worker makes a socket: a process short of descriptors
        // then learns which limit to raise, not that a socket failed.
        const std::string no_room = ipc_tools::make_room_for_channel();
        if (!no_room.empty()) {
            refuse_connect(no_room);
            return;
        }
        start_worker_thread();
    }
    // Waiting outside m_join_mutex lets disconnect on another thread take the mutex and stop a
    // worker that is still connecting.
    m_connected_latch.wait();
}

void Client::refuse_connect(const std::string& reason) {
    const ErrorState error{ConnectionError::failed, reason};
    QUORVEL_LOG_ERROR << "Connection error. " << to_string(error);
    // The walk a worker would take to its first failure, so that the
    // caller reads the reason as it reads any other.
    m_client_connection_state.set_status(ClientStatus::preparing_connection);
    m_client_connection_state.set_error(error);
    // Marks the engine as used, so a second connect returns without starting a worker.
    m_stop_requested.store(true, std::memory_order_release);
}

void Client::start_worker_thread() {
    auto trace = create_trace("start_worker_thread");
    // The buffer the worker will use is in place before any read is taken, so
    // no read can land in a buffer that is about to be replaced.
    create_read_buffer();
    // Set before the thread starts, so callers may queue reads into the new buffer while the
    // worker is still connecting.
    m_accept_data.store(true, std::memory_order_release);
    m_worker_thread = std::thread([this] { worker_loop(); });
}

void Client::join_worker_thread() {
    auto trace = create_trace("join_worker_thread");
    std::lock_guard<std::mutex> lock(m_join_mutex);
    // The flags come first, so no new read is taken and run_connection_attempts sees the stop at
    // its next check. Then the buffer and both protocols are told to stop before the join waits on
    // the worker.
    m_accept_data.store(false, std::memory_order_release);
    m_stop_requested.store(true, std::memory_order_release);
    get_read_buffer()->set_no_more_data();
    m_read_processing_protocol->stop();
    m_connection_protocol->stop();
    // False when no worker was started or it was already joined, so repeated calls only repeat the
    // stop signals.
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
}

// If set_no_more_data came earlier, the new buffer starts closed, so it cannot take reads after
// the caller declared the end.
std::shared_ptr<ReadBuffer> Client::create_read_buffer() {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(m_block_size);
    buffer->set_max_input_queue_size(m_max_input_queue_size);
    buffer->set_max_read_failures(m_max_read_failures);
    if (m_no_more_data.load(std::memory_order_acquire)) {
        buffer->set_no_more_data();
    }
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    m_read_buffer = buffer;
    return buffer;
}

std::shared_ptr<ReadBuffer> Client::get_read_buffer() const {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    return m_read_buffer;
}

void Client::worker_loop() {
    plim::util::set_thread_name("client_worker");
    auto trace = create_trace("worker_loop");
    // connect() waits on the latch: it opens on every way out, after the final
    // status is set.
    auto release_connect = gsl::finally([this] { m_connected_latch.count_down(); });
    // The worker holds its own reference for its whole run, whatever later swaps the member.
    const auto buffer = get_read_buffer();
    ErrorState last_error;
    bool connected = false;
    // Any exception from the callback or the attempts becomes a failed error, so end_worker still
    // runs and the latch still opens.
    try {
        if (m_thread_start_callback) {
            m_thread_start_callback();
        }
        connected = run_connection_attempts(*buffer, last_error);
    } catch (const std::exception& e) {
        last_error = {ConnectionError::failed, std::string("Client worker failed: ") + e.what()};
    } catch (...) {
        last_error = {ConnectionError::failed, "Client worker failed: unknown exception"};
    }
    // end_worker is guarded too, since an exception leaving the thread function would call
    // std::terminate.
    try {
        end_worker(*buffer, last_error, connected);
    } catch (const std::exception& e) {
        QUORVEL_LOG_ERROR << "Client worker could not end cleanly: " << e.what();
    } catch (...) {
        QUORVEL_LOG_ERROR << "Client worker could not end cleanly: unknown exception";
    }
}

bool Client::run_connection_attempts(ReadBuffer& buffer, ErrorState& last_error) {
    last_error = ErrorState{};
    auto deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
    // The limit on one reply of the connection before, and whether that
    // connection was lost (rather than ended to take larger replies).
    uint64_t reply_limit = 0;
    // True for every connection except the one made right after a deliberate reconnect for larger
    // replies.
    bool after_loss = true;
    for (;;) {
        if (m_stop_requested.load(std::memory_order_acquire)) {
            return false;
        }
        // The reads to be sent again, and those not yet collected, keep
        // their share of the budget: replies for them must still pass.
        const ReadBuffer::ReplyLedger in_flight = buffer.reply_totals();
        // Recomputed before each attempt from the previous limit and from what the buffer still
        // has in flight.
        reply_limit = connection_reply_limit(reply_limit, in_flight.samples, in_flight.record_bytes);
        RequestBrokerAdapter* adapter = m_connection_protocol->establish_server_connection(
                m_connection_info, m_server_file_load_timeout, reply_limit);
        // A null adapter means the attempt failed or was abandoned.
        if (!adapter) {
            const ErrorState attempt_error = m_connection_protocol->error_state();
            if (attempt_error.code == ConnectionError::no_error &&
                m_stop_requested.load(std::memory_order_acquire)) {
                // Abandoned because of the stop: the loss that made the worker
                // reconnect stays the reason it ended.
                return false;
            }
            last_error = attempt_error;
            // Only time-outs are retried, and only inside the window. The deadline is reset only
            // after an exchange ends, so back-to-back failed attempts share one window.
            if (last_error.code == ConnectionError::timed_out &&
                std::chrono::steady_clock::now() < deadline) {
                continue;
            }
            return false;
        }
        {
            // Copied together under the mutex, so caller threads reading the server info see
            // values from one connection.
            std::lock_guard<std::mutex> lock(m_server_info_mutex);
            m_connected_info = m_connection_protocol->get_connected_info();
            m_config_details = m_connection_protocol->get_config_details();
            m_alignment_sam_header = m_connection_protocol->get_alignment_file_header();
        }
        const std::string connection_id = m_connection_protocol->get_connected_info().client_uid;
        buffer.set_connection_id(connection_id, after_loss);
        after_loss = true;
        m_read_processing_protocol->set_connection_id(connection_id);
        auto context = get_trace_context();
        context->write_message("worker_loop", "connected");
        context->write_message("worker_loop", "server version: " +
                                                      m_connection_protocol->get_connected_info().server_version);
        context->write_message("worker_loop",
                               "server minimap version: " +
                                       m_connection_protocol->get_connected_info().minimap_version);
        // Opens connect's wait after the first connection; on reconnects it runs again.
        m_connected_latch.count_down();

        // Blocks for the whole exchange on this connection.
        last_error = m_read_processing_protocol->process_reads(&buffer, adapter);
        context->write_message("worker_loop", to_string(last_error));
        // A fresh window from the end of this connection, so it measures time since the last loss,
        // not since the first connect.
        deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
        const uint64_t wanted_limit = m_read_processing_protocol->reply_limit_wanted();
        if (last_error.code == ConnectionError::no_error && wanted_limit != 0 &&
            !m_stop_requested.load(std::memory_order_acquire)) {
            // Not a failure: the connection ends as any does, on its own
            // socket, and the next one is made to take larger replies. The
            // reads still in flight go again without counting a resubmission.
            QUORVEL_LOG_INFO << "Connecting again to take replies of up to " << wanted_limit << " bytes";
            m_connection_protocol->disconnect_from_server();
            // The limit never shrinks: with a previous limit of 1000 and a wanted limit of 4000
            // the next connection gets 4000, and with a wanted limit of 500 it keeps 1000.
            reply_limit = std::max(reply_limit, wanted_limit);
            after_loss = false;
            continue;
        }
        // A clean end, any error but a time-out, a passed deadline or a stop all end the loop; the
        // result is true because this attempt did connect.
        if (last_error.code != ConnectionError::timed_out ||
            std::chrono::steady_clock::now() >= deadline ||
            m_stop_requested.load(std::memory_order_acquire)) {
            return true;
        }
        QUORVEL_LOG_INFO << "Connection lost, connecting again: " << last_error.message;
        // Held to the end of the loop body; caller threads read m_last_loss under the same mutex.
        std::lock_guard<std::mutex> lock(m_server_info_mutex);
        m_last_loss = last_error.message;
    }
}

void Client::end_worker(ReadBuffer& buffer, const ErrorState& last_error, bool connected) {
    m_accept_data.store(false, std::memory_order_release);
    // The buffer is closed before unfinished reads are returned, so no read can enter after the
    // hand-back.
    buffer.set_no_more_data();
    // Whatever the server still holds, and whatever was never sent, goes back
    // to the caller uncalled rather than dying with the buffer.
    buffer.return_unfinished_reads();

    // Read before any error is set; a status of disconnected here is left as it is.
    const ClientStatus status = m_client_connection_state.get_status();
    if (last_error.code != ConnectionError::no_error) {
        QUORVEL_LOG_ERROR << "Connection error. " << to_string(last_error);
        // From disconnected no transition leads to error: the worker failed
        // before its first attempt, and the caller finds it disconnected.
        if (status != ClientStatus::disconnected) {
            m_client_connection_state.set_error(last_error);
        }
    }
    // Skipped when no connection was made and when the state records a time-out.
    if (connected && m_client_connection_state.get_error_state().code != ConnectionError::timed_out) {
        m_connection_protocol->disconnect_from_server();
    }
    const ClientStatus final_status = m_client_connection_state.get_status();
    // error and disconnected are final; any other status becomes disconnected.
    if (final_status != ClientStatus::error && final_status != ClientStatus::disconnected) {
        m_client_connection_state.set_status(ClientStatus::disconnected);
    }
    get_trace_context()->write_message("worker_loop",
                                       to_string(m_client_connection_state.get_error_state()));
    get_read_buffer()->set_no_more_data();
}

void Client::disconnect() {
    auto trace = create_trace("disconnect");
    join_worker_thread();
    m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
}

void Client::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    // The flag is set first, so any buffer created from now on also starts closed.
    m_no_more_data.store(true, std::memory_order_release);
    // The buffer refuses reads before the exchange may announce the end, so no
    // read can follow NO_MORE_DATA onto the wire.
    get_read_buffer()->set_no_more_data();
    m_read_processing_protocol->set_no_more_data();
}

bool Client::finish_by(unsigned long timeout_s) {
    auto trace = create_trace("finish_by");
    set_no_more_data();
    m_accept_data.store(false, std::memory_order_release);
    const auto buffer = get_read_buffer();
    uint64_t pauses = 0;
    for (;;) {
        // The wait ends early when every read is processed, or when the worker has ended.
        if (buffer->all_reads_processed()) {
            break;
        }
        const ClientStatus status = m_client_connection_state.get_status();
        if (status == ClientStatus::disconnected || status == ClientStatus::error) {
            break;
        }
        std::this_thread::sleep_for(FINISH_POLL_INTERVAL);
        ++pauses;
        // Each pause is 100 ms, so the limit is timeout_s times ten pauses: with timeout_s 3 the
        // loop stops after 31 pauses, about 3.1 s. A timeout of 0 waits with no limit.
        if (timeout_s != 0 && float(pauses) > float(timeout_s) * 10.0f) {
            break;
        }
    }
    // Joined on every way out of the loop, including the timeout.
    join_worker_thread();
    // A read the server lost, one given up after too many resends and one the
    // ending worker handed back all leave the buffer empty: none of these is a
    // finished run.
    return buffer->all_reads_processed() && buffer->uncalled_reads().total() == 0;
}

void Client::retire(std::list<common::ReadHolder>& reads) {
    auto trace = create_trace("retire");
    join_worker_thread();
    // After the join, so the worker no longer touches the buffer while its reads are moved out.
    get_read_buffer()->retire(reads);
}

// With total 3, lost_on_server 2 and connection_ended 1, the message is "3 reads came back
// uncalled: 2 lost on the server, 1 unfinished when the connection ended".
std::string Client::uncalled_reads_message() const {
    const UncalledReads uncalled = get_read_buffer()->uncalled_reads();
    const uint64_t total = uncalled.total();
    if (total == 0) {
        return {};
    }
    std::string message = std::to_string(total) + (total == 1 ? " read" : " reads") + " came back uncalled:";
    const char* separator = " ";
    // The separator starts as a space and becomes ", " after the first cause printed; zero counts
    // add nothing.
    auto cause = [&](uint64_t count, const char* text) {
        if (count > 0) {
            message += separator + std::to_string(count) + " " + text;
            separator = ", ";
        }
    };
    cause(uncalled.lost_on_server, "lost on the server");
    cause(uncalled.resubmission_limit, "given up after the resubmission limit was passed");
    cause(uncalled.connection_ended, "unfinished when the connection ended");
    cause(uncalled.not_resendable, "could not be rebuilt to be sent again");
    if (uncalled.resubmission_limit > 0) {
        // Each resubmission followed a lost connection; the last loss is
        // the likeliest cause.
        std::lock_guard<std::mutex> lock(m_server_info_mutex);
        // Set only when the worker reconnects after a time-out, so it may be empty even when the
        // limit was passed.
        if (!m_last_loss.empty()) {
            message += " (the connection was last lost on: " + m_last_loss + ")";
        }
    }
    return message;
}

bool Client::connection_status_is_active() const {
    const ClientStatus status = m_client_connection_state.get_status();
    return status != ClientStatus::disconnected && status != ClientStatus::error;
}

bool Client::is_passable(const common::ReadHolder& read) {
    // A tag above 32 bits, or a read without metadata, is refused.
    if (read.read_tag > MAX_WIRE_READ_TAG || !read.has_metadata()) {
        return false;
    }
    const float sampling_rate = read.metadata().sampling_rate;
    // NaN and infinities fail isfinite, and 0 fails the positive check.
    return std::isfinite(sampling_rate) && sampling_rate > 0.0f;
}

ClientQueueReadsResult Client::pass_read(common::ReadHolder& read, unsigned long timeout_ms) {
    // Either gate refuses: the engine not accepting data, or a connection state already in error.
    if (!m_accept_data.load(std::memory_order_acquire) ||
        m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    if (!is_passable(read)) {
        return ClientQueueReadsResult::bad_read;
    }
    return map_buffer_result(get_read_buffer()->queue_read(read, timeout_ms));
}

ClientQueueReadsResult Client::pass_reads(std::list<common::ReadHolder>& reads,
                                          unsigned long timeout_ms) {
    if (!m_accept_data.load(std::memory_order_acquire) ||
        m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    // One bad read refuses the whole batch, so none is queued and every holder stays with the
    // caller.
    for (const auto& read : reads) {
        if (!is_passable(read)) {
            return ClientQueueReadsResult::bad_read;
        }
    }
    return map_buffer_result(get_read_buffer()->queue_reads(reads, timeout_ms));
}

void Client::get_completed_reads(std::list<common::ReadHolder>& reads, common::ReadPriority) {
    // The priority argument is ignored; every finished read is moved out.
    get_read_buffer()->get_reads_out(reads);
}

uint64_t Client::num_completed_reads() const { return get_read_buffer()->num_reads_out(); }

uint64_t Client::num_buffered_samples() const { return get_read_buffer()->num_samples_in_queued_reads(); }

ConfigDetails Client::get_basecalling_config() const {
    std::lock_guard<std::mutex> lock(m_server_info_mutex);
    return m_config_details;
}

ipc_tools::ConnectedInfo Client::get_connected_info() const {
    std::lock_guard<std::mutex> lock(m_server_info_mutex);
    return m_connected_info;
}

std::string Client::get_alignment_sam_header() const {
    // Only the pointer copy happens under the lock; the string is copied outside it, and a missing
    // header gives an empty string.
    std::shared_ptr<const std::string> header;
    {
        std::lock_guard<std::mutex> lock(m_server_info_mutex);
        header = m_alignment_sam_header;
    }
    return header ? *header : std::string();
}

void Client::report_state(common::diagnostics::state::StateLogger& logger) const {
    // The buffer's own state goes in a child section, after the client's flags and limits.
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load(std::memory_order_acquire));
    logger.log("m_max_read_failures", uint64_t(m_max_read_failures));
    auto section = logger.create_child_section("ReadBuffer");
    get_read_buffer()->report_state(section);
}

}  // namespace quorvel
