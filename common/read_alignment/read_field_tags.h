#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/read_metadata.h"

namespace common {

namespace configuration {
class Configuration;
}

// Prefix followed by the value's shortest round-trip text.
std::string build_tag(std::string prefix, const float& value);
std::string build_tag(std::string prefix, const std::uint32_t& value);
std::string build_tag(std::string prefix, const std::uint64_t& value);
std::string build_tag(std::string prefix, const std::int32_t& value);

// The read's SAM optional fields ("rn:i:12", ...) in their fixed order, without
// separators. The BED-hit field needs a configuration with an alignment
// configuration that names a BED file. Throws std::runtime_error when a text
// written into a field holds a tab or a line end.
std::vector<std::string> get_read_field_tags(
    const interfaces::ReadMetadata& metadata,
    const std::shared_ptr<const configuration::Configuration>& configuration);

// Throws std::runtime_error when text would end its SAM field or line early.
void check_sam_field_text(std::string_view text, std::string_view what);

}  // namespace common
