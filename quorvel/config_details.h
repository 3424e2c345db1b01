#pragma once

#include <string>

namespace quorvel {

// What the server reports about the basecalling configuration it loaded.
struct ConfigDetails {
    std::string config_name;
    std::string model_version_id;
    std::string modbase_model_version_id;
    bool duplex{false};
};

}  // namespace quorvel
