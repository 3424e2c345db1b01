#pragma once

#include <string>

namespace apps {

// What a client learnt about the server it connected to.
struct ConnectedServerInfo {
    std::string connection_id;
    std::string server_version;
    std::string minimap_version;
    // The server's device names, sorted and joined by "|".
    std::string gpu_names;
};

}  // namespace apps
