/*
 * Tests the contract macros under each violation policy. A condition that holds does nothing, and
 * THROW logs one error record and throws something that is not a std::exception. PRINT_AND_THROW
 * prints the report to stderr and sets the violation flag, while TERMINATE and unknown policy
 * values end the process. The policy, the flag and logging are process-wide, so the fixture
 * switches to THROW for each test and afterwards restores the previous policy, clears the flag and
 * re-enables logging.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/log/core.hpp>

#include "common/contract/contract.h"
#include "log_capture.h"

namespace {

using common::contract::ContractViolationPolicy;
using common::contract::set_contract_violation_policy;
namespace testability = common::contract::testability;

class Contract : public ::testing::Test {
protected:
    // set_contract_violation_policy returns the policy it replaces, which TearDown puts back.
    void SetUp() override { m_previous = set_contract_violation_policy(ContractViolationPolicy::THROW); }
    void TearDown() override {
        set_contract_violation_policy(m_previous);
        testability::clear_violation_flag();
        boost::log::core::get()->set_logging_enabled(true);
    }
    ContractViolationPolicy m_previous{};
};

// The expected reports embed this file's name, the source line of each macro and its condition
// text, so moving these helpers changes them.
void fail_with_message(int value) {
    QUORVEL_CONTRACT_MSG(value > 3, "value must exceed 3, got " + std::to_string(value));
}

void fail_without_message() {
    QUORVEL_CONTRACT(1 + 1 == 3);
}

TEST_F(Contract, HoldingContractDoesNothing) {
    EXPECT_NO_THROW(fail_with_message(4));
}

TEST_F(Contract, ThrowingPolicyLogsReportAndThrowsOnlyToCatchAll) {
    runtime_test::LogCapture capture;
    bool caught_as_std = false;
    bool caught_any = false;
    try {
        try {
            fail_with_message(2);
        } catch (const std::exception&) {
            caught_as_std = true;
        }
    } catch (...) {
        caught_any = true;
    }
    EXPECT_FALSE(caught_as_std);
    EXPECT_TRUE(caught_any);
    // Under THROW the violation flag stays clear; in these tests only PRINT_AND_THROW sets it.
    EXPECT_FALSE(testability::contract_violation_occured());

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The captured record is channel error, severity 5 and the handler's signature, then a line
    // feed, the message, and file:line with the quoted condition.
    const std::string expected = std::string("error|5|void {anonymous}::ContractViolationHandler::handle_violation(") +
                                 "const std::string&)|\nContract violation. value must exceed 3, got 2\n" + __FILE__ +
                                 ":28 \"value > 3\"\n";
    EXPECT_EQ(lines[0], expected);
}

TEST_F(Contract, EmptyMessageLeavesTheLineFeedBeforeTheFile) {
    set_contract_violation_policy(ContractViolationPolicy::PRINT_AND_THROW);
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(fail_without_message());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, std::string("\nContract violation. \n") + __FILE__ + ":32 \"1 + 1 == 3\"\n");
    EXPECT_TRUE(testability::contract_violation_occured());
    testability::clear_violation_flag();
    EXPECT_FALSE(testability::contract_violation_occured());
}

TEST_F(Contract, DisabledLoggingStillThrows) {
    boost::log::core::get()->set_logging_enabled(false);
    runtime_test::LogCapture capture;
    EXPECT_ANY_THROW(fail_without_message());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Contract, PolicyExchangeReturnsThePrevious) {
    EXPECT_EQ(set_contract_violation_policy(ContractViolationPolicy::PRINT_AND_THROW), ContractViolationPolicy::THROW);
    EXPECT_EQ(set_contract_violation_policy(ContractViolationPolicy::THROW), ContractViolationPolicy::PRINT_AND_THROW);
}

using ContractDeathTest = Contract;

TEST_F(ContractDeathTest, TerminatingAndUnknownPoliciesEndTheProcess) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process with its state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_contract_violation_policy(ContractViolationPolicy::TERMINATE);
    EXPECT_DEATH(fail_without_message(), "");
    // A value outside the named policies ends the process as well.
    set_contract_violation_policy(static_cast<ContractViolationPolicy>(7));
    EXPECT_DEATH(fail_without_message(), "");
}

}  // namespace
