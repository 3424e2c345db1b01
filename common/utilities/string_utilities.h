#pragma once

#include <cstdarg>
#include <string>

namespace common {

// Removes every white-space character, wherever it stands.
std::string trim(std::string text);

// Drops one trailing carriage return, then a leading UTF-8 byte-order mark.
std::string clean_string(const std::string& line);

// printf-style formatting into a string. Throws std::runtime_error when the
// format cannot be applied.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf_va(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

}  // namespace common
