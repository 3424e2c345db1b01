/*
 * Tests the registry of target configurations held by Configuration, using Probe types that log
 * each call to g_calls and fail when asked. populate_configurations_and_validate populates and
 * validates each entry on its own before any cross-check against the whole configuration. It
 * collects the error texts in order and does nothing on a later call. Lookups go by type_info and
 * return a base that casts to the matching holder type. The fixture clears the call log and sets
 * contracts to THROW, restoring the previous policy afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/configuration/alignment_config.h"
#include "common/configuration/configuration.h"
#include "common/contract/contract.h"

namespace {

using common::configuration::AlignmentConfig;
using common::configuration::Configuration;
using common::configuration::details::TargetConfigurationHolder;

// One call log shared by every Probe instantiation; each entry names the call and the probe's N.
std::vector<std::string> g_calls;

template <int N>
struct Probe {
    // Aggregate fields in this order, so Probe<1>{true, false} passes alone and fails the
    // cross-check.
    bool valid_alone = true;
    bool valid_together = true;
    void populate(const Configuration&) { g_calls.push_back("populate" + std::to_string(N)); }
    bool validate(std::string& error) const {
        g_calls.push_back("validate" + std::to_string(N));
        if (!valid_alone) error = "alone" + std::to_string(N);
        return valid_alone;
    }
    bool validate_against(const Configuration&, std::string& error) const {
        g_calls.push_back("against" + std::to_string(N));
        if (!valid_together) error = "together" + std::to_string(N);
        return valid_together;
    }
};

class TargetConfigurations : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        m_previous = common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }
    common::contract::ContractViolationPolicy m_previous{};
};

TEST_F(TargetConfigurations, EmptyRegistryPassesAndRefusesLookups) {
    Configuration configuration;
    auto& registry = configuration.target_configurations();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    EXPECT_FALSE(registry.contains(typeid(AlignmentConfig)));
    // Asking for a type that is not registered throws instead of returning a reference.
    EXPECT_ANY_THROW(registry.get_base(typeid(AlignmentConfig)));
}

TEST_F(TargetConfigurations, LookupByTypeReachesTheHolder) {
    Configuration configuration;
    configuration.target_configurations().emplace(AlignmentConfig{"hits.bed"});
    const auto& registry = configuration.target_configurations();
    ASSERT_TRUE(registry.contains(typeid(AlignmentConfig)));
    const auto& holder =
        dynamic_cast<const TargetConfigurationHolder<AlignmentConfig>&>(registry.get_base(typeid(AlignmentConfig)));
    EXPECT_EQ(holder.get().bed_file, "hits.bed");
    // The stored base is a holder of AlignmentConfig, so casting it to a holder of another type
    // throws bad_cast.
    EXPECT_THROW((void)dynamic_cast<const TargetConfigurationHolder<Probe<1>>&>(
                     registry.get_base(typeid(AlignmentConfig))),
                 std::bad_cast);
}

TEST_F(TargetConfigurations, PassPopulatesAllBeforeCrossChecksAndRunsOnce) {
    Configuration configuration;
    auto& registry = configuration.target_configurations();
    registry.emplace(Probe<1>{});
    registry.emplace(Probe<2>{});
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    // Six calls: populate and validate for both probes, then the two cross-checks, which the loop
    // confirms by finding none among the first four.
    ASSERT_EQ(g_calls.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_calls[i].rfind("against", 0), std::string::npos) << g_calls[i];
    }
    g_calls.clear();
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(TargetConfigurations, ErrorsOfBothPassesAreCollectedInOrder) {
    Configuration configuration;
    auto& registry = configuration.target_configurations();
    registry.emplace(Probe<1>{true, false});
    registry.emplace(Probe<2>{false, true});
    EXPECT_FALSE(registry.populate_configurations_and_validate(configuration));
    // The solo pass runs before the cross-check pass, so alone2 comes before together1 although
    // probe 1 was added first.
    EXPECT_EQ(registry.validation_errors(), (std::vector<std::string>{"alone2", "together1"}));
    g_calls.clear();
    // A later call reruns no step and still reports the earlier failure.
    EXPECT_FALSE(registry.populate_configurations_and_validate(configuration));
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
