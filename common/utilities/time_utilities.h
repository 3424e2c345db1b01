#pragma once

#include <ctime>
#include <string>

namespace common {

// Broken-down UTC / local time without the C library's shared static record;
// a failed conversion gives an all-zero record.
std::tm gmtime_threadsafe(const time_t* when);
std::tm localtime_threadsafe(const time_t* when);

// Shifts an ISO-8601 time stamp ("%FT%T%Ez", else "%FT%TZ") by whole seconds and
// writes it back in the form that matched, in UTC and without fractional seconds.
// Text matching neither form counts as the epoch.
std::string adjust_time(const std::string& timestamp, long seconds);

}  // namespace common
