#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/connected_server_info.h"
#include "apps/connection_status.h"
#include "apps/pass_read_result.h"
#include "apps/read.h"
#include "apps/result.h"
#include "apps/version_tag.h"
#include "common/export.h"
#include "plim/data_wrappers/v3/metadata.h"

namespace apps {

class QuorvelImpl;

// One client of one basecall server. Settings are made while disconnected;
// connect() builds a fresh connection engine from them each time. Reads go in
// with pass_read(s) and called reads come back from get_completed_reads.
class QUORVEL_EXPORT Quorvel {
public:
    // Runs on the engine's notifier thread, in order of the changes:
    // (previous status, new status, error text).
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;

    // An empty trace_output_folder leaves tracing where it is.
    Quorvel(std::string address, std::string config_name, std::string trace_output_folder, bool log_rejected_reads);
    ~Quorvel();
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;
    Quorvel(Quorvel&&) = delete;
    Quorvel& operator=(Quorvel&&) = delete;

    const std::string& get_address() const;
    ConnectionStatus get_status() const;
    // The error text while the status is error. Once reads have come back
    // uncalled since the last connect, it also says how many and why (after
    // "; " when there is an error text), in any status: after a clean finish
    // or disconnect too. Empty when neither applies.
    std::string get_error_message() const;

    // These four act only while disconnected, else answer already_connected.
    Result set_params(const plim::data_wrappers::v3::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(void (*callback)());
    Result set_state_change_handler(StateChangeHandler handler);

    Result connect();

    // Explains in `reason` what the read lacks; leaves it untouched when nothing.
    bool validate_read(const Read& read, std::string& reason) const;
    // A time-out of 0 uses the "pass_read_timeout" setting. An accepted read
    // is left empty; any other answer leaves it as it was.
    PassReadResult pass_read(Read& read, uint32_t timeout_ms);
    // All or nothing: accepted reads leave the vector, refused ones stay in it
    // in their order.
    PassReadResult pass_reads(std::vector<Read>& reads, uint32_t timeout_ms);
    // Appends the called reads, one group per read tag (the parts of a split
    // read share one).
    void get_completed_reads(std::vector<std::vector<Read>>& reads);
    uint64_t num_completed_reads() const;
    uint64_t num_buffered_samples() const;

    void no_more_data();
    // Waits for every read to come back (0: no limit) and ends the connection.
    Result finish(uint64_t timeout_s);
    Result disconnect();

    Result get_basecalling_config(plim::data_wrappers::v3::Metadata& config) const;
    Result get_alignment_sam_header(std::string& header) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    std::string get_internal_state() const;

    static VersionTag get_data_wrappers_version();
    static VersionTag get_api_version();
    static VersionTag get_software_version();
    static VersionTag get_protocol_version();

private:
    std::unique_ptr<QuorvelImpl> m_impl;
};

}  // namespace apps
