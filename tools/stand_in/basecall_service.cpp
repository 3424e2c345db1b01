#include "tools/stand_in/basecall_service.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/query_code.h"
#include "tools/stand_in/json_text.h"
#include "tools/stand_in/synthetic_reference.h"

namespace stand_in {

namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;

// Every plain reply carries an empty client id; value and text default to 0 and empty for replies
// that need neither.
Message simple_reply(MessageType type, std::uint32_t value = 0, const std::string& text = {}) {
    return Message(type, "", value, text);
}

// Wraps a built table as the root MessageData under the current protocol version and the schema's
// file identifier, so every structured reply has the same envelope as a simple one.
template <typename Table>
Message finish(flatbuffers::FlatBufferBuilder& builder, selvo_ipc::Content content, flatbuffers::Offset<Table> table) {
    auto root = selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), 0, content, table.Union());
    builder.Finish(root, selvo_ipc::MessageDataIdentifier());
    return Message(builder);
}

// FlatBuffers leaves absent string fields null; they are read here as empty strings, so a missing
// client id or text compares like an empty one.
std::string text_of(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

zmq::message_t bytes_message(const std::string& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

// A reply whose root offset points far past its end, under the right identifier.
std::string corrupt_reply_bytes() {
    // FlatBuffers reads the first four bytes as the little-endian root offset, so 0xFF 0xFF there
    // gives 65535 into a 16-byte buffer, while bytes 4 to 7 hold the real identifier so an
    // identifier check alone still passes.
    std::string bytes(16, '\0');
    bytes[0] = '\xff';
    bytes[1] = '\xff';
    std::memcpy(&bytes[4], selvo_ipc::MessageDataIdentifier(), 4);
    return bytes;
}

// With keep_samples false (fast mode) the samples are never copied, so the read keeps only its
// metadata; a null raw_data also leaves samples empty.
RawRead raw_read_of(const selvo_ipc::ReadBlockData& block, bool keep_samples) {
    RawRead read;
    read.read_tag = block.read_tag();
    read.read_id = text_of(block.read_id());
    read.strand_id = text_of(block.strand_id());
    read.start_time = block.start_time();
    read.num_tubrin_events = block.num_tubrin_events();
    read.sampling_rate = block.sampling_rate();
    if (keep_samples && block.raw_data() != nullptr) {
        read.samples.assign(block.raw_data()->begin(), block.raw_data()->end());
    }
    return read;
}

// Kits are separated by any whitespace; an empty or all-blank text gives no kits, which connect
// treats as no barcoding.
std::vector<std::string> split_kits(const std::string& text) {
    std::vector<std::string> kits;
    std::string kit;
    std::istringstream stream(text);
    while (stream >> kit) {
        kits.push_back(kit);
    }
    return kits;
}

// A missing key yields false; the flag is dereferenced only after extract reports success.
bool option_flag(const ipc_tools::ConnectionInfo& info, const char* key) {
    const bool* flag = nullptr;
    return info.options.extract(key, flag) && *flag;
}

// Appends the tail that is not UTF-8 to the texts the server makes up.
void mark_texts(CalledRead& read) {
    // The strand id, model version id and scaling version always get the tail; the modbase id only
    // when the config has one, and barcoding only when present, so absent fields stay absent.
    read.strand_id += INVALID_TEXT_TAIL;
    read.model_version_id += INVALID_TEXT_TAIL;
    if (!read.modbase_model_version_id.empty()) {
        read.modbase_model_version_id += INVALID_TEXT_TAIL;
    }
    read.scaling_version += INVALID_TEXT_TAIL;
    if (read.barcoding) {
        read.barcoding->arrangement += INVALID_TEXT_TAIL;
    }
}

// The match is exact and case-sensitive against the names in supported_barcode_kits.
bool is_supported_kit(const std::string& name) {
    const auto& kits = supported_barcode_kits();
    return std::any_of(kits.begin(), kits.end(), [&](const KitDefinition& kit) { return name == kit.name; });
}

}  // namespace

// Built once, on first call, and shared by connect's kit check and the GET_BARCODE_KITS reply, so
// both always agree on what is supported.
const std::vector<KitDefinition>& supported_barcode_kits() {
    static const std::vector<KitDefinition> kits{
        {"SI-BC12", false, false, 1, 12, "barcode%02i"},
        {"SI-BC24-DUAL", true, true, 1, 24, "BC%02i"},
        {"SI-NOBC", false, false, -1, -1, "unbarcoded"},
    };
    return kits;
}

// Only a ".cfg" at the very end is removed: "dna_fast.cfg" gives "dna_fast@stand_in_v1", while
// "dna.cfg.bak" keeps its whole name, giving "dna.cfg.bak@stand_in_v1".
std::string model_version_id_for(const std::string& config_name) {
    std::string base = config_name;
    auto dot = base.rfind(".cfg");
    if (dot != std::string::npos && dot + 4 == base.size()) {
        base.erase(dot);
    }
    return base + "@stand_in_v1";
}

// Only configs whose name contains "modbases" get a modbase id, the model id plus "_5mC_5hmC"; all
// others return empty, which mark_texts and the reply treat as no modbase model.
std::string modbase_model_version_id_for(const std::string& config_name) {
    if (config_name.find("modbases") == std::string::npos) {
        return {};
    }
    return model_version_id_for(config_name) + "_5mC_5hmC";
}

BasecallService::BasecallService(const ServerSettings& settings, FaultPlan& faults, RequestLog& log)
    : m_settings(settings), m_faults(faults), m_log(log) {}

// Forgets every connection and resets the period counters; loaded files, socket numbers and
// lifetime counters survive, so a client can reconnect without reloading anything.
void BasecallService::restart() {
    m_registry.forget_all();
    m_period_reads_in = 0;
    m_period_reads_out = 0;
}

ServiceOutcome BasecallService::handle(zmq::message_t& request_bytes, const std::string& socket) {
    ServiceOutcome outcome;
    RequestRecord record;
    // Sockets are numbered in the order first seen, starting at 1, because size() is read before
    // the insert; first_request is true only on a socket's first request.
    const auto [known, first_request] = m_sockets.emplace(socket, m_sockets.size() + 1);
    record.socket = known->second;
    Message request;
    try {
        request = Message(std::move(request_bytes));
    } catch (const std::exception& error) {
        // An unparsable request is still logged and answered, so it counts among the logged
        // requests and the client gets a BAD_REQUEST rather than silence.
        record.kind = "UNPARSABLE";
        record.reply = "BAD_REQUEST";
        m_log.write(record);
        simple_reply(ipc_tools::BAD_REQUEST, 0, std::string("Could not parse request: ") + error.what())
            .transfer_to_zmq(outcome.reply);
        return outcome;
    }
    const MessageType kind = request.get_type();
    record.kind = ipc_tools::message_type_as_string(kind);
    // An empty request has no message data, so client id, value, text and read tags stay empty in
    // the record.
    if (!request.empty()) {
        const auto* data = request.get_message_data();
        record.client_id = text_of(data->client_id());
        if (const auto* simple = data->content_as_SimpleRequestData()) {
            record.value = simple->value();
            record.text = text_of(simple->text());
        } else if (const auto* block = data->content_as_ReadBlockData()) {
            record.read_tags.push_back(block->read_tag());
            record.block_index = block->block_index();
        } else if (const auto* batch = data->content_as_ReadBatchData(); batch != nullptr && batch->reads() != nullptr) {
            for (const auto* entry : *batch->reads()) {
                record.read_tags.push_back(entry->read_tag());
            }
        }
    }

    // Noted before any fault a test planned: a simulated restart forgets the
    // connection the request names.
    record.socket_note = socket_note(kind, record.client_id, socket, first_request);

    // take consumes the planned fault, so each planned fault affects one request of its type.
    auto fault = m_faults.take(kind);
    record.fault = fault ? fault_action_name(fault->action) : "";
    Message reply;
    // Delay and restart still serve the request normally; restart first clears the registry, so
    // the request is served as to a fresh server.
    if (!fault || fault->action == FaultAction::delay || fault->action == FaultAction::restart) {
        if (fault && fault->action == FaultAction::restart) {
            restart();
        }
        try {
            reply = serve(request, record, socket);
        } catch (const std::exception& error) {
            // A request the stand-in cannot serve must not end it: the tests
            // behind it would only see a vanished server.
            reply = simple_reply(ipc_tools::BAD_REQUEST, 0, std::string("Could not serve request: ") + error.what());
        }
        if (fault && fault->action == FaultAction::delay) {
            outcome.delay_ms = fault->delay_ms;
        }
    } else {
        // The remaining actions replace the real answer; the request itself is never served, so
        // its effects on state never happen.
        switch (fault->action) {
        case FaultAction::silent:
            // A silent fault sends nothing at all and logs "(none)" as the reply.
            outcome.send = false;
            record.reply = "(none)";
            m_log.write(record);
            return outcome;
        case FaultAction::not_ready:
            reply = simple_reply(ipc_tools::NOT_READY);
            break;
        case FaultAction::lose_reads:
            // The connection's reads are dropped and the client is told nothing is pending, with
            // value 1 in the reply.
            if (Connection* connection = m_registry.find(record.client_id)) {
                connection->forget_reads();
            }
            reply = simple_reply(ipc_tools::NONE_PENDING, 1);
            break;
        case FaultAction::short_reply:
            // The next three cases put raw bytes straight into the outgoing message and leave
            // reply empty, which the logging below notes as "(malformed)".
            outcome.reply = bytes_message("short");
            break;
        case FaultAction::wrong_identifier:
            // The length 16 is given explicitly because the literal holds embedded NUL bytes that
            // would otherwise end the string; the four bytes where the identifier sits differ from
            // the schema's.
            outcome.reply = bytes_message(std::string("\x0c\0\0\0XXXX\0\0\0\0\0\0\0\0", 16));
            break;
        case FaultAction::corrupt:
            outcome.reply = bytes_message(corrupt_reply_bytes());
            break;
        case FaultAction::reply:
            reply = simple_reply(fault->reply_kind, fault->reply_value, fault->reply_text);
            break;
        default:
            break;
        }
    }
    // Only a real Message is logged by its type; raw-byte replies keep any reply text already set,
    // else get "(malformed)".
    if (!reply.empty()) {
        record.reply = ipc_tools::message_type_as_string(reply.get_type());
        reply.transfer_to_zmq(outcome.reply);
    } else if (record.reply.empty()) {
        record.reply = "(malformed)";
    }
    m_log.write(record);
    return outcome;
}

const char* BasecallService::socket_note(MessageType kind, const std::string& client_id, const std::string& socket,
                                         bool first_request) {
    // The note depends on the connection the client id names, looked up before serve may add or
    // remove one.
    Connection* connection = m_registry.find(client_id);
    if (connection != nullptr && connection->socket != socket) {
        // The connection speaks on this socket from now on: a client whose
        // transport reconnected is noted once, not at every request.
        connection->socket = socket;
        // Reassigning the socket here means the next request on the same socket finds it equal and
        // gets no note.
        return SOCKET_NOTE_MOVED;
    }
    // A heartbeat under id "0" is the greeting of a client that has not registered yet, so a first
    // request of that kind is not noted.
    const bool greeting = kind == ipc_tools::HEARTBEAT_PING && client_id == "0";
    // A request under an id this server never made (one a client queued
    // across a restart of its server, say) is no request of a live
    // connection: it is answered as from any client the server does not know.
    const bool unknown_id = connection == nullptr && !client_id.empty() && client_id != "0";
    // A new socket whose first request is neither the greeting nor from an unknown id is noted as
    // having skipped the greeting; an empty client id counts as known here, since unknown_id
    // requires a non-empty one.
    if (first_request && !greeting && !unknown_id) {
        return SOCKET_NOTE_NO_GREETING;
    }
    return "";
}

Message BasecallService::serve(Message& request, const RequestRecord& record, const std::string& socket) {
    const MessageType kind = request.get_type();
    // Types the message layer could not identify get a fixed BAD_REQUEST before any handler reads
    // the data.
    if (kind == ipc_tools::UNSET || kind == ipc_tools::INVALID_PROTOCOL) {
        return simple_reply(ipc_tools::BAD_REQUEST, 0, "Could not interpret request");
    }
    const auto* data = request.get_message_data();
    const std::string& client_id = record.client_id;

    // These request types need no registered connection, so they are answered before the client id
    // is checked.
    switch (kind) {
    case ipc_tools::HEARTBEAT_PING:
        // "0" and no id are the ids of a client that has not registered yet.
        if (client_id.empty() || client_id == "0" || m_registry.find(client_id) != nullptr) {
            return simple_reply(ipc_tools::HEARTBEAT_ECHO);
        }
        return simple_reply(ipc_tools::CLIENT_NOT_RECOGNISED);
    case ipc_tools::LOAD_CONFIG:
    case ipc_tools::LOAD_INDEX:
    case ipc_tools::LOAD_BED:
        return load_file(kind, record.text);
    case ipc_tools::GET_CONFIGS:
        return get_configs(record.text);
    case ipc_tools::GET_INDICES:
        return get_indices();
    case ipc_tools::CONNECT:
        return connect(record.text, record.value, socket);
    case ipc_tools::QUERY:
        return internal_state(request);
    case ipc_tools::GET_STATISTICS:
        return statistics();
    case ipc_tools::GET_BARCODE_KITS:
        return barcode_kits();
    default:
        break;
    }

    // The second switch rejects unknown types and, for connection-bound ones, an unregistered
    // client id, before the third switch does the work.
    Connection* connection = m_registry.find(client_id);
    switch (kind) {
    case ipc_tools::PASS_FIRST_RAW_BLOCK:
    case ipc_tools::PASS_NEXT_RAW_BLOCK:
    case ipc_tools::PASS_READ_BATCH:
    case ipc_tools::GET_FIRST_CALLED_BLOCK:
    case ipc_tools::GET_NEXT_CALLED_BLOCK:
    case ipc_tools::NO_MORE_DATA:
    case ipc_tools::DISCONNECT:
        if (connection == nullptr) {
            return simple_reply(ipc_tools::CLIENT_NOT_RECOGNISED);
        }
        break;
    default:
        return simple_reply(ipc_tools::BAD_REQUEST, 0,
                            "Unsupported request: " + ipc_tools::message_type_as_string(kind));
    }

    switch (kind) {
    case ipc_tools::PASS_FIRST_RAW_BLOCK:
    case ipc_tools::PASS_NEXT_RAW_BLOCK: {
        const auto* block = data->content_as_ReadBlockData();
        if (block == nullptr) {
            return simple_reply(ipc_tools::BAD_REQUEST, 0, "Raw block without read data");
        }
        return raw_block(*connection, *block);
    }
    case ipc_tools::PASS_READ_BATCH: {
        const auto* batch = data->content_as_ReadBatchData();
        if (batch == nullptr || batch->reads() == nullptr) {
            return simple_reply(ipc_tools::BAD_REQUEST, 0, "Read batch without reads");
        }
        return read_batch(*connection, *batch);
    }
    case ipc_tools::GET_FIRST_CALLED_BLOCK:
        // Moves are included only when the request value is exactly 1.
        return first_called_block(*connection, record.value == 1);
    case ipc_tools::GET_NEXT_CALLED_BLOCK:
        // The request value is taken as the read tag and the text as the strand id naming which
        // unfinished result to continue.
        return next_called_block(*connection, record.value, record.text);
    case ipc_tools::NO_MORE_DATA:
        return simple_reply(ipc_tools::SUCCESS);
    case ipc_tools::DISCONNECT:
        // Disconnect removes the connection together with every read it still holds.
        m_registry.remove(client_id);
        return simple_reply(ipc_tools::DISCONNECTED);
    default:
        return simple_reply(ipc_tools::BAD_REQUEST);
    }
}

Message BasecallService::load_file(MessageType kind, const std::string& text) {
    std::string name = text;
    std::string aligner_options;
    // Only index loads parse their text; config and BED names are the raw text itself.
    if (kind == ipc_tools::LOAD_INDEX) {
        // The index text is written like a connection string: path:>minimap_opt_string=...
        std::string error;
        auto parsed = ipc_tools::ConnectionInfo::parse(text, error);
        if (!parsed) {
            return simple_reply(ipc_tools::INVALID_ALIGNER_OPTIONS, 0, error);
        }
        name = parsed->config_name;
        aligner_options = parsed->minimap_opt_string;
    }
    if (name.empty()) {
        return simple_reply(ipc_tools::REQUEST_FAILED, 0, "No file name given");
    }
    // The polling key is the request type plus the full text, so an index asked for with other
    // aligner options polls separately from the same path with its old options.
    const std::string key = ipc_tools::message_type_as_string(kind) + "\n" + text;
    // An index counts as loaded only with identical options; loading the same path with new
    // options polls again and then replaces them.
    bool loaded = kind == ipc_tools::LOAD_CONFIG ? m_loaded_configs.count(name) > 0
                  : kind == ipc_tools::LOAD_BED  ? m_loaded_beds.count(name) > 0
                                                 : (m_loaded_indices.count(name) > 0 && m_loaded_indices[name] == aligner_options);
    if (!loaded) {
        // With loading_polls set to 2, the first two identical requests answer LOADING and the
        // third marks the file loaded and answers SUCCESS; later requests succeed at once. With 0
        // the first request succeeds.
        if (++m_load_polls[key] <= m_settings.loading_polls) {
            return simple_reply(ipc_tools::LOADING);
        }
        // The counter is erased once loading finishes, so the map only holds files still loading.
        m_load_polls.erase(key);
        if (kind == ipc_tools::LOAD_CONFIG) {
            m_loaded_configs.insert(name);
        } else if (kind == ipc_tools::LOAD_BED) {
            m_loaded_beds.insert(name);
        } else {
            m_loaded_indices[name] = aligner_options;
        }
    }
    return simple_reply(ipc_tools::SUCCESS);
}

Message BasecallService::get_configs(const std::string& name) {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<selvo_ipc::BasecallConfigData>> entries;
    // An empty name lists every loaded config; otherwise only that exact name, so a config not
    // loaded yields an empty list rather than an error.
    for (const auto& config : m_loaded_configs) {
        if (!name.empty() && config != name) {
            continue;
        }
        std::string model_version_id = made_up(model_version_id_for(config));
        if (model_version_id.size() < m_settings.padded_configs) {
            // Padding uses '~' up to padded_configs bytes; longer ids are left as they are.
            model_version_id.resize(m_settings.padded_configs, '~');
        }
        const auto config_name = builder.CreateString(config);
        const auto model = builder.CreateString(model_version_id);
        // With shared padding the modbase field reuses the model string's offset, so the padded
        // bytes are stored once but referenced twice; otherwise a separate, possibly empty,
        // modbase string is written.
        const auto modbase = m_settings.shared_padding > 1 && m_settings.padded_configs > 0
                                     ? model
                                     : builder.CreateString(modbase_model_version_id_for(config));
        // The last field is true when the config name contains "duplex".
        entries.push_back(selvo_ipc::CreateBasecallConfigData(builder, config_name, model, modbase,
                                                              config.find("duplex") != std::string::npos));
    }
    auto configs = builder.CreateVector(entries);
    return finish(builder, selvo_ipc::Content_ConfigData, selvo_ipc::CreateConfigData(builder, configs));
}

Message BasecallService::get_indices() {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<selvo_ipc::AlignmentIndexData>> entries;
    for (const auto& [path, options] : m_loaded_indices) {
        entries.push_back(selvo_ipc::CreateAlignmentIndexData(builder, builder.CreateString(path),
                                                              builder.CreateString(sam_header_of(path, options))));
    }
    auto indices = builder.CreateVector(entries);
    return finish(builder, selvo_ipc::Content_ConfigData, selvo_ipc::CreateConfigData(builder, 0, indices));
}

Message BasecallService::connect(const std::string& text, std::uint32_t value, const std::string& socket) {
    std::string error;
    auto request = ipc_tools::ConnectionInfo::parse(text, error);
    if (!request) {
        return simple_reply(ipc_tools::BAD_REQUEST, 0, error);
    }
    // Checks run in a fixed order: config, each barcode kit, index with its options, then BED
    // file; the first failure is answered and no connection is made.
    if (m_loaded_configs.count(request->config_name) == 0) {
        return simple_reply(ipc_tools::INVALID_CONFIG, 0, "Config not loaded: " + request->config_name);
    }
    const auto kits = split_kits(request->barcode_kits);
    for (const auto& kit : kits) {
        if (!is_supported_kit(kit)) {
            return simple_reply(ipc_tools::INVALID_BARCODE_KIT, 0, "Unsupported barcode kit: " + kit);
        }
    }
    const std::string& index = request->align_ref;
    if (!index.empty()) {
        auto loaded = m_loaded_indices.find(index);
        if (loaded == m_loaded_indices.end() || loaded->second != request->minimap_opt_string) {
            return simple_reply(ipc_tools::INVALID_INDEX, 0, "Index not loaded with these options: " + index);
        }
    }
    const std::string& bed = request->bed_file;
    if (!bed.empty() && m_loaded_beds.count(bed) == 0) {
        return simple_reply(ipc_tools::INVALID_BED, 0, "BED file not loaded: " + bed);
    }

    // The connection is created only after every check passes, so a failed connect leaves the
    // registry unchanged.
    Connection& connection = m_registry.add();
    connection.socket = socket;
    connection.client_name = request->client_name;
    connection.config_name = request->config_name;
    // The request value becomes the priority, reinterpreted as signed by the cast.
    connection.priority = static_cast<std::int32_t>(value);
    connection.settings.model_version_id = model_version_id_for(request->config_name);
    connection.settings.modbase_model_version_id = modbase_model_version_id_for(request->config_name);
    // Only the first kit named is used for calling, though every kit named must be supported.
    connection.settings.barcode_kit = kits.empty() ? std::string() : kits.front();
    connection.settings.trim_barcodes = option_flag(*request, "enable_trim_barcodes");
    connection.settings.estimate_poly_a = option_flag(*request, "estimate_poly_a");
    connection.settings.align = !index.empty();
    connection.settings.bed = !bed.empty();
    ipc_tools::ConnectedInfo connected{made_up(m_settings.server_version), m_settings.minimap_version, "",
                                       connection.id};
    std::string reply_text = connected.create_message_string();
    // Options ">k0=1", ">k1=1" and so on are appended until the text reaches at least
    // padded_connected bytes; with 0 nothing is added.
    for (std::size_t i = 0; reply_text.size() < m_settings.padded_connected; ++i) {
        reply_text += ">k" + std::to_string(i) + "=1";
    }
    return simple_reply(ipc_tools::CONNECTED, 0, reply_text);
}

std::string BasecallService::internal_state_json() const {
    std::string devices;
    for (std::size_t i = 0; i < m_settings.devices.size(); ++i) {
        // Configured devices are keyed by their index as a string, "0", "1" and so on.
        devices += (i == 0 ? "" : ",") + json_quote(std::to_string(i)) + ":{\"name\":" + json_quote(m_settings.devices[i]) + "}";
    }
    std::string configs;
    for (const auto& config : m_loaded_configs) {
        configs += (configs.empty() ? "" : ",") + json_quote(config);
    }
    std::string clients;
    for (const auto& [id, connection] : m_registry.connections()) {
        clients += (clients.empty() ? "" : ",") + json_quote(id) + ":{\"client_name\":" +
                   json_quote(connection.client_name) + ",\"config\":" + json_quote(connection.config_name) +
                   ",\"held_reads\":" + std::to_string(connection.held_reads()) + "}";
    }
    // The document is split into head, devices, information tail and tail so padding can go inside
    // the server information object while the total length is checked.
    const std::string head = "{\"ServerInformation\":{\"Version\":" + json_quote(made_up(m_settings.server_version)) +
                             ",\"Aligner Version\":" + json_quote(m_settings.minimap_version) + ",\"CUDA Devices\":{";
    std::string information_tail = "},\"Loaded Configs\":[" + configs + "]";
    const std::string tail = "},\"Clients\":{" + clients + "}}";
    const std::size_t target = m_settings.padded_state_json;
    if (m_settings.state_padding == "devices") {
        // In "devices" mode made-up devices continue the numbering after the configured ones until
        // the whole text is at least target bytes long; the comma is left out only when no device
        // exists yet.
        for (std::size_t i = m_settings.devices.size();
             head.size() + devices.size() + information_tail.size() + tail.size() < target; ++i) {
            devices += (devices.empty() ? "" : ",") + json_quote(std::to_string(i)) + ":{\"name\":" +
                       json_quote("Stand-in Device " + std::to_string(i)) + "}";
        }
    } else if (head.size() + devices.size() + information_tail.size() + tail.size() < target) {
        information_tail += ",\"Padding\":[";
        // The +1 leaves room for the closing ']', so the finished text is at least target bytes,
        // overshooting by at most one entry; "exponents" mode adds "1e20" entries, the other mode
        // single digits cycling 0 to 9.
        for (std::size_t i = 0; head.size() + devices.size() + information_tail.size() + tail.size() + 1 < target; ++i) {
            if (i > 0) {
                information_tail += ',';
            }
            if (m_settings.state_padding == "exponents") {
                information_tail += "1e20";
            } else {
                information_tail += static_cast<char>('0' + i % 10);
            }
        }
        information_tail += ']';
    }
    return head + devices + information_tail + tail;
}

Message BasecallService::internal_state(const Message& request) {
    // Only the internal state query is answered; any other query code is a BAD_REQUEST.
    if (ipc_tools::get_query_code(request) != ipc_tools::QueryCode::internal_state) {
        return simple_reply(ipc_tools::BAD_REQUEST, 0, "Unsupported query code");
    }
    return simple_reply(ipc_tools::RESPONSE, 0, internal_state_json());
}

Message BasecallService::statistics() {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<selvo_ipc::ClientStatistics>> clients;
    // Real connections come first, each with its own in and out counts.
    for (const auto& [id, connection] : m_registry.connections()) {
        clients.push_back(selvo_ipc::CreateClientStatistics(builder, connection.reads_in, connection.reads_out));
    }
    // An entry of counts that are not 0 takes 16 bytes: its offset, the
    // offset of its (shared) vtable and the two counts.
    for (std::size_t i = 0; i < m_settings.padded_statistics / 16; ++i) {
        const auto count = static_cast<std::uint32_t>(i + 1);
        clients.push_back(selvo_ipc::CreateClientStatistics(builder, count, count));
    }
    if (m_settings.shared_padding > 1) {
        // One table is inserted shared_padding times, so the vector grows by an offset each time
        // while the table itself is stored once.
        clients.insert(clients.end(), m_settings.shared_padding, selvo_ipc::CreateClientStatistics(builder, 1, 1));
    }
    auto list = builder.CreateVector(clients);
    return finish(builder, selvo_ipc::Content_ServerStats,
                  selvo_ipc::CreateServerStats(builder, m_lifetime_reads_in, m_lifetime_reads_out, m_period_reads_in,
                                               m_period_reads_out, list));
}

Message BasecallService::barcode_kits() {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<selvo_ipc::BarcodeKitDefinition>> kits;
    for (const auto& kit : supported_barcode_kits()) {
        kits.push_back(selvo_ipc::CreateBarcodeKitDefinition(builder, builder.CreateString(made_up(kit.name)), kit.both_ends,
                                                             kit.barcode_12a, kit.first_index, kit.last_index,
                                                             builder.CreateString(kit.pattern)));
    }
    // Every padding kit has the shape of a 12-barcode kit and a name of at least name_bytes,
    // filled out with '~'.
    const auto padding_kit = [&](std::size_t index, std::size_t name_bytes) {
        std::string name = "SI-PAD-" + std::to_string(index);
        if (name.size() < name_bytes) {
            name.resize(name_bytes, '~');
        }
        return selvo_ipc::CreateBarcodeKitDefinition(builder, builder.CreateString(name), false, false, 1, 12,
                                                     builder.CreateString("barcode%02i"));
    };
    if (m_settings.shared_padding > 1) {
        if (m_settings.padded_barcode_kits > 0) {
            // Shared padding repeats one kit offset, making one long-named kit appear
            // shared_padding times; nothing is added when padded_barcode_kits is 0.
            kits.insert(kits.end(), m_settings.shared_padding, padding_kit(0, m_settings.padded_barcode_kits));
        }
    } else {
        constexpr std::size_t NAME_BYTES = 64 * 1024;
        // Otherwise the padding is split into kits with 64 KiB names, rounded up: 100000 bytes
        // gives 2 kits, 0 gives none.
        for (std::size_t i = 0; i < (m_settings.padded_barcode_kits + NAME_BYTES - 1) / NAME_BYTES; ++i) {
            kits.push_back(padding_kit(i, NAME_BYTES));
        }
    }
    auto list = builder.CreateVector(kits);
    return finish(builder, selvo_ipc::Content_ConfigData, selvo_ipc::CreateConfigData(builder, 0, 0, 0, list));
}

Message BasecallService::raw_block(Connection& connection, const selvo_ipc::ReadBlockData& block) {
    const std::uint32_t tag = block.read_tag();
    // Block index 0 always starts the read; a num_blocks of 0 is taken as 1.
    if (block.block_index() == 0) {
        // A first block starts the read afresh, also when an earlier attempt left part of it.
        PartialRead partial;
        partial.read = raw_read_of(block, !m_settings.fast);
        partial.duration = block.duration();
        partial.num_blocks = std::max<std::uint32_t>(block.num_blocks(), 1);
        if (partial.num_blocks == 1) {
            // A one-block read is called at once, and any half-received earlier attempt under the
            // same tag is dropped.
            connection.partial_reads.erase(tag);
            complete_read(connection, std::move(partial.read), partial.duration);
        } else {
            connection.partial_reads[tag] = std::move(partial);
        }
        return simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED);
    }
    auto found = connection.partial_reads.find(tag);
    // Blocks after the first must come in order for a read already started; an unknown tag or a
    // skipped or repeated index is rejected and leaves the partial read as it was.
    if (found == connection.partial_reads.end() || found->second.next_block != block.block_index()) {
        return simple_reply(ipc_tools::BAD_REQUEST, 0,
                            "Unexpected raw block " + std::to_string(block.block_index()) + " for read " + std::to_string(tag));
    }
    PartialRead& partial = found->second;
    // In fast mode samples are never gathered, since calling then ignores them.
    if (!m_settings.fast && block.raw_data() != nullptr) {
        partial.read.samples.insert(partial.read.samples.end(), block.raw_data()->begin(), block.raw_data()->end());
    }
    if (++partial.next_block == partial.num_blocks) {
        // The partial read is moved out before its map entry is erased, since erasing would
        // destroy what found refers to.
        PartialRead done = std::move(partial);
        connection.partial_reads.erase(found);
        complete_read(connection, std::move(done.read), done.duration);
    }
    return simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED);
}

Message BasecallService::read_batch(Connection& connection, const selvo_ipc::ReadBatchData& batch) {
    // serve has already checked that reads is not null; each entry is taken as a whole read, never
    // as one block of many.
    for (const auto* block : *batch.reads()) {
        complete_read(connection, raw_read_of(*block, !m_settings.fast), block->duration());
    }
    return simple_reply(ipc_tools::BATCH_ACCEPTED);
}

void BasecallService::complete_read(Connection& connection, RawRead&& read, std::uint32_t duration) {
    // Every completed read counts once on the connection and in both service-wide counters,
    // whatever number of results it yields.
    ++connection.reads_in;
    ++m_lifetime_reads_in;
    ++m_period_reads_in;
    if (m_settings.fast) {
        // Fast mode skips calling and queues one result built from the read's metadata and the
        // connection's model id.
        connection.ready.push_back(fast_result(read.read_tag, read.read_id, read.strand_id, duration, read.start_time,
                                               connection.settings.model_version_id));
        return;
    }
    // Server-wide options are merged over a copy of the connection's settings, so they apply to
    // every connection without changing the stored ones.
    CallSettings settings = connection.settings;
    settings.split_parts = m_settings.split_parts;
    settings.base_mod_context = m_settings.base_mod_context;
    settings.largest = m_settings.largest_results;
    for (auto& called : call_read(read, settings)) {
        if (m_settings.invalid_text) {
            mark_texts(called);
        }
        connection.ready.push_back(std::move(called));
    }
}

Message BasecallService::first_called_block(Connection& connection, bool with_moves) {
    // No ready result answers NONE_PENDING, also in flood mode.
    if (connection.ready.empty()) {
        return simple_reply(ipc_tools::NONE_PENDING);
    }
    if (m_settings.sub_read_flood != "off") {
        return flooded_sub_read(connection, with_moves);
    }
    // When the next result is a whole read whose sub-reads were returned before, those parts are
    // returned again once instead, and the whole read stays queued for the next request.
    if (m_settings.repeated_parts && connection.ready.front().sub_tag == 0) {
        const auto parts = connection.returned_parts.find(connection.ready.front().read_tag);
        if (parts != connection.returned_parts.end()) {
            const auto repeated = std::move(parts->second);
            connection.returned_parts.erase(parts);
            return repeated_parts(repeated, with_moves);
        }
    }
    // return_batch below 2 returns one result per request; otherwise up to that many, never more
    // than are ready.
    const std::size_t count = m_settings.return_batch >= 2 ? std::min(connection.ready.size(), m_settings.return_batch) : 1;
    const std::size_t endless_bases = m_settings.endless_block_bases;
    flatbuffers::FlatBufferBuilder builder(4096);
    std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        CalledRead called = std::move(connection.ready.front());
        connection.ready.pop_front();
        // The strand id is padded before it becomes part of the unfetched key, so the client must
        // ask for further blocks under the padded id.
        pad_strand_id(called);
        if (endless_bases > 0) {
            called.duration = UINT32_MAX;
        }
        // The result is shared so the unfetched blocks and the repeat list can keep it after it
        // leaves the ready queue.
        auto read = std::make_shared<const CalledRead>(std::move(called));
        auto slices = called_block_writer::plan(*read, m_settings.called_block_bases);
        blocks.push_back(called_block_writer::write_first_block(builder, *read, slices, with_moves,
                                                                endless_bases > 0 ? m_settings.endless_claimed_blocks : 0));
        // Only whole reads, sub tag 0, count as reads out; sub-reads are not counted.
        if (read->sub_tag == 0) {
            ++connection.reads_out;
            ++m_lifetime_reads_out;
            ++m_period_reads_out;
        }
        // Results that need more blocks, or endless results that never end, are kept so
        // next_called_block can continue from block 1.
        if (slices.size() > 1 || endless_bases > 0) {
            connection.unfetched[{read->read_tag, read->strand_id}] =
                UnfetchedBlocks{read, std::move(slices), 1, with_moves, endless_bases};
        }
        if (m_settings.repeated_parts && read->sub_tag != 0) {
            connection.returned_parts[read->read_tag].push_back(read);
        }
    }
    // One result goes out as a bare read block; several as a read batch.
    if (count == 1) {
        return finish(builder, selvo_ipc::Content_ReadBlockData, blocks.front());
    }
    auto reads = builder.CreateVector(blocks);
    return finish(builder, selvo_ipc::Content_ReadBatchData, selvo_ipc::CreateReadBatchData(builder, 1, reads));
}

Message BasecallService::flooded_sub_read(Connection& connection, bool with_moves) {
    // The front result is copied, never popped, so every request in this mode returns another
    // sub-read of the same read and the ready queue never shrinks.
    CalledRead copy = connection.ready.front();
    // Sub tags count up per connection, 1, 2, 3 and so on, so each flooded sub-read is distinct.
    copy.sub_tag = ++connection.flood_sub_tag;
    pad_strand_id(copy);
    // "empty" mode keeps the identity of the read but clears every called field.
    if (m_settings.sub_read_flood == "empty") {
        copy.sequence.clear();
        copy.qstring.clear();
        copy.moves.clear();
        copy.base_mod_probs.clear();
        copy.base_mod_mask.clear();
        copy.alignments.clear();
    }
    auto read = std::make_shared<const CalledRead>(std::move(copy));
    auto slices = called_block_writer::plan(*read, m_settings.called_block_bases);
    flatbuffers::FlatBufferBuilder builder(4096);
    auto block = called_block_writer::write_first_block(builder, *read, slices, with_moves);
    if (slices.size() > 1) {
        connection.unfetched[{read->read_tag, read->strand_id}] = UnfetchedBlocks{read, std::move(slices), 1, with_moves};
    }
    return finish(builder, selvo_ipc::Content_ReadBlockData, block);
}

Message BasecallService::repeated_parts(const std::vector<std::shared_ptr<const CalledRead>>& parts, bool with_moves) {
    flatbuffers::FlatBufferBuilder builder(4096);
    flatbuffers::Offset<flatbuffers::String> strand_id;
    // A positive repeated_parts_strand_id gives every repeated part one shared strand id of that
    // many '~'; otherwise the default offset is passed on.
    if (m_settings.repeated_parts_strand_id > 0) {
        strand_id = builder.CreateString(std::string(m_settings.repeated_parts_strand_id, '~'));
    }
    std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
    for (const auto& part : parts) {
        // Whole in one block: the server keeps no further blocks of a repeat.
        blocks.push_back(called_block_writer::write_first_block(builder, *part, called_block_writer::plan(*part, 0),
                                                                with_moves, 0, strand_id));
    }
    auto reads = builder.CreateVector(blocks);
    return finish(builder, selvo_ipc::Content_ReadBatchData, selvo_ipc::CreateReadBatchData(builder, 1, reads));
}

Message BasecallService::next_called_block(Connection& connection, std::uint32_t read_tag, const std::string& strand_id) {
    // Results are found by read tag and the strand id as sent in the first block, padding
    // included.
    auto found = connection.unfetched.find({read_tag, strand_id});
    if (found == connection.unfetched.end()) {
        return simple_reply(ipc_tools::BAD_REQUEST, 0,
                            "No further called block for read " + std::to_string(read_tag) + " strand " + strand_id);
    }
    UnfetchedBlocks& pending = found->second;
    flatbuffers::FlatBufferBuilder builder(4096);
    // An endless result is never erased: each request returns another filler block of
    // endless_bases bases, 'A' with quality '5', and advances the block index.
    if (pending.endless_bases > 0) {
        CalledRead filler;
        filler.read_tag = pending.read->read_tag;
        filler.sub_tag = pending.read->sub_tag;
        filler.sequence.assign(pending.endless_bases, 'A');
        filler.qstring.assign(pending.endless_bases, '5');
        const called_block_writer::BlockSlice slice{0, pending.endless_bases, 0, 0};
        auto block = called_block_writer::write_next_block(builder, filler, slice, pending.next++, false,
                                                           m_settings.bare_next_blocks);
        return finish(builder, selvo_ipc::Content_ReadBlockData, block);
    }
    // Moves are included as chosen when the first block was fetched, not per request.
    auto block = called_block_writer::write_next_block(builder, *pending.read, pending.slices[pending.next], pending.next,
                                                       pending.with_moves, m_settings.bare_next_blocks);
    // The entry is erased after its last slice, so asking again for the same read is a
    // BAD_REQUEST.
    if (++pending.next == pending.slices.size()) {
        connection.unfetched.erase(found);
    }
    return finish(builder, selvo_ipc::Content_ReadBlockData, block);
}

void BasecallService::pad_strand_id(CalledRead& read) const {
    // Only shorter ids are padded with '~'; longer ones are kept whole.
    if (read.strand_id.size() < m_settings.padded_strand_id) {
        read.strand_id.resize(m_settings.padded_strand_id, '~');
    }
}

// Applied to the texts the server invents, such as versions and kit names, so tests can see how a
// client handles text that is not UTF-8.
std::string BasecallService::made_up(std::string text) const {
    if (m_settings.invalid_text) {
        text += INVALID_TEXT_TAIL;
    }
    return text;
}

std::string BasecallService::sam_header_of(const std::string& index_path, const std::string& options) const {
    std::string header = sam_header(index_path, options);
    if (m_settings.invalid_text) {
        header += "@CO\tstand-in ";
        header += INVALID_TEXT_TAIL;
        header += '\n';
    }
    // Whole comment lines of 64 bytes, then one shorter line to the size.
    constexpr std::size_t LINE = 64;
    // Each line is 64 bytes: "@CO\t" is 4, the filler 59, the newline 1.
    static const std::string comment = "@CO\t" + std::string(LINE - 5, '~') + "\n";
    while (header.size() + LINE <= m_settings.padded_sam_header) {
        header += comment;
    }
    // A last line needs at least 5 bytes. For a 100-byte header and a target of 300, three full
    // lines give 292; then "@CO\t", 3 '~' and a newline make exactly 300. If 1 to 4 bytes remain,
    // the header stays short.
    if (header.size() + 5 <= m_settings.padded_sam_header) {
        header += "@CO\t";
        header.append(m_settings.padded_sam_header - header.size() - 1, '~');
        header += '\n';
    }
    return header;
}

// Returns JSON members without surrounding braces, for placing inside another object; held reads
// are summed over all connections.
std::string BasecallService::status_json() const {
    std::size_t held = 0;
    for (const auto& [id, connection] : m_registry.connections()) {
        held += connection.held_reads();
    }
    return "\"requests\":" + std::to_string(m_log.count()) + ",\"connections\":" +
           std::to_string(m_registry.connections().size()) + ",\"held_reads\":" + std::to_string(held) +
           ",\"generation\":" + std::to_string(m_registry.generation()) + ",\"faults\":" + std::to_string(m_faults.size()) +
           ",\"reads_in\":" + std::to_string(m_lifetime_reads_in) + ",\"reads_out\":" + std::to_string(m_lifetime_reads_out);
}

}  // namespace stand_in
