/*
 * Provides string helpers: white-space removal, line cleanup, and printf-style formatting that
 * tries a 1024-byte stack buffer before sizing a heap buffer from the reported length.
 */
#include "common/utilities/string_utilities.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace common {

std::string trim(std::string text) {
    // Inner white space goes too: " a b " becomes "ab".
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               text.end());
    return text;
}

std::string clean_string(const std::string& line) {
    if (line.empty()) {
        return {};
    }
    std::size_t end = line.size();
    if (line[end - 1] == '\r') {
        --end;
    }
    std::size_t begin = 0;
    // When a line has both the mark at its start and a carriage return at its end, both are
    // dropped; a line holding only the three mark bytes becomes empty.
    if (end >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
        begin = 3;
    }
    return line.substr(begin, end - begin);
}

std::string Sprintf_va(const char* format, va_list arguments) {
    // Most texts fit the stack buffer; only longer ones pay for a second pass.
    char buffer[1024];
    va_list first;
    // vsnprintf consumes the list it is given, so each pass works on its own copy and the caller's
    // list stays usable.
    va_copy(first, arguments);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, first);
    va_end(first);
    if (length < 0) {
        throw std::runtime_error(std::string("Error in printf for fmt: '") + format + "'");
    }
    // The length excludes the terminator: a 1500-character result fails this test and gets a
    // 1501-byte buffer below.
    if (static_cast<std::size_t>(length) < sizeof(buffer)) {
        return std::string(buffer, static_cast<std::size_t>(length));
    }
    std::vector<char> large(static_cast<std::size_t>(length) + 1);
    va_list second;
    va_copy(second, arguments);
    const int again = std::vsnprintf(large.data(), large.size(), format, second);
    va_end(second);
    if (again < 0) {
        throw std::runtime_error(std::string("Error in printf for fmt: '") + format + "'");
    }
    return std::string(large.data(), static_cast<std::size_t>(length));
}

std::string Sprintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Sprintf_va can throw, so va_end runs on both the return path and the rethrow path.
    try {
        std::string text = Sprintf_va(format, arguments);
        va_end(arguments);
        return text;
    } catch (...) {
        va_end(arguments);
        throw;
    }
}

}  // namespace common
