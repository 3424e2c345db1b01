/*
 * Runs a client's set-up with the server as a fixed series of stages over one request socket. The
 * stages are: prepare the socket, have the server load the basecall configuration and fetch its
 * details, optionally load an alignment index and fetch its SAM header, optionally load a bed
 * file, then send CONNECT and fetch the server's internal state. Each stage first moves the shared
 * ClientConnectionState to its own status; a failing stage records why in m_error_state and ends
 * the attempt. stop() can end an attempt between stages or while a load is being polled, leaving
 * no error. Two streaming JSON handlers pull device names and the ServerInformation section out of
 * the server's state without building a document.
 */
#include "quorvel/connection_protocol.h"

#include "common/logging/loggers.h"
#include "ipc_tools/message.h"
#include "ipc_tools/query_code.h"
#include "ipc_tools/server_json.h"

#include "ipc_tools/decoded_reply_limit.h"

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// The server is asked again this often while it answers LOADING.
constexpr int64_t LOAD_POLL_INTERVAL_MS = 500;

// A missing flatbuffers string reads as empty text.
std::string text_of(const flatbuffers::String* text) {
    return text ? text->str() : std::string();
}

// Empty when the reply carries no SimpleReplyData or that data has no text.
std::string reply_text(const ipc_tools::Message& reply) {
    const auto* data = reply.get_message_data()->content_as_SimpleReplyData();
    return data ? text_of(data->text()) : std::string();
}

// Monotonic milliseconds for measuring load time, unaffected by changes to the wall clock.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Closes the parenthesis opened by the connect error texts: config x gives "x").
std::string quoted(const std::string& value) { return "\"" + value + "\")."; }

// No copy is made: the view points into the message's buffer and is valid only while that message
// lives.
std::string_view text_view(const flatbuffers::String* text) {
    return text ? std::string_view(text->c_str(), text->size()) : std::string_view();
}

// Collects the device names of a server's state: the "name" of each entry of
// the "CUDA Devices" and "Metal Devices" objects of its "ServerInformation".
// Where a key repeats, only the first counts, as a lookup in an object finds
// only the first. The names point into the text parsed.
class DeviceNameReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DeviceNameReader> {
public:
    explicit DeviceNameReader(std::deque<std::string_view>& names) : m_names(names) {}

    // Any scalar that is not overridden ends the next-value-on-path state, so a non-object under a
    // path key leads nowhere.
    bool Default() {
        m_next_on_path = false;
        return true;
    }
    // A string is taken only when it is the value of the first name key inside a device object.
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (m_next_on_path && m_on_path == DEVICE) {
            m_names.emplace_back(text, length);
        }
        return Default();
    }
    // A key can extend the path only when the innermost open container is the last object on the
    // path.
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        m_next_on_path = m_depth == m_on_path && leads_on(std::string_view(text, length));
        return true;
    }
    bool StartObject() {
        // Entering an object named by the path extends it, and reaching depth DEVICE starts a new
        // device whose own first name is then awaited. Trace for {"ServerInformation":{"CUDA
        // Devices":{"0":{"name":"G"}}}}: m_on_path becomes 1 at the root, then 2 and 3, then 4 at
        // the device object, and "G" is taken.
        if (m_next_on_path && m_on_path < DEVICE && ++m_on_path == DEVICE) {
            m_seen_name = false;
        }
        return open();
    }
    // Arrays deepen m_depth but never join the path, so names inside arrays are not found.
    bool StartArray() { return open(); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    // The objects on the way to a name, by their depth.
    enum : unsigned { ROOT = 1, INFORMATION = 2, DEVICES = 3, DEVICE = 4 };

    // Whether the value of `key`, in the object at the end of the path, is
    // the next object on it (or, in a device, its name).
    bool leads_on(std::string_view key) {
        switch (m_on_path) {
        case ROOT: return key == "ServerInformation" && first(m_seen_information);
        case INFORMATION:
            return (key == "CUDA Devices" && first(m_seen_cuda)) || (key == "Metal Devices" && first(m_seen_metal));
        // Every key counts here: each entry of a devices object is a device, whatever its key.
        case DEVICES: return true;
        case DEVICE: return key == "name" && first(m_seen_name);
        default: return false;
        }
    }
    // Marks a key as seen and says whether this was its first occurrence. The mark is set even
    // when the value is not an object, so a later repeat still does not count.
    static bool first(bool& seen) {
        const bool was = seen;
        seen = true;
        return !was;
    }
    bool open() {
        m_next_on_path = false;
        ++m_depth;
        return true;
    }
    // Closing the last object on the path shortens the path by one; containers off the path change
    // only the depth.
    bool close() {
        if (m_depth == m_on_path) {
            --m_on_path;
        }
        --m_depth;
        m_next_on_path = false;
        return true;
    }

    std::deque<std::string_view>& m_names;
    unsigned m_depth = 0;
    // How many of the open objects are on the path; the first m_on_path.
    unsigned m_on_path = 0;
    // The value that comes next is on the path; the root is.
    bool m_next_on_path = true;
    bool m_seen_information = false;
    bool m_seen_cuda = false;
    bool m_seen_metal = false;
    bool m_seen_name = false;
};

// Appends to a string up to a limit, and past it only tells that it is full.
class LimitedTextStream {
public:
    using Ch = char;
    LimitedTextStream(std::string& text, std::size_t limit) : m_text(text), m_limit(limit) {}
    // Characters past the limit are dropped and set the full flag, so the text never grows beyond
    // m_limit.
    void Put(char c) {
        if (m_text.size() < m_limit) {
            m_text.push_back(c);
        } else {
            m_full = true;
        }
    }
    // rapidjson's Writer calls Flush; nothing is buffered here.
    void Flush() {}
    bool full() const { return m_full; }

private:
    std::string& m_text;
    std::size_t m_limit;
    bool m_full = false;
};

// Writes the first "ServerInformation" value of a server's state as compact
// JSON while the state is read, so that no document of the state is built.
class InformationWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, InformationWriter> {
public:
    InformationWriter(std::string& text, std::size_t limit) : m_stream(text, limit), m_writer(m_stream) {}

    bool found() const { return m_found; }
    bool too_large() const { return m_stream.full(); }

    bool Null() {
        return value([this] { return m_writer.Null(); });
    }
    bool Bool(bool b) {
        return value([&] { return m_writer.Bool(b); });
    }
    bool Int(int i) {
        return value([&] { return m_writer.Int(i); });
    }
    bool Uint(unsigned u) {
        return value([&] { return m_writer.Uint(u); });
    }
    bool Int64(int64_t i) {
        return value([&] { return m_writer.Int64(i); });
    }
    bool Uint64(uint64_t u) {
        return value([&] { return m_writer.Uint64(u); });
    }
    bool Double(double d) {
        return value([&] { return m_writer.Double(d); });
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return value([&] { return m_writer.String(text, length, copy); });
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        // While writing, keys are copied out. Otherwise only the root object's first
        // ServerInformation key arms the writer, and any other root key disarms it.
        if (m_writing) {
            return written(m_writer.Key(text, length, copy));
        }
        m_next_is_information = m_depth == 1 && !m_seen && std::string_view(text, length) == "ServerInformation";
        m_seen = m_seen || m_next_is_information;
        return true;
    }
    bool StartObject() {
        const bool writing = starts_written();
        ++m_depth;
        return !writing || written(m_writer.StartObject());
    }
    bool StartArray() {
        const bool writing = starts_written();
        ++m_depth;
        return !writing || written(m_writer.StartArray());
    }
    bool EndObject(rapidjson::SizeType count) {
        return ends([&] { return m_writer.EndObject(count); });
    }
    bool EndArray(rapidjson::SizeType count) {
        return ends([&] { return m_writer.EndArray(count); });
    }

private:
    // Whether the value that starts now is written: the information itself
    // or a part of it.
    bool starts_written() {
        // Example: the root object is depth 1 when the ServerInformation value starts, so
        // m_information_depth is 1 and writing stops when the matching end brings m_depth back to
        // 1.
        if (m_next_is_information) {
            m_next_is_information = false;
            m_writing = true;
            m_information_depth = m_depth;
        }
        return m_writing;
    }
    template <typename Write>
    bool value(Write&& write) {
        // Scalars outside the information are skipped. A scalar information value is written and
        // marked found at once, because m_depth already equals m_information_depth.
        if (!starts_written()) {
            return true;
        }
        return done_if_closed(written(write()));
    }
    template <typename Write>
    bool ends(Write&& write) {
        // The depth drops before the check, so the information's own closing bracket is the one
        // that ends writing.
        --m_depth;
        return !m_writing || done_if_closed(written(write()));
    }
    bool done_if_closed(bool ok) {
        if (m_depth == m_information_depth) {
            m_writing = false;
            m_found = true;
        }
        return ok;
    }
    // A full stream stops the parse: nothing more is wanted.
    bool written(bool ok) const { return ok && !m_stream.full(); }

    LimitedTextStream m_stream;
    rapidjson::Writer<LimitedTextStream> m_writer;
    unsigned m_depth = 0;
    unsigned m_information_depth = 0;
    bool m_next_is_information = false;
    bool m_seen = false;
    bool m_writing = false;
    bool m_found = false;
};

}  // namespace

// Maps a failed load to an error code by what was being loaded, keeping the server's text as the
// message. INVALID_ALIGNER_OPTIONS changes the code only for an index load, and any other request
// type gives failed.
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

// Maps a refused CONNECT to the error for the part the server would not accept, naming the value
// that was asked for. Any other reply type gives invalid_response.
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

void add_server_state_data(ipc_tools::ConnectedInfo& info, std::string json) {
    // Clearing first means a state that fails to parse leaves no GPU names, rather than those of a
    // previous connection.
    info.gpu_names.clear();
    // The views point into json, which this function owns by value, so they stay valid until it
    // returns.
    std::deque<std::string_view> names;
    DeviceNameReader reader(names);
    if (!ipc_tools::parse_server_json_in_place(json, reader)) {
        return;
    }
    // Sorting and then unique drops repeats, including a device listed under both CUDA and Metal:
    // names B, A, B become A|B.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Each name's size plus one covers its separator, so one reservation holds the whole joined
    // text.
    std::size_t bytes = 0;
    for (const auto name : names) {
        bytes += name.size() + 1;
    }
    info.gpu_names.reserve(bytes);
    for (const auto name : names) {
        if (!info.gpu_names.empty()) {
            info.gpu_names += '|';
        }
        info.gpu_names += name;
    }
}

// out changes only when the section is found; on too_large or missing it keeps its old value.
InformationRead read_server_information(std::string json, std::string& out) {
    std::string text;
    const std::size_t limit = json.size() + ipc_tools::DECODED_REPLY_ALLOWANCE;
    // A large state gets room for all that it may print to at once, taken
    // from the system only as it is written: growing the text would copy it.
    // A small one grows as it needs, within the allowance.
    text.reserve(json.size() > ipc_tools::DECODED_REPLY_ALLOWANCE ? limit : json.size());
    InformationWriter writer(text, limit);
    const bool parsed = ipc_tools::parse_server_json_in_place(json, writer);
    // Checked before parsed, because a full stream makes the handler stop the parse, which would
    // otherwise be reported as missing.
    if (writer.too_large()) {
        return InformationRead::too_large;
    }
    if (!parsed || !writer.found()) {
        return InformationRead::missing;
    }
    // The copy takes at most half of what was reserved.
    if (text.size() < text.capacity() / 2) {
        text.shrink_to_fit();
    }
    out = std::move(text);
    return InformationRead::found;
}

bool parse_info_from_full_server_state(std::string json, std::string& out) {
    // too_large and missing both read as false here.
    return read_server_information(std::move(json), out) == InformationRead::found;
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
        // The flag is set under the same mutex the wait uses, so a sleeper cannot miss the wake-up
        // between its check and its wait.
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        m_stop = true;
    }
    m_stop_event.notify_all();
}

bool ConnectionProtocol::stop_requested() const {
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    return m_stop;
}

// Returns true when the whole interval passed, and false as soon as stop is requested, including a
// request made before the call.
bool ConnectionProtocol::sleep_unless_stopped(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    return !m_stop_event.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

// Leaves no error, so a stopped attempt fails with code no_error, which tells it apart from a real
// failure. It returns false so callers can return it directly.
bool ConnectionProtocol::abandon_attempt() {
    m_error_state = ErrorState{};
    return false;
}

// Returns the adapter, a member of this object, only when every stage succeeded. Otherwise it
// returns nullptr, with m_error_state holding the reason, or no_error after a stop.
RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(
        const ipc_tools::ConnectionInfo& info,
        uint32_t file_load_timeout_s,
        uint64_t max_reply_size) {
    auto trace = create_trace("establish_server_connection");
    m_connection_info = info;
    m_server_file_load_timeout = file_load_timeout_s;
    // The socket prepare_connection makes serves the whole connection,
    // set-up and reads alike, with the limit it is made with.
    m_request_broker_adapter.set_max_reply_size(max_reply_size);
    // A fresh error state is required because load_file_on_server reads no_error as still loading.
    m_error_state = ErrorState{};
    QUORVEL_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";

    using Stage = bool (ConnectionProtocol::*)();
    // Order matters: each stage sets the next status in ClientConnectionState's transition table,
    // which refuses skipped steps.
    for (Stage stage : {&ConnectionProtocol::prepare_connection, &ConnectionProtocol::load_config,
                        &ConnectionProtocol::load_alignment_index, &ConnectionProtocol::load_bed_file,
                        &ConnectionProtocol::connect}) {
        // Stop is checked only between stages; a request already sent runs to its end, and only
        // load polling wakes early.
        if (stop_requested()) {
            abandon_attempt();
            return nullptr;
        }
        if (!(this->*stage)()) {
            return nullptr;
        }
    }
    // connected is set only here, after the last stage has succeeded.
    m_connection_state.set_status(ClientStatus::connected);
    QUORVEL_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                     << "'. Connection id: " << m_connected_info.client_uid;
    return &m_request_broker_adapter;
}

// Copies the adapter's error on failure, so every stage reports transport failures the same way.
bool ConnectionProtocol::send_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    if (m_request_broker_adapter.send_request(request, reply)) {
        return true;
    }
    m_error_state = m_request_broker_adapter.error_state();
    return false;
}

bool ConnectionProtocol::prepare_connection() {
    auto trace = create_trace("prepare_connection");
    // The table allows this from every status except error, so a client in error must be set
    // disconnected before a new attempt.
    m_connection_state.set_status(ClientStatus::preparing_connection);
    if (m_request_broker_adapter.prepare_connection(m_address, m_timeout)) {
        return true;
    }
    m_error_state = m_request_broker_adapter.error_state();
    return false;
}

bool ConnectionProtocol::load_config() {
    auto trace = create_trace("load_config");
    m_connection_state.set_status(ClientStatus::loading_config);
    // The details are fetched only after the server reports that the load is done.
    return load_file_on_server(ipc_tools::LOAD_CONFIG, m_connection_info.config_name,
                               m_server_file_load_timeout) &&
           retrieve_config_details(m_connection_info.config_name);
}

bool ConnectionProtocol::retrieve_config_details(const std::string& name) {
    auto trace = create_trace("retrieve_config_details");
    trace.message(name);
    // Asks for the one configuration by name; exactly one entry must come back.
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
    // A count of zero also covers a reply with no config data or no list.
    if (count != 1) {
        m_error_state = {ConnectionError::basecall_config_unavailable,
                         "got unexpected number of configs from server for config name: " + name +
                                 " :" + std::to_string(count)};
        return false;
    }
    const auto* entry = configs->Get(0);
    // Both ids may point at one text of the reply.
    ipc_tools::DecodedReplyLimit limit(reply.size());
    if (!limit.take(text_view(entry->model_version_id()).size()) ||
        !limit.take(text_view(entry->modbase_model_version_id()).size())) {
        m_error_state = {ConnectionError::bad_reply,
                         "Could not get details from server (the configuration's texts take more than the reply "
                         "carries)."};
        return false;
    }
    m_config_details = ConfigDetails{name, text_of(entry->model_version_id()),
                                     text_of(entry->modbase_model_version_id()), entry->duplex()};
    return true;
}

bool ConnectionProtocol::load_alignment_index() {
    auto trace = create_trace("load_alignment_index");
    m_connection_state.set_status(ClientStatus::loading_alignment_index);
    // An empty reference skips the load, but the status is still set so the next stage's
    // transition is allowed.
    if (m_connection_info.align_ref.empty()) {
        return true;
    }
    std::string index_text = m_connection_info.align_ref;
    if (!m_connection_info.minimap_opt_string.empty()) {
        // Example: ref.mmi with options -k 15 is sent as ref.mmi:>minimap_opt_string=-k 15.
        index_text += ":>minimap_opt_string=" + m_connection_info.minimap_opt_string;
    }
    trace.message("config string: " + m_connection_info.build_connection_string());
    return load_file_on_server(ipc_tools::LOAD_INDEX, index_text, m_server_file_load_timeout) &&
           retrieve_alignment_file_header(m_connection_info.align_ref);
}

// The index is matched by its path alone, without the options text that was sent with the load.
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
        // Entries without an index path are skipped, and no match at all fails with
        // align_index_unavailable.
        for (const auto* entry : *indices) {
            if (entry && entry->index_file() && text_view(entry->index_file()) == path) {
                const std::string_view header = text_view(entry->sam_header());
                // Connected again to the same server, the client still hands
                // out the header it has: that one stays, rather than a copy
                // of it beside it.
                if (!m_alignment_file_header || *m_alignment_file_header != header) {
                    m_alignment_file_header = std::make_shared<const std::string>(header);
                }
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
    // As with the index, an empty bed path skips only the load and not the status change.
    if (m_connection_info.bed_file.empty()) {
        return true;
    }
    return load_file_on_server(ipc_tools::LOAD_BED, m_connection_info.bed_file,
                               m_server_file_load_timeout);
}

// Polls until the server reports success, an error is recorded, the timeout passes or stop is
// requested.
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
        // A LOADING reply leaves the error at no_error, which is what keeps the loop going.
        if (m_error_state.code != ConnectionError::no_error) {
            return false;
        }
        // Checked after each try, so even a zero timeout makes one request. With 2 s, tries about
        // 500 ms apart (plus request time) go on until more than 2000 ms have passed.
        if (steady_ms() - start > int64_t(timeout_s) * 1000) {
            break;
        }
        // A stop during the wait ends the load with no error recorded.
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
    // SUCCESS and LOADING both leave the error untouched; the caller tells them apart by the
    // return value.
    case ipc_tools::SUCCESS: return true;
    case ipc_tools::LOADING: return false;
    // Both failure replies carry the server's explanation in their text.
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
    // Priorities below 3 map to 2 minus the value (0 to 2, 1 to 1, 2 to 0, -1 to 3), and 3 and
    // above pass unchanged. The int64_t keeps the subtraction from overflowing: the lowest int32
    // value gives 2147483650, which fits an unsigned 32-bit value.
    const unsigned value = priority < 3 ? unsigned(2 - int64_t(priority)) : unsigned(priority);
    ipc_tools::Message request(ipc_tools::CONNECT, "", value, connection_string);
    ipc_tools::Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    // Any other reply refuses the connection, with a code chosen from the reply type.
    if (reply.get_type() != ipc_tools::CONNECTED) {
        m_error_state = create_connect_error_state(reply.get_type(), m_connection_info);
        return false;
    }
    const auto* connected = reply.get_message_data()->content_as_SimpleReplyData();
    const std::string_view connected_text = connected ? text_view(connected->text()) : std::string_view();
    trace.message([&] { return std::string(connected_text); });
    // Parsed while reply is still alive, since connected_text points into it.
    auto parsed = ipc_tools::ConnectedInfo::parse(connected_text);
    // Every later request names the connection by this id; an empty one would
    // be indistinguishable from "no connection".
    if (!parsed || parsed->client_uid.empty()) {
        m_error_state = {ConnectionError::bad_reply, "Could not parse CONNECTED message data"};
        return false;
    }
    std::string state_json;
    // A failure here fails the whole connect even though CONNECTED was received.
    if (!try_get_server_internal_state(state_json)) {
        return false;
    }
    add_server_state_data(*parsed, std::move(state_json));
    // m_connected_info is replaced only on full success, so a failed attempt keeps the previous
    // connection's info.
    m_connected_info = std::move(*parsed);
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
    // Copies the text out of the reply before the message is destroyed; a reply without text gives
    // an empty string.
    out = reply_text(reply);
    return true;
}

// Sends DISCONNECT with the current client id and only logs the outcome; nothing here changes
// m_error_state or the connection status.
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
        // A reply of any other type is logged at info level, while a transport failure below is
        // logged as a warning.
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
