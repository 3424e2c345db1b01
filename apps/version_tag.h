#pragma once

#include <cstdint>
#include <string>

#include "common/export.h"

namespace apps {

struct QUORVEL_EXPORT VersionTag {
    // text is "major.minor.patch".
    VersionTag(int major, int minor, int patch);

    int32_t major;
    int32_t minor;
    int32_t patch;
    std::string text;
};

// "7.13.6+" and the nine-digit source revision of the build. The flag is
// accepted for callers that ask for a long form; the text is the same.
QUORVEL_EXPORT std::string application_version_string(bool long_form);

}  // namespace apps
