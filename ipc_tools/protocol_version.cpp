/*
 * Holds the protocol version this client speaks as one static FlatBuffers struct, and formats it
 * as dotted text.
 */
#include "ipc_tools/protocol_version.h"

namespace ipc_tools {

namespace {
constexpr unsigned PROTOCOL_MAJOR = 26;
constexpr unsigned PROTOCOL_MINOR = 0;
constexpr unsigned PROTOCOL_PATCH = 0;
}  // namespace

const selvo_ipc::ProtocolVersion& current_version() {
    // Built on the first call and returned by reference afterwards, so the reference stays valid
    // for the program's life.
    static const selvo_ipc::ProtocolVersion version{PROTOCOL_MAJOR, PROTOCOL_MINOR, PROTOCOL_PATCH};
    return version;
}

std::string current_version_as_string() {
    const auto& version = current_version();
    return std::to_string(version.major()) + "." + std::to_string(version.minor()) + "." +
           std::to_string(version.patch());
}

}  // namespace ipc_tools
