/*
 * Converts time_t values into broken-down UTC or local time, and shifts ISO-8601 text stamps by
 * whole seconds. adjust_time tries the offset pattern and then the Zulu pattern through
 * parse_with, and formats the result with whichever pattern it tried last.
 */
#include "common/utilities/time_utilities.h"

#include <chrono>
#include <sstream>

#include <date/date.h>

namespace common {

std::tm gmtime_threadsafe(const time_t* when) {
    std::tm result{};
    if (gmtime_r(when, &result) == nullptr) {
        return std::tm{};
    }
    return result;
}

std::tm localtime_threadsafe(const time_t* when) {
    std::tm result{};
    if (localtime_r(when, &result) == nullptr) {
        return std::tm{};
    }
    return result;
}

namespace {

using MicroTime = date::sys_time<std::chrono::microseconds>;

bool parse_with(const std::string& text, const char* pattern, MicroTime& out) {
    std::istringstream input(text);
    MicroTime parsed{};
    input >> date::parse(pattern, parsed);
    // A failed parse leaves out untouched, so the caller's instant keeps its prior value.
    if (input.fail()) {
        return false;
    }
    out = parsed;
    return true;
}

}  // namespace

std::string adjust_time(const std::string& timestamp, long seconds) {
    static constexpr const char* WITH_OFFSET = "%FT%T%Ez";
    static constexpr const char* WITH_ZULU = "%FT%TZ";

    MicroTime instant{};
    const char* pattern = WITH_OFFSET;
    if (!parse_with(timestamp, WITH_OFFSET, instant)) {
        // When neither pattern matches, pattern stays the Zulu form, so the epoch is written with
        // a trailing Z.
        pattern = WITH_ZULU;
        if (!parse_with(timestamp, WITH_ZULU, instant)) {
            instant = MicroTime{};
        }
    }
    // Integer division truncates toward zero, which is the rounding the server expects.
    const long long whole = instant.time_since_epoch().count() / 1000000LL;
    // For example, 1,900,000 µs gives 1 s, and shifting by 5 gives 6 s.
    const date::sys_seconds shifted{std::chrono::seconds(whole + seconds)};
    return date::format(pattern, shifted);
}

}  // namespace common
