#pragma once

#include <string>

namespace common::configuration {

class Configuration;

namespace details {

// One typed sub-configuration of a Configuration, filled from and checked against
// the whole configuration.
class TargetConfigurationBase {
public:
    virtual ~TargetConfigurationBase() = default;

    virtual void populate(const Configuration& configuration) = 0;
    // On false, `error` holds the reason.
    virtual bool validate(std::string& error) const = 0;
    virtual bool validate_against(const Configuration& configuration, std::string& error) const = 0;
};

}  // namespace details
}  // namespace common::configuration
