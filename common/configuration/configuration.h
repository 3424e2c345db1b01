#pragma once

#include "common/configuration/target_configurations.h"

namespace common::configuration {

// A basecalling configuration as far as this library needs it: the registry of
// its typed target configurations. Reads share it as const.
class Configuration {
public:
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    TargetConfigurations& target_configurations() { return m_target_configurations; }
    const TargetConfigurations& target_configurations() const { return m_target_configurations; }

private:
    TargetConfigurations m_target_configurations;
};

}  // namespace common::configuration
