#pragma once

// Contracts state what the code assumes about its own state and its caller's
// arguments. A broken one is a bug, never a reaction to what a peer or a user
// sends:
//
//   QUORVEL_CONTRACT(m_queue_open);
//   QUORVEL_CONTRACT_MSG(part.read_tag == m_read_tag,
//                        "read tag " + std::to_string(part.read_tag) + " on coordinator of " + ...);
//
// A holding contract costs one test and a branch; the message is only built on
// the failing branch.

#include <cstdint>
#include <string_view>

namespace common::contract {

enum class ContractViolationPolicy : std::int32_t {
    TERMINATE = 0,        // log, then std::terminate; the initial policy
    THROW = 1,            // log, then throw
    PRINT_AND_THROW = 2,  // log, print to standard error, set the violation flag, then throw
};

// Returns the policy it replaced.
ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy);

namespace detail {

// The one reporting point of broken contracts. Logs the violation, then ends the
// process or throws an exception that only a catch-all handler catches.
[[noreturn]] void contract_failed(std::string_view expression, std::string_view message, std::string_view file,
                                  std::int32_t line);

}  // namespace detail

namespace testability {

bool contract_violation_occured();
void clear_violation_flag();

}  // namespace testability
}  // namespace common::contract

#define QUORVEL_CONTRACT_MSG(condition, message)                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::common::contract::detail::contract_failed(#condition, (message), __FILE__, __LINE__); \
        }                                                                                          \
    } while (false)

#define QUORVEL_CONTRACT(condition) QUORVEL_CONTRACT_MSG(condition, std::string_view{})
