/*
 * Maps each MessageType value to its enumerator's name, for traces and error texts, by using the
 * enum's numeric value as an index into a fixed table of names.
 */
#include "ipc_tools/message_type.h"

#include <array>

namespace ipc_tools {

namespace {

// The entries must stay in the enumeration's order, from UNSET at 0 to NO_MORE_DATA at 43, because
// the lookup is purely positional and the size is tied to the last enumerator.
constexpr std::array<const char*, NO_MORE_DATA + 1> MESSAGE_TYPE_NAMES = {
    "UNSET",
    "INVALID_PROTOCOL",
    "BAD_REQUEST",
    "CONNECT",
    "CONNECTED",
    "INVALID_CONFIG",
    "INVALID_BARCODE_KIT",
    "INVALID_ALIGNER_OPTIONS",
    "INVALID_INDEX",
    "INVALID_BED",
    "DISCONNECT",
    "DISCONNECTED",
    "TERMINATE",
    "SHUTTING_DOWN",
    "GET_STATISTICS",
    "RETURN_STATISTICS",
    "LOAD_CONFIG",
    "GET_CONFIGS",
    "RETURN_CONFIGS",
    "LOAD_INDEX",
    "GET_INDICES",
    "LOAD_BED",
    "PASS_FIRST_RAW_BLOCK",
    "NOT_READY",
    "PASS_NEXT_RAW_BLOCK",
    "PASS_READ_BATCH",
    "CLIENT_NOT_RECOGNISED",
    "RAW_BLOCK_ACCEPTED",
    "BATCH_ACCEPTED",
    "GET_FIRST_CALLED_BLOCK",
    "RETURN_FIRST_CALLED_BLOCK",
    "NONE_PENDING",
    "GET_NEXT_CALLED_BLOCK",
    "RETURN_NEXT_CALLED_BLOCK",
    "RETURN_COMPLETED_BATCH",
    "GET_BARCODE_KITS",
    "HEARTBEAT_PING",
    "HEARTBEAT_ECHO",
    "QUERY",
    "RESPONSE",
    "LOADING",
    "SUCCESS",
    "REQUEST_FAILED",
    "NO_MORE_DATA",
};

}  // namespace

std::string message_type_as_string(MessageType type) {
    // Widened to 64 bits so that any int32 value, negative ones included, is compared without
    // wrapping; for example, both -1 and 44 give "<unknown>".
    const auto index = static_cast<std::int64_t>(type);
    if (index < 0 || index >= static_cast<std::int64_t>(MESSAGE_TYPE_NAMES.size())) {
        return "<unknown>";
    }
    return MESSAGE_TYPE_NAMES[static_cast<std::size_t>(index)];
}

}  // namespace ipc_tools
