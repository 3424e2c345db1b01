#pragma once

#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/message_type.h"
#include "quorvel/abstract_connection_protocol.h"
#include "quorvel/client_connection_state.h"
#include "quorvel/request_broker_adapter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace ipc_tools {
class Message;
}

namespace quorvel {

// (load request kind, reply kind, the server's text) -> error
ErrorState create_load_request_error_state(ipc_tools::MessageType request_type,
                                           ipc_tools::MessageType reply_type,
                                           const std::string& text);
ErrorState create_connect_error_state(ipc_tools::MessageType reply_type,
                                      const ipc_tools::ConnectionInfo& info);
// Fills info.gpu_names from the server's internal-state JSON (parsed in place,
// so what the names take is all it costs besides the text).
void add_server_state_data(ipc_tools::ConnectedInfo& info, std::string json);

enum class InformationRead { found, missing, too_large };
// The "ServerInformation" value of the server's internal-state JSON as compact
// JSON text in `out`, which is left alone unless it is found. `json` is parsed
// in place. too_large: the text would pass the JSON's own size plus
// ipc_tools::DECODED_REPLY_ALLOWANCE (only numbers print longer than they
// came: "1e20" prints as "100000000000000000000.0").
InformationRead read_server_information(std::string json, std::string& out);
// Whether read_server_information found it.
bool parse_info_from_full_server_state(std::string json, std::string& out);

class ConnectionProtocol : public AbstractConnectionProtocol,
                           private common::diagnostics::tracing::TraceDomain<ConnectionProtocol> {
public:
    explicit ConnectionProtocol(ClientConnectionState& state);

    ConnectionProtocol(const ConnectionProtocol&) = delete;
    ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

    void set_connection_params(const std::string& address, uint32_t timeout_ms) override;
    RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                      uint32_t file_load_timeout_s,
                                                      uint64_t max_reply_size) override;
    const ConfigDetails& get_config_details() const override { return m_config_details; }
    const ipc_tools::ConnectedInfo& get_connected_info() const override { return m_connected_info; }
    std::shared_ptr<const std::string> get_alignment_file_header() const override { return m_alignment_file_header; }
    const ErrorState& error_state() const override { return m_error_state; }
    void disconnect_from_server() const override;
    void stop() override;

private:
    bool prepare_connection();
    bool load_config();
    bool retrieve_config_details(const std::string& name);
    bool load_alignment_index();
    bool retrieve_alignment_file_header(const std::string& path);
    bool load_bed_file();
    bool connect();
    bool load_file_on_server(ipc_tools::MessageType type, const std::string& text, uint32_t timeout_s);
    bool try_load_on_server(ipc_tools::MessageType type, const std::string& text);
    bool try_get_server_internal_state(std::string& out);
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);

    bool stop_requested() const;
    // Sleeps up to `ms`; returns false at once when stop() is called.
    bool sleep_unless_stopped(int64_t ms);
    // Fails the attempt because of stop(): not an error of the server.
    bool abandon_attempt();

    ClientConnectionState& m_connection_state;
    ErrorState m_error_state;
    mutable RequestBrokerAdapter m_request_broker_adapter;
    std::string m_address;
    uint32_t m_timeout{0};
    ConfigDetails m_config_details;
    ipc_tools::ConnectedInfo m_connected_info;
    // Shared with the client that reads it, rather than copied: a reference
    // of many contigs has a header of tens of megabytes.
    std::shared_ptr<const std::string> m_alignment_file_header;
    ipc_tools::ConnectionInfo m_connection_info;
    uint32_t m_server_file_load_timeout{0};

    mutable std::mutex m_stop_mutex;
    std::condition_variable m_stop_event;
    bool m_stop{false};
};

}  // namespace quorvel
