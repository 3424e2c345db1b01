/*
 * Builds a fresh context on each call; nothing is cached or shared between calls.
 */
#include "ipc_tools/zmq_context.h"

namespace ipc_tools {

namespace {
constexpr int IO_THREADS = 2;
constexpr int MAX_SOCKETS = 1023;
}  // namespace

std::shared_ptr<zmq::context_t> get_process_zmq_context() {
    return std::make_shared<zmq::context_t>(IO_THREADS, MAX_SOCKETS);
}

}  // namespace ipc_tools
