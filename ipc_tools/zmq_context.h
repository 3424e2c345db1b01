#pragma once

#include <memory>

#include <zmq.hpp>

namespace ipc_tools {

// A new ZeroMQ context on every call (2 I/O threads, at most 1023 sockets).
// Each request channel owns its own, so an "inproc://" endpoint of one channel
// can never reach a server bound in another context. Throws zmq::error_t.
std::shared_ptr<zmq::context_t> get_process_zmq_context();

}  // namespace ipc_tools
