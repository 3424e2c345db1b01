#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "common/diagnostics/state/state_record.h"

namespace common::diagnostics::state {

// Appends state records to a caller's list. Does not own the list, which must
// outlive the logger and its sections.
class StateLogger {
public:
    class ChildSection;

    explicit StateLogger(std::vector<StateRecord>& records);

    void log(std::string key, bool value);
    void log(std::string key, double value);
    void log(std::string key, long value);
    void log(std::string key, unsigned long value);
    void log(std::string key, std::string value);
    void log(std::string key, const char* value);

    // Other integers are stored as long or unsigned long, by signedness.
    template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                                      !std::is_same_v<I, long> && !std::is_same_v<I, unsigned long>>>
    void log(std::string key, I value) {
        if constexpr (std::is_signed_v<I>) {
            log(std::move(key), static_cast<long>(value));
        } else {
            log(std::move(key), static_cast<unsigned long>(value));
        }
    }

    // Records logged through the section land inside it until it is destroyed.
    ChildSection create_child_section(std::string name);

protected:
    struct Silent {};
    StateLogger(std::vector<StateRecord>& records, Silent);

    std::vector<StateRecord>& m_records;
};

class StateLogger::ChildSection : public StateLogger {
public:
    ChildSection(std::vector<StateRecord>& records, std::string name);
    ChildSection(ChildSection&& other) noexcept;
    ChildSection(const ChildSection&) = delete;
    ChildSection& operator=(const ChildSection&) = delete;
    ChildSection& operator=(ChildSection&&) = delete;
    ~ChildSection();

private:
    std::string m_name;
};

}  // namespace common::diagnostics::state
