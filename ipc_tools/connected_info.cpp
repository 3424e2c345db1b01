/*
 * Reads the server's CONNECTED reply into a ConnectedInfo and writes one back, using the key
 * constants from connection_string so both sides agree. parse walks the ">key=value" items as
 * views into the text and keeps the last value seen for each of the three known keys. It skips
 * keys it does not know, and fails on a malformed item or when a key is missing.
 * create_message_string writes the three items in the order client_uid, server_version,
 * minimap_version.
 */
#include "ipc_tools/connected_info.h"

#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/connection_string.h"

namespace ipc_tools {

namespace {
using Tracing = common::diagnostics::tracing::TraceDomainHelper<ConnectedInfo>;
}  // namespace

// The items are read where they stand, not gathered into a map first: a
// server's reply may be hundreds of megabytes of items.
std::optional<ConnectedInfo> ConnectedInfo::parse(std::string_view text) {
    auto trace = Tracing::create_trace("parse");
    trace.message([&] { return std::string(text); });
    // A quick refusal before the walk: the empty text, "a=b" (no leading ">") and ">abc" (no "=")
    // all fail here. Unlike get_kvps, the empty text is refused outright.
    if (text.empty() || text.front() != '>' || text.find('=') == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string_view> uid;
    std::optional<std::string_view> server;
    std::optional<std::string_view> minimap;
    // A trailing ">" ends the text without another item; ">>" is an empty
    // item, which is refused.
    for (std::string_view rest = text.substr(1); !rest.empty();) {
        // For the last item end is npos, and substr(0, npos) takes the rest of the text.
        const auto end = rest.find('>');
        const std::string_view item = rest.substr(0, end);
        const auto split = item.find('=');
        // ">a=1>>b=2" fails on its empty second item and ">=x" on its empty key. An empty value,
        // as in ">a=", is accepted.
        if (item.empty() || split == std::string_view::npos || split == 0) {
            return std::nullopt;
        }
        const std::string_view key = item.substr(0, split);
        const std::string_view value = item.substr(split + 1);
        // Unknown keys are passed over without error; a repeated known key just moves its view to
        // the later value.
        if (key == connection_string::KEY_CONNECTED_CLIENT_UID) {
            uid = value;
        } else if (key == connection_string::KEY_CONNECTED_SERVER_VERSION) {
            server = value;
        } else if (key == connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION) {
            minimap = value;
        }
        // Trace of "a=1>b=2": end is 3, the item is "a=1" and rest becomes "b=2". Next, end is
        // npos, rest becomes empty and the loop stops.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!uid || !server || !minimap) {
        return std::nullopt;
    }
    // The views point into `text`, so they are copied into owned strings here. Field order is
    // server_version, minimap_version, gpu_names (left empty), client_uid.
    return ConnectedInfo{std::string(*server), std::string(*minimap), std::string(), std::string(*uid)};
}

std::string ConnectedInfo::create_message_string() const {
    auto trace = Tracing::create_trace("create_message_string");
    // Each create_kvp starts with ">", so the result begins with ">" as parse requires.
    const std::string text =
            connection_string::create_kvp(connection_string::KEY_CONNECTED_CLIENT_UID, client_uid) +
            connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_VERSION, server_version) +
            connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION, minimap_version);
    trace.message(text);
    return text;
}

}  // namespace ipc_tools
