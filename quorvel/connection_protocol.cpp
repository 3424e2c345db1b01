#include "quorvel/connection_protocol.h"

#include "common/logging/loggers.h"
#include "ipc_tools/message.h"
#include "ipc_tools/query_code.h"
#include "ipc_tools/server_json.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <set>

namespace quorvel {

namespace {

// The server is asked again this often while it answers LOADING.
constexpr int64_t LOAD_POLL_INTERVAL_MS = 500;

std::string text_of(const flatbuffers::String* text) {
    return text ? text->str() : std::string();
}

std::string reply_text(const ipc_tools::Message& reply) {
    const auto* data = reply.get_message_data()->content_as_SimpleReplyData();
    return data ? text_of(data->text()) : std::string();
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

std::string quoted(const std::string& value) { return "\"" + value + "\")."; }

}  // namespace

ErrorState create_load_request_error_state(ipc_tools::MessageType request_type,
                                           ipc_tools::MessageType reply_type,
                                           const std::string& text) {
    switch (request_type) {
    case ipc_tools::LOAD_INDEX:
        return {reply_type == ipc_tools::INVALID_ALIGNER_OPTIONS
                        ? ConnectionError::invalid_aligner_options
                        : ConnectionError::align_index_unavailable,
                text};
    case ipc_tools::LOAD_BED: return {ConnectionError::bed_file_unavailable, text};
    case ipc_tools::LOAD_CONFIG: return {ConnectionError::basecall_config_unavailable, text};
    default: return {ConnectionError::failed, text};
    }
}

ErrorState create_connect_error_state(ipc_tools::MessageType reply_type,
                                      const ipc_tools::ConnectionInfo& info) {
    switch (reply_type) {
    case ipc_tools::INVALID_CONFIG:
        return {ConnectionError::basecall_config_unavailable,
                "Could not register on server (connection refused, the requested basecall model "
                "set is not currently loaded " +
                        quoted(info.config_name)};
    case ipc_tools::INVALID_BARCODE_KIT:
        return {ConnectionError::barcode_kit_unavailable,
                "Could not register on server (connection refused due to unsupported barcoding "
                "kit " +
                        quoted(info.barcode_kits)};
    case ipc_tools::INVALID_INDEX:
        return {ConnectionError::align_index_unavailable,
                "Could not register on server (connection refused due to unsupported alignment "
                "index|options combination " +
                        quoted(info.align_ref + "|" + info.minimap_opt_string)};
    case ipc_tools::INVALID_BED:
        return {ConnectionError::bed_file_unavailable,
                "Could not register on server (connection refused, the requested bed file is not "
                "currently loaded " +
                        quoted(info.bed_file)};
    default:
        return {ConnectionError::invalid_response, "Could not register on server (invalid response)."};
    }
}

void add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& json) {
    info.gpu_names.clear();
    rapidjson::Document document;
    if (!ipc_tools::parse_server_json(json, document) || !document.IsObject()) {
        return;
    }
    const auto server_info = document.FindMember("ServerInformation");
    if (server_info == document.MemberEnd() || !server_info->value.IsObject()) {
        return;
    }
    std::set<std::string> names;
    for (const char* devices_key : {"CUDA Devices", "Metal Devices"}) {
        const auto devices = server_info->value.FindMember(devices_key);
        if (devices == server_info->value.MemberEnd() || !devices->value.IsObject()) {
            continue;
        }
        for (const auto& device : devices->value.GetObject()) {
            if (!device.value.IsObject()) {
                continue;
            }
            const auto name = device.value.FindMember("name");
            if (name != device.value.MemberEnd() && name->value.IsString()) {
                names.emplace(name->value.GetString(), name->value.GetStringLength());
            }
        }
    }
    for (const auto& name : names) {
        if (!info.gpu_names.empty()) {
            info.gpu_names += "|";
        }
        info.gpu_names += name;
    }
}

bool parse_info_from_full_server_state(const std::string& json, std::string& out) {
    rapidjson::Document document;
    if (!ipc_tools::parse_server_json(json, document) || !document.IsObject()) {
        return false;
    }
    const auto server_info = document.FindMember("ServerInformation");
    if (server_info == document.MemberEnd()) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    server_info->value.Accept(writer);
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

ConnectionProtocol::ConnectionProtocol(ClientConnectionState& state) : m_connection_state(state) {
    auto trace = create_trace("ConnectionProtocol");
}

void ConnectionProtocol::set_connection_params(const std::string& address, uint32_t timeout_ms) {
    m_address = address;
    m_timeout = timeout_ms;
    auto context = get_trace_context();
    context->write_message("set_connection_params", "port: " + address);
    context->write_message("set_connection_params", "timeout: " + std::to_string(timeout_ms));
}

void ConnectionProtocol::stop() {
    {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        m_stop = true;
    }
    m_stop_event.notify_all();
}

bool ConnectionProtocol::stop_requested() const {
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    return m_stop;
}

bool ConnectionProtocol::sleep_unless_stopped(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    return !m_stop_event.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

bool ConnectionProtocol::abandon_attempt() {
    m_error_state = ErrorState{};
    return false;
}

RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(
        const ipc_tools::ConnectionInfo& info,
        uint32_t file_load_timeout_s,
        uint64_t max_reply_size) {
    auto trace = create_trace("establish_server_connection");
    m_connection_info = info;
    m_server_file_load_timeout = file_load_timeout_s;
    m_max_reply_size = max_reply_size;
    m_error_state = ErrorState{};
    QUORVEL_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";

    using Stage = bool (ConnectionProtocol::*)();
    for (Stage stage : {&ConnectionProtocol::prepare_connection, &ConnectionProtocol::load_config,
                        &ConnectionProtocol::load_alignment_index, &ConnectionProtocol::load_bed_file,
                        &ConnectionProtocol::connect}) {
        if (stop_requested()) {
            abandon_attempt();
            return nullptr;
        }
        if (!(this->*stage)()) {
            return nullptr;
        }
    }
    m_connection_state.set_status(ClientStatus::connected);
    QUORVEL_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                     << "'. Connection id: " << m_connected_info.client_uid;
    return &m_request_broker_adapter;
}

bool ConnectionProtocol::send_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    if (m_request_broker_adapter.send_request(request, reply)) {
        return true;
    }
    m_error_state = m_request_broker_adapter.error_state();
    return false;
}

bool ConnectionProtocol::prepare_connection() {
    auto trace = create_trace("prepare_connection");
    m_connection_state.set_status(ClientStatus::preparing_connection);
    // The socket made here serves the whole connection, set-up and reads
    // alike, with the limit it is made with.
    m_request_broker_adapter.set_max_reply_size(m_max_reply_size);
    if (m_request_broker_adapter.prepare_connection(m_address, m_timeout)) {
        return true;
    }
    m_error_state = m_request_broker_adapter.error_state();
    return false;
}

bool ConnectionProtocol::load_config() {
    auto trace = create_trace("load_config");
    m_connection_state.set_status(ClientStatus::loading_config);
    return load_file_on_server(ipc_tools::LOAD_CONFIG, m_connection_info.config_name,
                               m_server_file_load_timeout) &&
           retrieve_config_details(m_connection_info.config_name);
}

bool ConnectionProtocol::retrieve_config_details(const std::string& name) {
    auto trace = create_trace("retrieve_config_details");
    trace.message(name);
    ipc_tools::Message request(ipc_tools::GET_CONFIGS, "", 0, name);
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not get details from server (invalid reply type). " +
                                 ipc_tools::message_type_as_string(reply.get_type())};
        return false;
    }
    const auto* config_data = reply.get_message_data()->content_as_ConfigData();
    const auto* configs = config_data ? config_data->configs() : nullptr;
    const size_t count = configs ? configs->size() : 0;
    if (count != 1) {
        m_error_state = {ConnectionError::basecall_config_unavailable,
                         "got unexpected number of configs from server for config name: " + name +
                                 " :" + std::to_string(count)};
        return false;
    }
    const auto* entry = configs->Get(0);
    m_config_details = ConfigDetails{name, text_of(entry->model_version_id()),
                                     text_of(entry->modbase_model_version_id()), entry->duplex()};
    return true;
}

bool ConnectionProtocol::load_alignment_index() {
    auto trace = create_trace("load_alignment_index");
    m_connection_state.set_status(ClientStatus::loading_alignment_index);
    if (m_connection_info.align_ref.empty()) {
        return true;
    }
    std::string index_text = m_connection_info.align_ref;
    if (!m_connection_info.minimap_opt_string.empty()) {
        index_text += ":>minimap_opt_string=" + m_connection_info.minimap_opt_string;
    }
    trace.message("config string: " + m_connection_info.build_connection_string());
    return load_file_on_server(ipc_tools::LOAD_INDEX, index_text, m_server_file_load_timeout) &&
           retrieve_alignment_file_header(m_connection_info.align_ref);
}

bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& path) {
    auto trace = create_trace("retrieve_alignment_file_header");
    ipc_tools::Message request(ipc_tools::GET_INDICES, "", 0, "");
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not get alignment indices from server (invalid reply type). " +
                                 ipc_tools::message_type_as_string(reply.get_type())};
        return false;
    }
    const auto* config_data = reply.get_message_data()->content_as_ConfigData();
    const auto* indices = config_data ? config_data->indices() : nullptr;
    if (indices) {
        for (const auto* entry : *indices) {
            if (entry && entry->index_file() && entry->index_file()->str() == path) {
                m_alignment_file_header = text_of(entry->sam_header());
                return true;
            }
        }
    }
    m_error_state = {ConnectionError::align_index_unavailable,
                     "Could not retrieve alignment file header for: " + path};
    return false;
}

bool ConnectionProtocol::load_bed_file() {
    auto trace = create_trace("load_bed_file");
    m_connection_state.set_status(ClientStatus::loading_bed_file);
    if (m_connection_info.bed_file.empty()) {
        return true;
    }
    return load_file_on_server(ipc_tools::LOAD_BED, m_connection_info.bed_file,
                               m_server_file_load_timeout);
}

bool ConnectionProtocol::load_file_on_server(ipc_tools::MessageType type,
                                             const std::string& text,
                                             uint32_t timeout_s) {
    auto trace = create_trace("load_file_on_server");
    trace.message(text);
    const int64_t start = steady_ms();
    for (;;) {
        if (try_load_on_server(type, text)) {
            return true;
        }
        if (m_error_state.code != ConnectionError::no_error) {
            return false;
        }
        if (steady_ms() - start > int64_t(timeout_s) * 1000) {
            break;
        }
        if (!sleep_unless_stopped(LOAD_POLL_INTERVAL_MS)) {
            return abandon_attempt();
        }
    }
    trace.message("timeout");
    m_error_state = {ConnectionError::file_load_timeout,
                     "Server did not process load request '" + ipc_tools::message_type_as_string(type) +
                             "' for file " + text + "within the " + std::to_string(timeout_s) +
                             "s timeout. Try increasing server_file_load_timeout"};
    return false;
}

bool ConnectionProtocol::try_load_on_server(ipc_tools::MessageType type, const std::string& text) {
    auto trace = create_trace("try_load_on_server");
    ipc_tools::Message request(type, "", 0, text);
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    const auto reply_type = reply.get_type();
    trace.message(ipc_tools::message_type_as_string(reply_type));
    switch (reply_type) {
    case ipc_tools::SUCCESS: return true;
    case ipc_tools::LOADING: return false;
    case ipc_tools::INVALID_ALIGNER_OPTIONS:
    case ipc_tools::REQUEST_FAILED:
        m_error_state = create_load_request_error_state(type, reply_type, reply_text(reply));
        break;
    default:
        m_error_state = {ConnectionError::invalid_response,
                         "Error. Load request '" + ipc_tools::message_type_as_string(type) +
                                 "' received an invalid reply type: " +
                                 ipc_tools::message_type_as_string(reply_type)};
        break;
    }
    trace.message(to_string(m_error_state));
    return false;
}

bool ConnectionProtocol::connect() {
    auto trace = create_trace("connect");
    m_connection_state.set_status(ClientStatus::connecting);
    const std::string connection_string = m_connection_info.build_connection_string();
    trace.message("config string: " + connection_string);
    const int32_t priority = m_connection_info.priority;
    const unsigned value = priority < 3 ? unsigned(2 - int64_t(priority)) : unsigned(priority);
    ipc_tools::Message request(ipc_tools::CONNECT, "", value, connection_string);
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::CONNECTED) {
        m_error_state = create_connect_error_state(reply.get_type(), m_connection_info);
        return false;
    }
    const std::string connected_text = reply_text(reply);
    trace.message(connected_text);
    auto parsed = ipc_tools::ConnectedInfo::parse(connected_text);
    // Every later request names the connection by this id; an empty one would
    // be indistinguishable from "no connection".
    if (!parsed || parsed->client_uid.empty()) {
        m_error_state = {ConnectionError::bad_reply, "Could not parse CONNECTED message data"};
        return false;
    }
    std::string state_json;
    if (!try_get_server_internal_state(state_json)) {
        return false;
    }
    add_server_state_data(*parsed, state_json);
    m_connected_info = *parsed;
    trace.message("Connected. id: " + m_connected_info.client_uid);
    trace.message("server version: " + m_connected_info.server_version);
    trace.message("server minimap version: " + m_connected_info.minimap_version);
    return true;
}

bool ConnectionProtocol::try_get_server_internal_state(std::string& out) {
    auto trace = create_trace("try_get_server_internal_state");
    ipc_tools::Message request = ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state);
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        trace.message(to_string(m_error_state));
        return false;
    }
    if (reply.get_type() != ipc_tools::RESPONSE) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not retrieve state from server, invalid reply: " +
                                 ipc_tools::message_type_as_string(reply.get_type())};
        trace.message(to_string(m_error_state));
        return false;
    }
    out = reply_text(reply);
    return true;
}

void ConnectionProtocol::disconnect_from_server() const {
    auto trace = create_trace("disconnect_from_server");
    if (m_request_broker_adapter.awaiting_reply()) {
        // A reply that never came (or that the transport refused) leaves the
        // socket waiting for it, and no other socket may speak for the
        // connection: the server learns of the end when it times the
        // connection out.
        trace.message("no DISCONNECT: the connection still awaits a reply");
        return;
    }
    trace.message("sending DISCONNECT with ID: " + m_connected_info.client_uid);
    ipc_tools::Message request(ipc_tools::DISCONNECT, m_connected_info.client_uid, 0, "");
    ipc_tools::Message reply;
    if (m_request_broker_adapter.send_request(request, reply)) {
        trace.message("reply type: " + ipc_tools::message_type_as_string(reply.get_type()));
        if (reply.get_type() != ipc_tools::DISCONNECTED) {
            QUORVEL_LOG_INFO << "Could not disconnect from basecall server, invalid reply: "
                             << ipc_tools::message_type_as_string(reply.get_type());
        }
        return;
    }
    const std::string error_text = to_string(m_request_broker_adapter.error_state());
    trace.message(error_text);
    QUORVEL_LOG_WARNING << "Error disconnecting from server: " << error_text;
}

}  // namespace quorvel
