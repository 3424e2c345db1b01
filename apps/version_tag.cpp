/*
 * Builds version texts: a tag whose text joins three numbers with dots, and the application string
 * made of a fixed release prefix followed by the build's source revision.
 */
#include "apps/version_tag.h"

#include "apps/source_revision.h"

namespace apps {

VersionTag::VersionTag(int major_number, int minor_number, int patch_number)
    : major(major_number),
      minor(minor_number),
      patch(patch_number),
      text(std::to_string(major_number) + "." + std::to_string(minor_number) + "." + std::to_string(patch_number)) {}

std::string application_version_string(bool /*long_form*/) {
    return std::string("7.13.6+") + QUORVEL_SOURCE_REVISION;
}

}  // namespace apps
