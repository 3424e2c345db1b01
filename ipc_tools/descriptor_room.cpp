#include "ipc_tools/descriptor_room.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/logging/loggers.h"

namespace ipc_tools {

namespace {

// Two engines connecting at once must not both see the same room.
std::mutex room_mutex;

// The descriptors the process has open; none when it cannot tell.
std::optional<std::uint64_t> open_descriptors(rlim_t soft_limit) {
    for (const char* folder : {"/proc/self/fd", "/dev/fd"}) {
        DIR* listing = opendir(folder);
        if (listing == nullptr) {
            if (errno == EMFILE) {
                // Not even the listing could be opened: the table is full.
                return static_cast<std::uint64_t>(soft_limit);
            }
            continue;
        }
        std::uint64_t count = 0;
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(listing);
        // The listing was open while it counted itself.
        return count > 0 ? count - 1 : 0;
    }
    return std::nullopt;
}

std::string limit_text(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

std::string no_room(std::uint64_t open, std::uint64_t reserve, const rlimit& limit, const std::string& reason) {
    return "Too many open files for another client: the process has " + std::to_string(open) +
           " descriptors open and " + reason + "; a client needs " + std::to_string(CHANNEL_DESCRIPTORS) +
           " and " + std::to_string(reserve) +
           " are kept free for the caller. Raise the hard limit of open files (RLIMIT_NOFILE, now " +
           limit_text(limit.rlim_max) +
           "): 'ulimit -Hn N' in the shell that starts the process (as root), LimitNOFILE= in a systemd "
           "unit, or a nofile line in /etc/security/limits.conf; or use fewer clients.";
}

}  // namespace

std::string make_room_for_channel(std::uint64_t reserve) {
    std::lock_guard<std::mutex> lock(room_mutex);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return {};
    }
    const auto open = open_descriptors(limit.rlim_cur);
    if (!open) {
        return {};
    }
    const std::uint64_t wanted = *open + CHANNEL_DESCRIPTORS + reserve;
    if (wanted <= limit.rlim_cur) {
        return {};
    }
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) {
        return no_room(*open, reserve, limit, "may open at most " + std::to_string(limit.rlim_max));
    }
    // Doubled rather than raised by one channel at a time, so that a caller
    // adding its clients one by one meets a few raises (and log lines) at
    // most. Not straight to the hard limit: child processes inherit the soft
    // limit, and some programs pay at start for every descriptor it allows.
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(wanted, 2 * limit.rlim_cur);
    if (limit.rlim_max != RLIM_INFINITY) {
        raised.rlim_cur = std::min(raised.rlim_cur, limit.rlim_max);
    }
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        const int error = errno;
        return no_room(*open, reserve, limit,
                       "its soft limit of open files could not be raised from " + std::to_string(limit.rlim_cur) +
                               " to " + std::to_string(raised.rlim_cur) + " (" + std::strerror(error) + ")");
    }
    QUORVEL_LOG_WARNING << "Raised the soft limit of open files (RLIMIT_NOFILE) from " << limit.rlim_cur << " to "
                        << raised.rlim_cur << " to make room for another client: " << *open
                        << " descriptors are open, a client needs " << CHANNEL_DESCRIPTORS << " and " << reserve
                        << " are kept free for the caller.";
    return {};
}

}  // namespace ipc_tools
