#pragma once

#include <string>

namespace common::configuration {

class Configuration;

// The alignment part of a configuration. The read record only asks whether it
// names a BED file.
struct AlignmentConfig {
    std::string bed_file;

    void populate(const Configuration&) {}
    bool validate(std::string&) const { return true; }
    bool validate_against(const Configuration&, std::string&) const { return true; }
};

}  // namespace common::configuration
