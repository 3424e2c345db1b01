/*
 * Forwards each public Quorvel call to a QuorvelImpl it owns, so the public header exposes no
 * engine types. The constructor applies default logging, and the trace folder when one is given,
 * before the impl exists. It registers the impl as a state provider only once the impl is fully
 * built. pass_reads converts between the caller's Read vector and the engine's ReadList in both
 * directions. The static version queries return fixed numbers, the application's version text and
 * the IPC protocol version.
 */
#include "apps/quorvel.h"

#include "apps/quorvel_impl.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "common/logging/logger_options_utils.h"
#include "ipc_tools/protocol_version.h"

namespace apps {

Quorvel::Quorvel(std::string address, std::string config_name, std::string trace_output_folder, bool log_rejected_reads) {
    // Done before the impl is created, so everything its constructor does already sees these
    // logging defaults and the chosen trace folder.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    if (!trace_output_folder.empty()) {
        common::diagnostics::tracing::context().using_trace_output_folder(std::move(trace_output_folder));
    }
    m_impl = std::make_unique<QuorvelImpl>(std::move(address), std::move(config_name), log_rejected_reads);
    // Registration hands the state context a pointer to the impl, so it happens only after
    // make_unique has finished building it and m_impl owns it.
    m_impl->register_state_provider();
}

Quorvel::~Quorvel() = default;

const std::string& Quorvel::get_address() const { return m_impl->get_address(); }

ConnectionStatus Quorvel::get_status() const { return m_impl->get_status(); }

std::string Quorvel::get_error_message() const { return m_impl->get_error_message(); }

Result Quorvel::set_params(const plim::data_wrappers::v3::Metadata& params) { return m_impl->set_params(params); }

Result Quorvel::set_priority(Read::Priority priority) { return m_impl->set_priority(priority); }

Result Quorvel::set_callback_function(void (*callback)()) { return m_impl->set_callback_function(callback); }

Result Quorvel::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(std::move(handler));
}

Result Quorvel::connect() { return m_impl->connect(); }

bool Quorvel::validate_read(const Read& read, std::string& reason) const { return m_impl->validate_read(read, reason); }

PassReadResult Quorvel::pass_read(Read& read, uint32_t timeout_ms) {
    return m_impl->pass_read(read.get_readholder(), timeout_ms);
}

PassReadResult Quorvel::pass_reads(std::vector<Read>& reads, uint32_t timeout_ms) {
    // Each Read's holder is moved into the list, which leaves the caller's Read objects hollow;
    // that is why the vector is cleared before anything is put back.
    common::ReadList list;
    for (auto& read : reads) {
        list.push_back(std::move(read.get_readholder()));
    }
    reads.clear();
    const PassReadResult result = m_impl->pass_reads(list, timeout_ms);
    // Whatever the engine did not take goes back to the caller in order.
    reads.reserve(list.size());
    // The impl leaves in the list whatever it did not take, and each holder is wrapped back into a
    // Read. Under the all-or-nothing rule, an accepted batch ends with an empty vector and a
    // refused batch comes back whole and in order.
    for (auto& holder : list) {
        reads.push_back(Read(std::move(holder)));
    }
    return result;
}

void Quorvel::get_completed_reads(std::vector<std::vector<Read>>& reads) { m_impl->get_completed_reads(reads); }

uint64_t Quorvel::num_completed_reads() const { return m_impl->num_completed_reads(); }

uint64_t Quorvel::num_buffered_samples() const { return m_impl->num_buffered_samples(); }

void Quorvel::no_more_data() { m_impl->no_more_data(); }

Result Quorvel::finish(uint64_t timeout_s) { return m_impl->finish(timeout_s); }

Result Quorvel::disconnect() { return m_impl->disconnect(); }

Result Quorvel::get_basecalling_config(plim::data_wrappers::v3::Metadata& config) const {
    return m_impl->get_basecalling_config(config);
}

Result Quorvel::get_alignment_sam_header(std::string& header) const {
    return m_impl->get_alignment_sam_header(header);
}

Result Quorvel::get_connected_server_info(ConnectedServerInfo& info) const {
    return m_impl->get_connected_server_info(info);
}

std::string Quorvel::get_internal_state() const { return m_impl->get_internal_state(); }

VersionTag Quorvel::get_data_wrappers_version() { return VersionTag(3, 0, 0); }

VersionTag Quorvel::get_api_version() { return VersionTag(11, 0, 0); }

VersionTag Quorvel::get_software_version() {
    // The numeric parts are fixed here, while the text part comes from
    // application_version_string(false).
    VersionTag version(7, 13, 6);
    version.text = application_version_string(false);
    return version;
}

VersionTag Quorvel::get_protocol_version() {
    const auto& version = ipc_tools::current_version();
    // The IPC protocol's version parts are narrowed to int to fit VersionTag's constructor.
    return VersionTag(static_cast<int>(version.major()), static_cast<int>(version.minor()), static_cast<int>(version.patch()));
}

}  // namespace apps
