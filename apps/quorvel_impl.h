#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/connected_server_info.h"
#include "apps/connection_status.h"
#include "apps/pass_read_result.h"
#include "apps/quorvel.h"
#include "apps/read.h"
#include "apps/result.h"
#include "common/diagnostics/state/registered_provider_token.h"
#include "common/diagnostics/state/state_provider.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/read_holder/read_holder.h"
#include "plim/data_wrappers/v3/metadata.h"

namespace quorvel {
class Client;
}

namespace apps {

// The settings and the current engine behind one Quorvel.
class QuorvelImpl : public common::diagnostics::state::StateProvider,
                    private common::diagnostics::tracing::TraceDomain<QuorvelImpl> {
public:
    QuorvelImpl(std::string address, std::string config_name, bool log_rejected_reads);
    ~QuorvelImpl() override;
    QuorvelImpl(const QuorvelImpl&) = delete;
    QuorvelImpl& operator=(const QuorvelImpl&) = delete;

    // Registers as state provider "Quorvel"; done once the object is complete.
    void register_state_provider();

    const std::string& get_address() const { return m_address; }
    ConnectionStatus get_status() const;
    std::string get_error_message() const;

    Result set_params(const plim::data_wrappers::v3::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(void (*callback)());
    Result set_state_change_handler(Quorvel::StateChangeHandler handler);

    Result connect();

    bool validate_read(const Read& read, std::string& reason) const;
    PassReadResult pass_read(common::ReadHolder& read, uint32_t timeout_ms);
    PassReadResult pass_reads(common::ReadList& reads, uint32_t timeout_ms);
    void get_completed_reads(std::vector<std::vector<Read>>& reads);
    uint64_t num_completed_reads() const;
    uint64_t num_buffered_samples() const;

    void no_more_data();
    Result finish(uint64_t timeout_s);
    Result disconnect();

    Result get_basecalling_config(plim::data_wrappers::v3::Metadata& config) const;
    Result get_alignment_sam_header(std::string& header) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    std::string get_internal_state() const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    // Appends the phrase of every item the read lacks to "Missing data in
    // ReadHolder object:" and stores the text in `reason`; false then. A
    // duplex configuration needs channel, mux and run id as well.
    static bool check_read(const common::ReadHolder& read, std::string& reason, bool duplex);

private:
    std::shared_ptr<quorvel::Client> get_client() const;
    // Builds and installs a new engine; the previous one is retired first
    // (its reads kept for the caller) and destroyed after the lock is
    // released, so that its notifier may still call get_status.
    std::shared_ptr<quorvel::Client> create_client();
    // Checks and stamps the read for the engine; false (logged when asked
    // for) when it lacks something.
    bool prepare_read(common::ReadHolder& read, const char* function) const;
    uint32_t effective_pass_timeout(uint32_t timeout_ms) const;

    common::diagnostics::state::context::RegisteredProviderToken m_provider_token;
    mutable std::mutex m_client_mutex;
    int32_t m_priority = 1;
    uint32_t m_connection_timeout_ms = 15000;
    std::string m_address;
    std::string m_model_set;
    std::string m_barcode_kits;
    std::string m_align_index_file;
    std::string m_bed_file;
    std::string m_minimap2_opt_string;
    std::string m_client_name;
    uint32_t m_timeout = 2000;
    uint32_t m_server_file_load_timeout = 180;
    uint32_t m_pass_read_timeout = 0;
    uint32_t m_reconnect_timeout = 300;
    uint64_t m_block_size = 256000;
    uint64_t m_max_reads_queued = 20;
    uint64_t m_max_server_read_failures = 10;
    bool m_enable_moves = false;
    bool m_duplex = false;
    bool m_pair_by_channel = false;
    bool m_log_rejected_reads;
    void (*m_callback_function)() = nullptr;
    Quorvel::StateChangeHandler m_state_change_handler;
    std::shared_ptr<quorvel::Client> m_client;
    plim::data_wrappers::v3::Metadata m_params;
    // Reads that earlier engines finished or handed back and the caller has
    // not collected: a new connect must not take them away.
    mutable std::mutex m_carried_reads_mutex;
    common::ReadList m_carried_reads;
};

}  // namespace apps
