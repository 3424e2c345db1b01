/*
 * Builds the connection string a client sends with CONNECT, and reads it back on the server side
 * into a ConnectionInfo. Both directions walk client_options::for_each_client_option, so the
 * option table fixes the order in which options are written and the type each is read as. Building
 * writes only the options present in the Metadata, as strings, after canonicalising the paths and
 * refusing any text find_unsafe_text rejects. Parsing splits the configuration name off at the
 * first ":>" and hands the rest to get_kvps.
 */
#include "ipc_tools/connection_info.h"

#include <sstream>
#include <stdexcept>

#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utilities/path_utilities.h"
#include "ipc_tools/client_options.h"
#include "ipc_tools/connection_string.h"

namespace ipc_tools {

namespace {

using plim::data_wrappers::v3::Metadata;
using KeyValues = std::map<std::string, std::string>;

// Prefixed to the whole option text for every failure of extract_optional_parameters, including a
// bad timeout.
constexpr const char* PARSE_ERROR_PREFIX = "Failed to parse barcoding options in connection string: ";
constexpr const char* OPTIONS_START = ":>";

// Options absent from the Metadata are left out, and only keys in the option table are ever
// written.
std::string create_overrides_connection_string(const Metadata& options) {
    std::string text;
    client_options::for_each_client_option([&](auto option) {
        if (options.exists(option.key)) {
            text += connection_string::create_kvp(option.key, options.get_as_string(option.key));
        }
    });
    return text;
}

// Strings take the whole value, spaces included. Numbers and flags use plain
// formatted extraction without checking the stream: the server has always
// read "true" as false and a non-number as 0, and clients rely on that.
template <typename T>
void insert_value(std::istringstream& stream, const std::string& key, Metadata& options) {
    if constexpr (std::is_same_v<T, std::string>) {
        options.insert(key, stream.str());
    } else {
        T value{};
        stream >> value;
        options.insert(key, value);
    }
}

// A key missing from the text leaves the option unset in the Metadata. When present, the key is
// matched against the table so its text is converted to that option's value_type.
void parse_value(const KeyValues& kvps, const std::string& key, Metadata& options) {
    const auto item = kvps.find(key);
    if (item == kvps.end()) {
        return;
    }
    bool matched = false;
    client_options::for_each_client_option([&](auto option) {
        using Option = decltype(option);
        // `matched` makes only the first table entry with this key insert a value.
        if (!matched && key == Option::key) {
            std::istringstream stream(item->second);
            insert_value<typename Option::value_type>(stream, key, options);
            matched = true;
        }
    });
    if (!matched) {
        throw std::runtime_error("Unexpected key in connection string.");
    }
}

// Gives an empty string when extract reports failure, for instance for an option that was not in
// the text.
std::string string_option(const Metadata& options, const char* key) {
    std::string* value = nullptr;
    return options.extract(key, value) ? *value : std::string();
}

bool extract_optional_parameters(const std::string& text, ConnectionInfo& info, std::string& error) {
    // Set up front so each early return leaves the prefixed reason in `error`; it is cleared only
    // on success.
    error = PARSE_ERROR_PREFIX + text;
    const auto kvps = connection_string::get_kvps(text);
    if (!kvps) {
        return false;
    }

    std::string client_name;
    if (const auto name = kvps->find(connection_string::KEY_CLIENT_NAME); name != kvps->end()) {
        client_name = name->second;
    }
    std::uint32_t timeout_ms = 0;
    // Only the leading number is checked: "10ms" reads as 10, while "abc" fails the whole parse.
    if (const auto timeout = kvps->find(connection_string::KEY_CONNECTION_CLIENT_TIMEOUT); timeout != kvps->end()) {
        std::istringstream stream(timeout->second);
        if (!(stream >> timeout_ms)) {
            return false;
        }
    }

    // The walk is over the table, not over the parsed items, so any other key in the text is
    // ignored without error.
    client_options::for_each_client_option([&](auto option) { parse_value(*kvps, option.key, info.options); });
    // These fields mirror options already in the Metadata; each is empty when its option was
    // absent.
    info.barcode_kits = string_option(info.options, client_options::barcode_kits::key);
    info.align_ref = string_option(info.options, client_options::alignment_index_file::key);
    info.bed_file = string_option(info.options, client_options::alignment_bed_file::key);
    info.minimap_opt_string = string_option(info.options, client_options::minimap2_opt_string::key);
    info.connection_timeout_ms = timeout_ms;
    info.client_name = client_name;
    error.clear();
    return true;
}

}  // namespace

std::optional<std::string> ConnectionInfo::find_unsafe_text() const {
    using connection_string::is_safe_name;
    using connection_string::is_safe_value;
    // Checks run in a fixed order and the first failure is the one reported.
    if (!is_safe_name(config_name)) {
        return "the configuration name may not hold \":>\" or a NUL character";
    }
    if (!is_safe_value(client_name)) {
        return "the client name may not hold \">\" or a NUL character";
    }
    // The index path leads the text of LOAD_INDEX, followed by ":>" and the
    // aligner options; the BED path is sent as it stands.
    if (!is_safe_name(align_ref)) {
        return "the alignment index path may not hold \":>\" or a NUL character";
    }
    if (!is_safe_value(minimap_opt_string)) {
        return "the aligner options may not hold \">\" or a NUL character";
    }
    if (bed_file.find('\0') != std::string::npos) {
        return "the BED file path may not hold a NUL character";
    }
    std::optional<std::string> unsafe;
    client_options::for_each_client_option([&](auto option) {
        // Only options present in the Metadata are checked, as their string form; `unsafe` stops
        // the walk at the first bad one.
        if (!unsafe && options.exists(option.key) && !is_safe_value(options.get_as_string(option.key))) {
            unsafe = std::string("the value of option ") + option.key + " may not hold \">\" or a NUL character";
        }
    });
    return unsafe;
}

std::string ConnectionInfo::build_connection_string() {
    // Canonicalised before the safety check, so the check sees the paths exactly as they will be
    // sent. This changes the object itself.
    align_ref = common::make_canonical_path(align_ref);
    bed_file = common::make_canonical_path(bed_file);
    if (const auto unsafe = find_unsafe_text()) {
        throw std::invalid_argument("Cannot build connection string: " + *unsafe);
    }

    // Example: config "dna", timeout 5000, client name "c1" and option barcode_kits "K" give
    // "dna:>timeout_interval=5000>client_name=c1>barcode_kits=K". The ":" here and the ">" from
    // create_kvp form the ":>" that parse splits on. client_name is written even when empty.
    std::string text = config_name + ":";
    text += connection_string::create_kvp(connection_string::KEY_CONNECTION_CLIENT_TIMEOUT,
                                          std::to_string(connection_timeout_ms));
    text += connection_string::create_kvp(connection_string::KEY_CLIENT_NAME, client_name);
    text += create_overrides_connection_string(options);
    return text;
}

std::optional<ConnectionInfo> ConnectionInfo::parse(const std::string& text, std::string& error) {
    auto trace = common::diagnostics::tracing::TraceDomainHelper<ConnectionInfo>::create_trace("parse");
    trace.message(text);
    ConnectionInfo info;
    error.clear();
    std::string option_part = text;
    // Only the first ":>" splits, which is why is_safe_name bars ":>" from the configuration name.
    const auto split = text.find(OPTIONS_START);
    // A text without ":>" is taken whole as the configuration name.
    if (split == std::string::npos) {
        info.config_name = text;
    } else {
        info.config_name = text.substr(0, split);
        // substr(split + 1) keeps the ">", so the option part starts with ">" as get_kvps
        // requires.
        option_part = text.substr(split + 1);
    }
    // "cfg:>" leaves an option part of just ">", which get_kvps refuses (it has no "="), so parse
    // fails. An empty option part is not parsed.
    if (!option_part.empty() && option_part.front() == '>') {
        if (!extract_optional_parameters(option_part, info, error)) {
            return std::nullopt;
        }
    }
    return info;
}

}  // namespace ipc_tools
