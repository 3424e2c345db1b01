#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "common/configuration/target_configuration_base.h"
#include "common/configuration/target_configuration_holder.h"

namespace common::configuration {

class Configuration;

// The typed sub-configurations of one Configuration, one per concrete type, asked
// for by type. Owns its entries.
class TargetConfigurations {
public:
    TargetConfigurations() = default;
    TargetConfigurations(const TargetConfigurations&) = delete;
    TargetConfigurations& operator=(const TargetConfigurations&) = delete;
    TargetConfigurations(TargetConfigurations&&) = default;
    TargetConfigurations& operator=(TargetConfigurations&&) = default;
    ~TargetConfigurations();

    // Registers `value` as the entry of type T, replacing an earlier one; returns
    // the stored value.
    template <typename T>
    T& emplace(T value = T{}) {
        auto holder = std::make_unique<details::TargetConfigurationHolder<T>>(std::move(value));
        T& stored = holder->get();
        m_target_configurations[std::type_index(typeid(T))] = std::move(holder);
        return stored;
    }

    std::size_t size() const { return m_target_configurations.size(); }
    bool contains(std::type_index type) const { return m_target_configurations.count(type) != 0; }

    // The entry of `type`; an unregistered type is a broken contract, so callers
    // that may meet one ask contains() first.
    const details::TargetConfigurationBase& get_base(std::type_index type) const;

    // Populates and validates every entry once: all populate+validate first, then
    // all validate_against, collecting every error text. Later calls only report
    // whether the first found no error.
    bool populate_configurations_and_validate(Configuration& configuration);

    const std::vector<std::string>& validation_errors() const { return m_validation_errors; }

private:
    std::map<std::type_index, std::unique_ptr<details::TargetConfigurationBase>> m_target_configurations;
    std::vector<std::string> m_validation_errors;
    bool m_populated = false;
};

}  // namespace common::configuration
