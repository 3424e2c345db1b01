#include <gtest/gtest.h>

#include "common/contract/contract.h"

// The initial policy is a once-per-process fact, so it has a program of its own.
TEST(ContractInitialPolicy, FirstExchangeReturnsTerminate) {
    using common::contract::ContractViolationPolicy;
    EXPECT_EQ(common::contract::set_contract_violation_policy(ContractViolationPolicy::THROW),
              ContractViolationPolicy::TERMINATE);
    EXPECT_FALSE(common::contract::testability::contract_violation_occured());
}
