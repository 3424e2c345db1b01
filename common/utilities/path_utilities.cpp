/*
 * Resolves paths with std::filesystem: the executable through the /proc/self/exe link, and
 * relative paths against the current directory.
 */
#include "common/utilities/path_utilities.h"

#include <stdexcept>
#include <system_error>

namespace common {

std::filesystem::path executable_path() {
    return std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe"));
}

std::string make_canonical_path(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const std::filesystem::path input(path);
    if (input.has_root_directory()) {
        return path;
    }
    std::error_code error;
    // A failure here skips canonical() and goes to the same throw; canonical() also fails for a
    // path that does not exist.
    auto base = std::filesystem::current_path(error);
    std::filesystem::path resolved;
    if (!error) {
        resolved = std::filesystem::canonical(base / input, error);
    }
    if (error) {
        throw std::runtime_error("Error while converting relative path " + path + " to file: " +
                                 error.message());
    }
    return resolved.string();
}

}  // namespace common
