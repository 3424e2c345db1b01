// The text that travels with CONNECT, read as the server side reads it. A
// parsed text that can travel is written again; writing what that reads back
// must give the same text, or a client and a server would disagree about an
// option after one round.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ipc_tools/connection_info.h"

namespace {

// Relative paths would be resolved against the file system: not a parser's
// business, and not repeatable.
bool paths_stay_as_given(const ipc_tools::ConnectionInfo& info) {
    const auto absolute_or_empty = [](const std::string& path) { return path.empty() || path.front() == '/'; };
    return absolute_or_empty(info.align_ref) && absolute_or_empty(info.bed_file);
}

std::optional<std::string> write(ipc_tools::ConnectionInfo info) {
    if (!paths_stay_as_given(info) || info.find_unsafe_text()) {
        return std::nullopt;
    }
    return info.build_connection_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto info = ipc_tools::ConnectionInfo::parse(text, error);
    if (!info) {
        if (error.empty()) {
            __builtin_trap();  // a refusal always says why
        }
        return 0;
    }
    const auto written = write(*info);
    if (!written) {
        return 0;
    }
    const auto reread = ipc_tools::ConnectionInfo::parse(*written, error);
    if (!reread) {
        __builtin_trap();  // what was written must parse
    }
    const auto rewritten = write(*reread);
    if (!rewritten || *rewritten != *written) {
        __builtin_trap();
    }
    return 0;
}
