#pragma once

namespace common {
namespace logging {

// Lets a sink hold the process's standard streams through a shared handle
// without ever closing or deleting them.
struct null_deleter {
    void operator()(void const*) const noexcept {}
};

}  // namespace logging
}  // namespace common
