#pragma once

#include <string>

#include "ipc_tools/selvo_ipc_generated.h"

namespace ipc_tools {

// The protocol version this client speaks, 26.0.0, written into every message.
const selvo_ipc::ProtocolVersion& current_version();

// "26.0.0".
std::string current_version_as_string();

}  // namespace ipc_tools
