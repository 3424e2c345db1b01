#include "ipc_tools/connected_info.h"

#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/connection_string.h"

namespace ipc_tools {

namespace {
using Tracing = common::diagnostics::tracing::TraceDomainHelper<ConnectedInfo>;
}  // namespace

std::optional<ConnectedInfo> ConnectedInfo::parse(const std::string& text) {
    auto trace = Tracing::create_trace("parse");
    trace.message(text);
    const auto kvps = connection_string::get_kvps(text);
    if (!kvps) {
        return std::nullopt;
    }
    const auto uid = kvps->find(connection_string::KEY_CONNECTED_CLIENT_UID);
    const auto server = kvps->find(connection_string::KEY_CONNECTED_SERVER_VERSION);
    const auto minimap = kvps->find(connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION);
    if (uid == kvps->end() || server == kvps->end() || minimap == kvps->end()) {
        return std::nullopt;
    }
    return ConnectedInfo{server->second, minimap->second, std::string(), uid->second};
}

std::string ConnectedInfo::create_message_string() const {
    auto trace = Tracing::create_trace("create_message_string");
    const std::string text =
            connection_string::create_kvp(connection_string::KEY_CONNECTED_CLIENT_UID, client_uid) +
            connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_VERSION, server_version) +
            connection_string::create_kvp(connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION, minimap_version);
    trace.message(text);
    return text;
}

}  // namespace ipc_tools
