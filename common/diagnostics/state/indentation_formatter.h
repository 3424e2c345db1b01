#pragma once

#include <string>
#include <vector>

#include "common/diagnostics/state/state_record.h"

namespace common::diagnostics::state {

// Turns a state list into indented lines, 4 blanks per section level.
class IndentationFormatter {
public:
    // Throws std::runtime_error for an unbalanced list or an unsupported value type.
    std::string operator()(const std::vector<StateRecord>& records) const;
};

}  // namespace common::diagnostics::state
