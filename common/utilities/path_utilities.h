#pragma once

#include <filesystem>
#include <string>

namespace common {

// Canonical path of the running executable. Throws std::filesystem::filesystem_error
// when /proc/self/exe cannot be resolved.
std::filesystem::path executable_path();

// Makes a relative path absolute against the current directory, resolving links,
// "." and ".."; the file must exist. Empty and absolute paths are returned as given,
// because the server resolves those itself. Throws std::runtime_error on failure.
std::string make_canonical_path(const std::string& path);

}  // namespace common
