/*
 * Looks up the registered target configurations by type and runs the single populate-and-validate
 * pass over them, collecting every error text instead of stopping at the first.
 */
#include "common/configuration/target_configurations.h"

#include "common/configuration/configuration.h"
#include "common/contract/contract.h"

namespace common::configuration {

TargetConfigurations::~TargetConfigurations() = default;

// An unregistered type is a broken contract here, never a null result.
const details::TargetConfigurationBase& TargetConfigurations::get_base(std::type_index type) const {
    const auto it = m_target_configurations.find(type);
    QUORVEL_CONTRACT_MSG(it != m_target_configurations.end(), "Unexpected target configuration type_index");
    return *it->second;
}

bool TargetConfigurations::populate_configurations_and_validate(Configuration& configuration) {
    // Later calls neither populate again nor add duplicate errors; they report the cached outcome
    // of the first pass.
    if (m_populated) {
        return m_validation_errors.empty();
    }
    m_populated = true;

    // Every entry is filled before any is checked against the whole configuration,
    // since one entry's cross-check may read another's populated values.
    for (auto& entry : m_target_configurations) {
        entry.second->populate(configuration);
        std::string error;
        if (!entry.second->validate(error)) {
            m_validation_errors.push_back(std::move(error));
        }
    }
    for (auto& entry : m_target_configurations) {
        std::string error;
        if (!entry.second->validate_against(configuration, error)) {
            m_validation_errors.push_back(std::move(error));
        }
    }
    return m_validation_errors.empty();
}

}  // namespace common::configuration
