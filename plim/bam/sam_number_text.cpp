#include "plim/bam/sam_number_text.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace plim::bam::util {

namespace {

[[noreturn]] void throw_parse_failure(std::string_view text) {
    throw std::runtime_error("Failed to parse: " + std::string(text));
}

}  // namespace

std::string float_to_stripped_string(float value) {
    // Large enough for "%f" of any float widened to double (at most 39 integer
    // digits, a sign, a point and six decimals).
    char buffer[64];
    int const length = std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
    std::string text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0U);
    auto const last = text.find_last_not_of('0');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

template <>
float from_chars<float>(std::string_view text) {
    float value = 0.0F;
    // The general format excludes the hexadecimal form and, like the integer
    // parser, refuses a leading plus sign or white space.
    auto const result =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec != std::errc()) {
        throw_parse_failure(text);
    }
    return value;
}

template <>
int from_chars<int>(std::string_view text) {
    int value = 0;
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (result.ec != std::errc()) {
        throw_parse_failure(text);
    }
    return value;
}

std::int64_t sam_integer_from_chars(std::string_view text) {
    std::int64_t value = 0;
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (result.ec != std::errc() || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::uint32_t>::max()) {
        throw_parse_failure(text);
    }
    return value;
}

}  // namespace plim::bam::util
