#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <zmq.hpp>

#include "ipc_tools/message.h"
#include "tools/stand_in/connection_registry.h"
#include "tools/stand_in/fault_plan.h"
#include "tools/stand_in/request_log.h"
#include "tools/stand_in/server_settings.h"

namespace stand_in {

// What to do with one request's answer.
struct ServiceOutcome {
    bool send = true;
    std::uint64_t delay_ms = 0;
    zmq::message_t reply;
};

// The server's side of the protocol: takes one request as it came off the
// wire and produces the reply, after the fault plan has had its say. Owns the
// loaded files, the connections and the reads they hold. Single-threaded.
class BasecallService {
public:
    BasecallService(const ServerSettings& settings, FaultPlan& faults, RequestLog& log);

    // `socket` is the routing id of the socket the request came from. A
    // request is served by the client id it carries, whatever its socket;
    // the socket is only noted in the log (see SOCKET_NOTE_MOVED).
    ServiceOutcome handle(zmq::message_t& request, const std::string& socket);

    // A simulated restart: connections and held reads are forgotten; loaded
    // files stay, as they would on a server that reloads them at start.
    void restart();

    // One-line JSON summary for the control channel.
    std::string status_json() const;

private:
    ipc_tools::Message serve(ipc_tools::Message& request, const RequestRecord& record, const std::string& socket);
    // What the request log notes of the socket a request came on
    // (SOCKET_NOTE_*), or "" when nothing: the request is served all the same.
    const char* socket_note(ipc_tools::MessageType kind, const std::string& client_id, const std::string& socket,
                            bool first_request);

    ipc_tools::Message load_file(ipc_tools::MessageType kind, const std::string& text);
    ipc_tools::Message get_configs(const std::string& name);
    ipc_tools::Message get_indices();
    ipc_tools::Message connect(const std::string& text, std::uint32_t value, const std::string& socket);
    ipc_tools::Message internal_state(const ipc_tools::Message& request);
    ipc_tools::Message statistics();
    ipc_tools::Message barcode_kits();
    ipc_tools::Message raw_block(Connection& connection, const selvo_ipc::ReadBlockData& block);
    ipc_tools::Message read_batch(Connection& connection, const selvo_ipc::ReadBatchData& batch);
    ipc_tools::Message first_called_block(Connection& connection, bool with_moves);
    // The first ready read again under the next sub tag; it stays ready.
    ipc_tools::Message flooded_sub_read(Connection& connection, bool with_moves);
    // One completed batch of the parts, each whole in its entry (naming one
    // shared strand id when the settings ask for it).
    ipc_tools::Message repeated_parts(const std::vector<std::shared_ptr<const CalledRead>>& parts, bool with_moves);
    ipc_tools::Message next_called_block(Connection& connection, std::uint32_t read_tag, const std::string& strand_id);

    void complete_read(Connection& connection, RawRead&& read, std::uint32_t duration);
    // The text, with the tail that is not UTF-8 when the settings ask for it.
    std::string made_up(std::string text) const;
    // The strand id padded as the settings ask.
    void pad_strand_id(CalledRead& read) const;
    std::string sam_header_of(const std::string& index_path, const std::string& options) const;
    std::string internal_state_json() const;

    const ServerSettings& m_settings;
    FaultPlan& m_faults;
    RequestLog& m_log;
    ConnectionRegistry m_registry;

    std::map<std::string, unsigned> m_load_polls;
    std::set<std::string> m_loaded_configs;
    // Index path to the aligner options it was loaded with.
    std::map<std::string, std::string> m_loaded_indices;
    std::set<std::string> m_loaded_beds;

    // Every socket seen (its routing id), numbered in the order of its first
    // request.
    std::map<std::string, std::uint64_t> m_sockets;

    std::uint64_t m_lifetime_reads_in = 0;
    std::uint64_t m_lifetime_reads_out = 0;
    std::uint64_t m_period_reads_in = 0;
    std::uint64_t m_period_reads_out = 0;
};

// The barcode kits the stand-in supports.
struct KitDefinition {
    const char* name;
    bool both_ends;
    bool barcode_12a;
    int first_index;
    int last_index;
    const char* pattern;
};
const std::vector<KitDefinition>& supported_barcode_kits();

// Deterministic model ids of a configuration name.
std::string model_version_id_for(const std::string& config_name);
std::string modbase_model_version_id_for(const std::string& config_name);

}  // namespace stand_in
