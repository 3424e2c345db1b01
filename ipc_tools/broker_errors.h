#pragma once

#include <stdexcept>

namespace ipc_tools {

// What the request broker throws besides zmq::error_t and std::system_error.
// The engine maps each onto its own error state, so keep them distinct types.

// No usable reply in time, the server no longer knows this client (a server
// restart), or the server could not be reached at all.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reply could not be parsed, or is not a message of this protocol.
class BadReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The transport ended the connection on a reply it would not take: larger
// than the channel's limit (or broken in its framing). None of it was held.
class ReplyTooLarge : public BadReply {
public:
    using BadReply::BadReply;
};

// The server refused the request as malformed.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No request can go out: the socket could not be made or connected (out of
// file descriptors, say), or the one there still awaits an earlier reply.
// Nothing was sent; the connection must be prepared again.
class SocketUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A heartbeat was answered by something other than its echo.
class InvalidResponse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ipc_tools
