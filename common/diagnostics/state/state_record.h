#pragma once

#include <any>
#include <cstdint>
#include <string>

namespace common::diagnostics::state {

// One entry of a flat state list. Sections nest like brackets: a begin record,
// the records inside, a matching end record.
struct StateRecord {
    static constexpr std::int32_t VALUE = 0;
    static constexpr std::int32_t SECTION_BEGIN = 1;
    static constexpr std::int32_t SECTION_END = 2;

    std::int32_t kind = VALUE;
    std::string key;
    // long, unsigned long, double, bool or std::string; empty for sections.
    std::any value;
};

}  // namespace common::diagnostics::state
