// What the server says about itself while a client connects: the CONNECTED
// text and the internal-state JSON of the QUERY that follows, read the way the
// connection protocol and the information query read them.
//
// Input: the CONNECTED text, a 0xFF byte, then the internal-state JSON (0xFF
// is not part of any UTF-8 text, so the seeds split cleanly). Without the
// separator the whole input is given to both readers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc_tools/connected_info.h"
#include "quorvel/connection_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto separator = input.find('\xff');
    const std::string connected_text = input.substr(0, separator);
    const std::string state_json = separator == std::string::npos ? input : input.substr(separator + 1);

    auto info = ipc_tools::ConnectedInfo::parse(connected_text);
    if (info) {
        // What the server wrote must read back the same.
        const auto again = ipc_tools::ConnectedInfo::parse(info->create_message_string());
        if (!again || again->client_uid != info->client_uid || again->server_version != info->server_version ||
            again->minimap_version != info->minimap_version) {
            __builtin_trap();
        }
    } else {
        info.emplace();
    }
    quorvel::add_server_state_data(*info, state_json);
    std::string server_information;
    quorvel::parse_info_from_full_server_state(state_json, server_information);
    return 0;
}
