#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace test_support {

// A kB figure of /proc/self/status, e.g. "VmRSS", "VmHWM"; "Threads" is a
// count. 0 when it cannot be read.
inline std::uint64_t proc_status(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace test_support
