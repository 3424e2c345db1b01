#pragma once

#include <cstdint>

namespace common::diagnostics::tracing {

// Where the lines of an enabled trace domain go. The names of values 1 to 7 are
// the keywords of the trace-domains file.
enum class TraceMode : std::int32_t {
    none = 0,         // disabled; not a file keyword
    verbose_log = 1,  // the verbose logger
    trace_file = 2,   // the rolling trace file
    stdout = 3,
    stderr = 4,
    win_dbg_out = 5,  // debugger output: nothing on this platform
    custom = 6,       // the custom writer
    exclude = 7,      // rule marker only, never the mode of a context
};

}  // namespace common::diagnostics::tracing
