/*
 * Implements the Quorvel facade on top of a quorvel::Client engine. Settings sit in members while
 * disconnected. connect() packs them into a ConnectionInfo, and create_client() builds a fresh
 * engine, retiring the previous one and moving its leftover output into m_carried_reads. m_client
 * is guarded by m_client_mutex, and every operation copies the shared pointer out under that lock,
 * so an engine outlives any call using it even if another thread replaces it. prepare_read checks
 * and stamps each read before the engine sees it, and completed reads are grouped by read tag on
 * the way out.
 */
#include "apps/quorvel_impl.h"

#include <unordered_map>
#include <utility>

#include <boost/log/sources/record_ostream.hpp>

#include "apps/connection_status_conversion.h"
#include "common/diagnostics/state/json_formatter.h"
#include "common/diagnostics/state/state_logger.h"
#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "common/logging/loggers.h"
#include "common/utilities/path_utilities.h"
#include "ipc_tools/connection_info.h"
#include "quorvel/client.h"

namespace apps {

namespace {

using plim::data_wrappers::v3::Metadata;

// The full signatures are passed as the log record's function attribute, so warnings about
// rejected reads name the facade's pass_read and pass_reads.
const char* const PASS_READ_FUNCTION = "apps::PassReadResult apps::QuorvelImpl::pass_read(common::ReadHolder&, uint32_t)";
const char* const PASS_READS_FUNCTION =
    "apps::PassReadResult apps::QuorvelImpl::pass_reads(common::ReadList&, uint32_t)";

// Maps each engine ConnectionError to the public Result of the same meaning. no_error becomes
// success, which connect() treats as no failure even when the status is error.
Result to_result(quorvel::ConnectionError error) {
    switch (error) {
    case quorvel::ConnectionError::no_error: return Result::success;
    case quorvel::ConnectionError::bad_request: return Result::bad_request;
    case quorvel::ConnectionError::bad_reply: return Result::bad_reply;
    case quorvel::ConnectionError::timed_out: return Result::timed_out;
    case quorvel::ConnectionError::invalid_response: return Result::invalid_response;
    case quorvel::ConnectionError::basecall_config_unavailable: return Result::basecall_config_unavailable;
    case quorvel::ConnectionError::barcode_kit_unavailable: return Result::barcode_kit_unavailable;
    case quorvel::ConnectionError::align_index_unavailable: return Result::align_index_unavailable;
    case quorvel::ConnectionError::bed_file_unavailable: return Result::bed_file_unavailable;
    case quorvel::ConnectionError::invalid_aligner_options: return Result::invalid_aligner_options;
    case quorvel::ConnectionError::file_load_timeout: return Result::file_load_timeout;
    case quorvel::ConnectionError::failed: return Result::failed;
    }
    // Reached only for a number outside the named ConnectionError values, since every case in the
    // switch returns.
    throw std::runtime_error("unrecognised ConnectionError value");
}

PassReadResult to_pass_read_result(quorvel::ClientQueueReadsResult result) {
    switch (result) {
    case quorvel::ClientQueueReadsResult::success: return PassReadResult::success;
    case quorvel::ClientQueueReadsResult::not_accepting_reads: return PassReadResult::not_accepting_reads;
    case quorvel::ClientQueueReadsResult::queue_full: return PassReadResult::queue_full;
    // The engine refuses a read the check here cannot see (a tag already in
    // flight, a rate that is not finite): that is a bad read for the caller.
    case quorvel::ClientQueueReadsResult::bad_read: return PassReadResult::bad_read;
    }
    throw std::runtime_error("Unrecognised ClientQueueReadsResult value");
}

// Overwrites field only when extract succeeds with a non-null value of type T. An absent key
// leaves field as it was, which is how set_params keeps earlier settings for keys the caller did
// not pass.
template <typename T>
void take_if_present(const Metadata& params, const char* key, T& field) {
    const T* value = nullptr;
    if (params.extract(key, value) && value != nullptr) {
        field = *value;
    }
}

void log_rejected_read(const std::string& reason, const char* function) {
    auto& logger = common::logging::warning::get();
    // The function attribute names the facade's operation, not this helper.
    for (boost::log::record record = common::logging::detail::OpenRecord(
             logger, common::logging::attributes::SeverityLevel::warning, function);
         !!record;) {
        // The loop body runs at most once. The pump pushes the record when it is destroyed and
        // leaves it empty, so the !!record test then ends the loop.
        boost::log::aux::make_record_pump(logger, record).stream() << reason;
    }
}

}  // namespace

// Only stores the address, config name and logging choice. No engine exists until connect(), so
// get_status answers disconnected until then.
QuorvelImpl::QuorvelImpl(std::string address, std::string config_name, bool log_rejected_reads)
    : m_address(std::move(address)), m_model_set(std::move(config_name)), m_log_rejected_reads(log_rejected_reads) {
    auto trace = create_trace("QuorvelImpl");
    trace.message("address: " + m_address);
}

// Kept out of the constructor so the provider is registered with a fully built object. The
// destructor resets the token first, so no reports arrive once teardown starts.
void QuorvelImpl::register_state_provider() {
    m_provider_token = common::diagnostics::state::context::register_provider(this, "Quorvel");
}

QuorvelImpl::~QuorvelImpl() {
    auto trace = create_trace("~QuorvelImpl");
    // Unregistering first means no state report can reach report_state while the engine is being
    // torn down.
    m_provider_token.reset();
    std::shared_ptr<quorvel::Client> client;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        // The engine is moved out under the lock, so from here get_client() returns null and any
        // concurrent call sees a facade with no engine.
        client.swap(m_client);
    }
    // Joins the engine's threads; a state-change handler still running may
    // ask for the status and must find the mutex free.
    client.reset();
}

// Returns a copy of the pointer. The caller keeps that engine alive after the lock is released,
// even if create_client or the destructor swaps m_client meanwhile.
std::shared_ptr<quorvel::Client> QuorvelImpl::get_client() const {
    std::lock_guard<std::mutex> lock(m_client_mutex);
    return m_client;
}

ConnectionStatus QuorvelImpl::get_status() const {
    const auto client = get_client();
    if (!client) {
        return ConnectionStatus::disconnected;
    }
    // Without an engine the answer is disconnected. Otherwise the engine's status number is
    // mapped, and a number outside 0 to 7 throws.
    return to_connection_status(client->get_connection_state().get_status());
}

std::string QuorvelImpl::get_error_message() const {
    const auto client = get_client();
    if (!client) {
        return {};
    }
    // Status and error text come from one snapshot, so they agree even if the state changes while
    // this runs.
    const auto snapshot = client->get_connection_state().create_snapshot();
    std::string message;
    if (snapshot->get_status() == quorvel::ClientStatus::error) {
        message = quorvel::to_string(snapshot->get_error_state());
    }
    // Reads that came back uncalled since the last connect are a failure too,
    // also when the connection itself ended cleanly.
    const std::string uncalled = client->uncalled_reads_message();
    if (!uncalled.empty()) {
        // With an error text E and an uncalled-reads text U the result is "E; U". With no error it
        // is just U, and with neither it is empty.
        message += (message.empty() ? "" : "; ") + uncalled;
    }
    return message;
}

// Logs every key first, then refuses if connected. Otherwise it validates the whole set before
// changing anything, copies recognised keys into their members, and merges all of params into
// m_params.
Result QuorvelImpl::set_params(const Metadata& params) {
    auto trace = create_trace("set_params");
    for (const auto& key : params.get_keys()) {
        trace.message(key.name + ": " + params.get_as_string(key.name));
    }
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }

    // Everything is checked before anything changes: a refused call leaves
    // every setting as it was.
    const uint64_t* block_size = nullptr;
    // A max_message_size of 0 is refused outright. Any other value is stored below as
    // m_block_size, which create_client passes to each new engine.
    if (params.extract("max_message_size", block_size) && block_size != nullptr && *block_size == 0) {
        return Result::failed;
    }
    // The name is staged in a local, so a refusal below leaves m_client_name unchanged.
    std::string client_name = m_client_name;
    take_if_present(params, "client_name", client_name);
    {
        // The texts travel in the connection string, which has no escapes.
        ipc_tools::ConnectionInfo trial;
        trial.client_name = client_name;
        trial.barcode_kits = m_barcode_kits;
        trial.align_ref = m_align_index_file;
        trial.bed_file = m_bed_file;
        trial.minimap_opt_string = m_minimap2_opt_string;
        take_if_present(params, "barcode_kits", trial.barcode_kits);
        take_if_present(params, "align_ref", trial.align_ref);
        take_if_present(params, "bed_file", trial.bed_file);
        take_if_present(params, "minimap_opt_string", trial.minimap_opt_string);
        // The trial options are m_params with params merged over them, which is what m_params will
        // hold if this call succeeds. find_unsafe_text therefore checks the texts connect would
        // send.
        trial.options = m_params;
        trial.options.merge(params);
        if (const auto unsafe = trial.find_unsafe_text()) {
            trace.message("refused: " + *unsafe);
            return Result::failed;
        }
    }

    m_client_name = std::move(client_name);
    // Runs on every accepted call, with the kept or new client name as the trace file's unique id.
    common::diagnostics::tracing::context().with_trace_file_unique_id(m_client_name).initialise();

    // Each key is read with its member's type, and a missing key keeps the current value.
    // pass_read_timeout is what a time-out of 0 in pass_read(s) falls back to.
    take_if_present(params, "query_timeout", m_timeout);
    take_if_present(params, "server_file_load_timeout", m_server_file_load_timeout);
    take_if_present(params, "pass_read_timeout", m_pass_read_timeout);
    take_if_present(params, "connection_timeout", m_connection_timeout_ms);
    take_if_present(params, "reconnect_timeout", m_reconnect_timeout);
    take_if_present(params, "max_message_size", m_block_size);
    take_if_present(params, "max_reads_queued", m_max_reads_queued);
    take_if_present(params, "barcode_kits", m_barcode_kits);
    take_if_present(params, "align_ref", m_align_index_file);
    take_if_present(params, "bed_file", m_bed_file);
    take_if_present(params, "minimap_opt_string", m_minimap2_opt_string);
    take_if_present(params, "pair_by_channel", m_pair_by_channel);
    take_if_present(params, "max_server_read_failures", m_max_server_read_failures);
    take_if_present(params, "move_enabled", m_enable_moves);

    // All keys are merged, recognised or not, and connect() sends m_params as the connection
    // options.
    m_params.merge(params);
    return Result::success;
}

Result QuorvelImpl::set_priority(Read::Priority priority) {
    auto trace = create_trace("set_priority");
    trace.message(to_string(priority));
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // Any other value, such as one cast from an out-of-range number, is refused and m_priority is
    // kept. An accepted value is stored as its enum number.
    switch (priority) {
    case Read::Priority::high:
    case Read::Priority::medium:
    case Read::Priority::low: m_priority = static_cast<int32_t>(priority); return Result::success;
    default:
        // Stamped on reads and sent with CONNECT; the server knows only three.
        return Result::failed;
    }
}

// The pointer is only stored here; create_client hands it to the next engine it builds, so it
// takes effect from the next connect().
Result QuorvelImpl::set_callback_function(void (*callback)()) {
    auto trace = create_trace("set_callback_function");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_callback_function = callback;
    return Result::success;
}

// The handler is copied into an engine only when create_client runs, so a new handler applies from
// the next connect().
Result QuorvelImpl::set_state_change_handler(Quorvel::StateChangeHandler handler) {
    auto trace = create_trace("set_state_change_handler");
    trace.message("state change handler registered");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_state_change_handler = std::move(handler);
    return Result::success;
}

// Retires any current engine and keeps its undelivered output. It then builds the new engine from
// the current settings and publishes it under m_client_mutex.
std::shared_ptr<quorvel::Client> QuorvelImpl::create_client() {
    if (const auto retiring = get_client()) {
        // Its worker ends before its output queue is taken, so the reads it
        // hands back at its end are carried over as well; once retired it
        // takes no read that could land behind our back. The join happens
        // outside the lock, which a caller collecting meanwhile needs.
        common::ReadList left;
        retiring->retire(left);
        std::lock_guard<std::mutex> lock(m_carried_reads_mutex);
        // Appended after reads carried from earlier engines, so the oldest reads stay in front.
        m_carried_reads.splice(m_carried_reads.end(), left);
    }
    std::shared_ptr<quorvel::Client> previous;
    std::shared_ptr<quorvel::Client> client;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        // Built and configured under the lock, so the reconnect time-out (taken as seconds) and
        // the handler are in place before any caller can reach the engine through m_client.
        client = std::make_shared<quorvel::Client>(m_block_size, m_max_reads_queued, m_max_server_read_failures,
                                                   m_enable_moves, m_callback_function);
        client->set_reconnect_timeout(std::chrono::seconds(m_reconnect_timeout));
        if (m_state_change_handler) {
            // The engine gets its own copy: a setter may replace the
            // facade's handler once this engine is disconnected, while the
            // notifier thread may still be delivering its last change.
            client->get_connection_state().register_change_handler(
                [handler = m_state_change_handler](
                    quorvel::ClientStatus previous_status,
                    std::shared_ptr<quorvel::ClientConnectionStateSnapshot> snapshot) {
                    // Both statuses go through to_connection_status, so a number outside 0 to 7
                    // throws on the notifier thread instead of reaching the handler.
                    const auto old_status = to_connection_status(previous_status);
                    const auto new_status = to_connection_status(snapshot->get_status());
                    handler(old_status, new_status, quorvel::to_string(snapshot->get_error_state()));
                });
        }
        previous = std::move(m_client);
        m_client = client;
    }
    // The old engine is released outside the lock. If this was its last reference, its teardown
    // cannot block callers of get_client.
    previous.reset();
    return client;
}

Result QuorvelImpl::connect() {
    auto trace = create_trace("connect");
    const auto status = get_status();
    if (status != ConnectionStatus::disconnected) {
        // In the error status the call answers failed; in any other non-disconnected status it
        // answers already_connected. Neither case changes settings or the engine.
        return status == ConnectionStatus::error ? Result::failed : Result::already_connected;
    }

    ipc_tools::ConnectionInfo info;
    info.config_name = m_model_set;
    info.client_name = m_client_name;
    info.barcode_kits = m_barcode_kits;
    // May throw for a path that cannot be resolved; nothing has changed yet.
    info.align_ref = common::make_canonical_path(m_align_index_file);
    info.minimap_opt_string = m_minimap2_opt_string;
    info.bed_file = common::make_canonical_path(m_bed_file);
    info.priority = m_priority;
    info.connection_timeout_ms = m_connection_timeout_ms;

    // Resolved paths are written back into m_params only for files that were set, so the options
    // name the canonical file. barcode_kits is always written, even when empty.
    if (!m_align_index_file.empty()) {
        m_params.insert("align_ref", info.align_ref);
    }
    if (!m_bed_file.empty()) {
        m_params.insert("bed_file", info.bed_file);
    }
    m_params.insert("barcode_kits", m_barcode_kits);
    info.options = m_params;

    trace.message("connecting");
    // Every successful pass through the checks above builds a new engine, which retires the
    // previous one and carries over its reads.
    const auto client = create_client();
    client->connect(m_address, m_timeout, m_server_file_load_timeout, std::move(info));

    const auto snapshot = client->get_connection_state().create_snapshot();
    // The result comes from the state after connect returns. Disconnected means failed, and an
    // error maps its code. An error whose code is no_error, or any other status, counts as
    // success.
    switch (snapshot->get_status()) {
    case quorvel::ClientStatus::disconnected: return Result::failed;
    case quorvel::ClientStatus::error: {
        const Result result = to_result(snapshot->get_error_state().code);
        if (result != Result::success) {
            return result;
        }
        break;
    }
    default: break;
    }
    // Recorded after each successful connect from the server's config. It decides whether
    // check_read also demands channel, mux and run_id.
    m_duplex = client->get_basecalling_config().duplex;
    return Result::success;
}

// Checks the read for everything the engine needs and lists every missing item in one text. For
// example, a read with raw data but no metadata gets the prefix followed by five metadata phrases,
// or eight in duplex.
bool QuorvelImpl::check_read(const common::ReadHolder& read, std::string& reason, bool duplex) {
    // The text is only written for a read that lacks something: every read
    // passes through here, and a good one should cost no allocation.
    std::string text;
    bool missing = false;
    auto need = [&](bool present, const char* phrase) {
        if (!present) {
            if (!missing) {
                text = "Missing data in ReadHolder object:";
                missing = true;
            }
            text += phrase;
        }
    };
    need(read.datasets.count(dataset::raw_data) != 0, " raw_data dataset not found.");
    // A static default-constructed metadata gives the reference something to bind to when the read
    // has none. has_metadata then makes every field test below fail.
    static const interfaces::ReadMetadata empty_metadata{};
    const interfaces::ReadMetadata& metadata = read.has_metadata() ? read.metadata() : empty_metadata;
    const bool has_metadata = read.has_metadata();
    need(has_metadata && !metadata.read_id.empty(), " read_id metadata field not found.");
    need(has_metadata && metadata.daq_offset.has_value(), " daq_offset field not found.");
    need(has_metadata && metadata.daq_scaling.has_value(), " daq_scaling metadata field not found.");
    // Written so that a NaN rate passes here; the engine refuses it itself.
    need(has_metadata && !(metadata.sampling_rate <= 0.0f), " sampling_rate metadata field not found.");
    need(has_metadata && metadata.start_time.has_value(), " start_time metadata field not found.");
    if (duplex) {
        need(has_metadata && metadata.channel.has_value(), " channel metadata field not found.");
        need(has_metadata && metadata.mux.has_value(), " mux metadata field not found.");
        need(has_metadata && !metadata.run_id.empty(), " run_id metadata field not found.");
    }
    // reason is written only on failure, so whatever the caller's string held survives a good
    // read.
    if (missing) {
        reason = std::move(text);
    }
    return !missing;
}

bool QuorvelImpl::validate_read(const Read& read, std::string& reason) const {
    return check_read(read.get_readholder(), reason, m_duplex);
}

// After a successful check it sets strand_id from read_id, duration from the raw data count and
// priority from m_priority. These overwrite whatever the caller set.
bool QuorvelImpl::prepare_read(common::ReadHolder& read, const char* function) const {
    std::string reason;
    if (!check_read(read, reason, m_duplex)) {
        if (m_log_rejected_reads) {
            log_rejected_read(reason, function);
        }
        return false;
    }
    auto& metadata = read.metadata();
    metadata.strand_id = metadata.read_id;
    metadata.duration = read.datasets.at(dataset::raw_data).count;
    read.priority = static_cast<common::ReadPriority>(m_priority);
    return true;
}

// A time-out of 0 with a pass_read_timeout of 500 gives 500. A time-out of 200 gives 200 whatever
// the setting.
uint32_t QuorvelImpl::effective_pass_timeout(uint32_t timeout_ms) const {
    return timeout_ms == 0 ? m_pass_read_timeout : timeout_ms;
}

PassReadResult QuorvelImpl::pass_read(common::ReadHolder& read, uint32_t timeout_ms) {
    const auto client = get_client();
    // Without an engine the answer is not_accepting_reads, and the read is left untouched because
    // prepare_read has not run.
    PassReadResult result = PassReadResult::not_accepting_reads;
    if (client) {
        result = prepare_read(read, PASS_READ_FUNCTION)
                     ? to_pass_read_result(client->pass_read(read, effective_pass_timeout(timeout_ms)))
                     : PassReadResult::bad_read;
    }
    write_hftrace("pass_read", [result] { return to_string(result); });
    return result;
}

PassReadResult QuorvelImpl::pass_reads(common::ReadList& reads, uint32_t timeout_ms) {
    const auto client = get_client();
    PassReadResult result = PassReadResult::not_accepting_reads;
    if (client) {
        result = PassReadResult::success;
        // Every read is checked and stamped before any is sent. The first bad one stops the loop
        // and nothing reaches the engine, though reads checked before it keep their stamped
        // fields.
        for (auto& read : reads) {
            if (!prepare_read(read, PASS_READS_FUNCTION)) {
                result = PassReadResult::bad_read;
                break;
            }
        }
        if (result == PassReadResult::success) {
            result = to_pass_read_result(client->pass_reads(reads, effective_pass_timeout(timeout_ms)));
        }
    }
    write_hftrace("pass_reads", [result] { return to_string(result); });
    return result;
}

void QuorvelImpl::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    const auto client = get_client();
    if (!client) {
        return;
    }
    common::ReadList finished;
    {
        // Reads of earlier engines first: they were there before.
        std::lock_guard<std::mutex> lock(m_carried_reads_mutex);
        finished.splice(finished.end(), m_carried_reads);
    }
    // The current engine's reads are appended behind the carried ones; m_priority is passed along
    // to the engine.
    client->get_completed_reads(finished, static_cast<common::ReadPriority>(m_priority));
    // Groups come out in the order their first part arrived, after any the
    // caller's vector already holds.
    std::unordered_map<uint64_t, std::size_t> group_of_tag;
    for (auto& holder : finished) {
        // Tags 7, 9, 7 with an empty vector give group 0 holding both tag-7 reads and group 1
        // holding tag 9. The map lives for one call only, so a tag from an earlier call starts a
        // new group.
        const auto [entry, inserted] = group_of_tag.emplace(holder.read_tag, reads.size());
        if (inserted) {
            reads.emplace_back();
        }
        reads[entry->second].push_back(Read(std::move(holder)));
    }
}

uint64_t QuorvelImpl::num_completed_reads() const {
    const auto client = get_client();
    if (!client) {
        return 0;
    }
    uint64_t carried = 0;
    {
        std::lock_guard<std::mutex> lock(m_carried_reads_mutex);
        // Carried reads count too, since get_completed_reads hands them out before the engine's
        // own.
        carried = m_carried_reads.size();
    }
    return carried + client->num_completed_reads();
}

uint64_t QuorvelImpl::num_buffered_samples() const {
    const auto client = get_client();
    return client ? client->num_buffered_samples() : 0;
}

void QuorvelImpl::no_more_data() {
    auto trace = create_trace("no_more_data");
    if (const auto client = get_client()) {
        client->set_no_more_data();
    }
}

// Answers no_connection without a live connection and failed in the error status. Otherwise it
// waits through finish_by; if that gives up, an engine that has meanwhile disconnected gives
// not_ready and any other state gives failed.
Result QuorvelImpl::finish(uint64_t timeout_s) {
    auto trace = create_trace("finish");
    const auto client = get_client();
    const auto status = get_status();
    if (!client || status == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    if (client->finish_by(timeout_s)) {
        return Result::success;
    }
    return to_connection_status(client->get_connection_state().get_status()) == ConnectionStatus::disconnected
               ? Result::not_ready
               : Result::failed;
}

// Only the engine is disconnected and it stays as m_client. Status, error text, completed reads
// and config queries keep reaching it until the next connect replaces it.
Result QuorvelImpl::disconnect() {
    auto trace = create_trace("disconnect");
    const auto client = get_client();
    if (!client || get_status() == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    client->disconnect();
    return Result::success;
}

Result QuorvelImpl::get_basecalling_config(Metadata& config) const {
    const auto client = get_client();
    if (!client) {
        return Result::no_connection;
    }
    // Answers from the current engine even when it is disconnected, since only a missing engine
    // gives no_connection; the same holds for the two queries below.
    auto details = client->get_basecalling_config();
    config.emplace("config_name", std::move(details.config_name));
    config.emplace("model_version_id", std::move(details.model_version_id));
    config.emplace("modbase_model_version_id", std::move(details.modbase_model_version_id));
    config.insert("duplex", details.duplex);
    return Result::success;
}

Result QuorvelImpl::get_alignment_sam_header(std::string& header) const {
    const auto client = get_client();
    if (!client) {
        return Result::no_connection;
    }
    header = client->get_alignment_sam_header();
    return Result::success;
}

Result QuorvelImpl::get_connected_server_info(ConnectedServerInfo& info) const {
    const auto client = get_client();
    if (!client) {
        return Result::no_connection;
    }
    auto connected = client->get_connected_info();
    info.connection_id = std::move(connected.client_uid);
    info.server_version = std::move(connected.server_version);
    info.minimap_version = std::move(connected.minimap_version);
    info.gpu_names = std::move(connected.gpu_names);
    return Result::success;
}

// Collects records from report_state into a local logger and formats them as JSON text.
std::string QuorvelImpl::get_internal_state() const {
    auto trace = create_trace("get_internal_state");
    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::StateLogger logger(records);
    report_state(logger);
    return common::diagnostics::state::JsonFormatter()(records);
}

// Facade settings come first, then the engine's own report in a child section named Client, or a
// null entry before the first connect.
void QuorvelImpl::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("status", to_string(get_status()));
    logger.log("priority", m_priority);
    logger.log("m_connection_timeout_ms", m_connection_timeout_ms);
    logger.log("m_address", m_address);
    logger.log("m_model_set", m_model_set);
    logger.log("m_barcode_kits", m_barcode_kits);
    logger.log("m_align_index_file", m_align_index_file);
    logger.log("m_bed_file", m_bed_file);
    logger.log("m_minimap2_opt_string", m_minimap2_opt_string);
    logger.log("m_timeout", m_timeout);
    logger.log("m_server_file_load_timeout", m_server_file_load_timeout);
    logger.log("m_block_size", m_block_size);
    logger.log("m_max_reads_queued", m_max_reads_queued);
    logger.log("m_enable_moves", m_enable_moves);
    logger.log("m_pair_by_channel", m_pair_by_channel);
    auto section = logger.create_child_section("Client");
    if (const auto client = get_client()) {
        client->report_state(section);
    } else {
        section.log("client", "null");
    }
}

}  // namespace apps
