#pragma once

#include <string>
#include <utility>

#include "common/configuration/target_configuration_base.h"

namespace common::configuration::details {

// Holds a concrete target configuration T. T provides
//   void populate(const Configuration&);
//   bool validate(std::string& error) const;
//   bool validate_against(const Configuration&, std::string& error) const;
template <typename T>
class TargetConfigurationHolder : public TargetConfigurationBase {
public:
    TargetConfigurationHolder() = default;
    explicit TargetConfigurationHolder(T value) : m_value(std::move(value)) {}

    T& get() { return m_value; }
    const T& get() const { return m_value; }

    void populate(const Configuration& configuration) override { m_value.populate(configuration); }
    bool validate(std::string& error) const override { return m_value.validate(error); }
    bool validate_against(const Configuration& configuration, std::string& error) const override {
        return m_value.validate_against(configuration, error);
    }

private:
    T m_value;
};

}  // namespace common::configuration::details
