/*
 * Turns a failed contract into a report text and hands it to one process-wide handler, which logs
 * it and then throws or terminates according to the current policy. The public setter and the test
 * flag functions all forward to that same handler instance.
 */
#include "common/contract/contract.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "common/logging/loggers.h"

namespace {

using common::contract::ContractViolationPolicy;

// Deliberately unrelated to std::exception: code that catches std::exception to
// carry on must not swallow a broken assumption.
class ContractViolation {};

std::string build_message(std::string_view expression, std::string_view message, std::string_view file,
                          std::int32_t line) {
    std::string text;
    // The extra 16 bytes cover the separators and the digits of the line number, so the appends
    // normally need no reallocation.
    text.reserve(message.size() + file.size() + expression.size() + 16);
    text.append(message);
    text += '\n';
    text.append(file);
    text += ':';
    text += std::to_string(line);
    text += " \"";
    text.append(expression);
    text += '"';
    return text;
}

class ContractViolationHandler {
public:
    static ContractViolationHandler& instance() {
        // A function-local static is created on first use, and that creation is thread-safe, so
        // violations raised from several threads share one handler.
        static ContractViolationHandler handler;
        return handler;
    }

    [[noreturn]] void handle_violation(const std::string& report) {
        // The violation is logged before the policy is read, so every policy leaves a log line.
        QUORVEL_LOG_ERROR << "\nContract violation. " << report << std::endl;

        ContractViolationPolicy policy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            policy = m_policy;
        }
        switch (policy) {
            case ContractViolationPolicy::THROW:
                throw ContractViolation{};
            case ContractViolationPolicy::PRINT_AND_THROW:
                std::cerr << "\nContract violation. " << report << std::endl;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Only PRINT_AND_THROW sets this flag; under THROW the testability query stays
                    // false.
                    m_violation_occurred = true;
                }
                throw ContractViolation{};
            case ContractViolationPolicy::TERMINATE:
            // A value outside the enumerators ends up here and is treated like TERMINATE.
            default:
                std::terminate();
        }
    }

    ContractViolationPolicy exchange_policy(ContractViolationPolicy policy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto previous = m_policy;
        m_policy = policy;
        return previous;
    }

    bool violation_occurred() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_violation_occurred;
    }

    void clear_violation() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_violation_occurred = false;
    }

private:
    std::mutex m_mutex;
    ContractViolationPolicy m_policy = ContractViolationPolicy::TERMINATE;
    bool m_violation_occurred = false;
};

}  // namespace

namespace common::contract {

ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy) {
    return ContractViolationHandler::instance().exchange_policy(policy);
}

namespace detail {

void contract_failed(std::string_view expression, std::string_view message, std::string_view file,
                     std::int32_t line) {
    auto& handler = ContractViolationHandler::instance();
    handler.handle_violation(build_message(expression, message, file, line));
}

}  // namespace detail

namespace testability {

bool contract_violation_occured() {
    return ContractViolationHandler::instance().violation_occurred();
}

void clear_violation_flag() {
    ContractViolationHandler::instance().clear_violation();
}

}  // namespace testability
}  // namespace common::contract
