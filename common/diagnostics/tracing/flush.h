#pragma once

namespace common::diagnostics::tracing {

// Returns once every trace line posted before the call has been written.
void flush();

}  // namespace common::diagnostics::tracing
