#pragma once

#include <cstdint>
#include <string>

namespace ipc_tools {

// Descriptors a connected request channel holds: 11 (its ZeroMQ context's
// mailbox, the poller and mailbox of the context's reaper and of each of its
// two I/O threads, the socket's mailbox, both ends of the socket's monitor,
// and the connection), and one to spare: on a reconnection the sockets being
// closed go in the background while their replacements open.
constexpr std::uint64_t CHANNEL_DESCRIPTORS = 12;

// Descriptors that opening a channel leaves free under the process's limit
// of open files, for the caller's own files, pipes and sockets (and for the
// one-shot server queries, which open a channel of their own for a moment).
constexpr std::uint64_t CALLER_DESCRIPTOR_RESERVE = 128;

// Called before a request channel makes its sockets (a ZeroMQ context that
// finds no descriptor for its threads' pollers ends the process, so this
// must come first): makes sure the process can open CHANNEL_DESCRIPTORS more
// and still have `reserve` free. A channel that is to stay open keeps
// CALLER_DESCRIPTOR_RESERVE free; a one-shot query, open for a moment, draws
// on that reserve itself. When the soft limit of open files
// (RLIMIT_NOFILE) is too low for that, it is raised toward the hard limit,
// with a line in the log. Returns an empty text when there is room, and
// otherwise why not and how to raise the limit. Where the process cannot
// count its descriptors it says there is room, and the transport fails by
// itself if there is not. Thread-safe.
std::string make_room_for_channel(std::uint64_t reserve = CALLER_DESCRIPTOR_RESERVE);

}  // namespace ipc_tools
