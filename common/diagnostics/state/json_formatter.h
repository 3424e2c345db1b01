#pragma once

#include <string>
#include <vector>

#include "common/diagnostics/state/state_record.h"

namespace common::diagnostics::state {

// Turns a state list into pretty-printed JSON: sections become nested objects,
// members keep the order their keys were first written, a key written again keeps
// its place with the new value. NaN and infinities are written as null.
class JsonFormatter {
public:
    // Throws std::runtime_error for an unbalanced list or an unsupported value type.
    std::string operator()(const std::vector<StateRecord>& records) const;
};

}  // namespace common::diagnostics::state
