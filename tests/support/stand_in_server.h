#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// One line of the stand-in's request log.
struct RequestLogEntry {
    std::uint64_t seq = 0;
    // The stand-in's monotonic clock, in microseconds, when it logged the
    // request: after it arrived, before its reply went out.
    std::int64_t t_us = 0;
    std::string kind;
    std::string client_id;
    std::uint64_t value = 0;
    std::string text;
    std::vector<std::uint64_t> read_tags;
    std::int64_t block_index = -1;
    std::string reply;
    std::string fault;
    // The socket it came from, numbered by the stand-in as it first saw it.
    std::uint64_t socket = 0;
    // What the stand-in noted of that socket: a live connection's request on
    // another socket, or a socket that did not start with the heartbeat "0"
    // (see tools/stand_in/request_log.h); empty for none.
    std::string socket_note;
};

// The stand-in basecall server as a child process on a unique ipc endpoint in
// a temporary folder of its own. The destructor always stops it and removes
// the folder, so a failing test leaves nothing running.
//
// The binary is $STAND_IN_SERVER when set, else
// $QUORVEL_BINARY_DIR/tools/stand_in_server (build target stand_in_server).
class StandInServer {
public:
    struct Options {
        // Extra command-line options, e.g. {"--loading-polls", "2"}.
        std::vector<std::string> arguments;
        // Commands written to a scenario file read at start, one per line.
        std::vector<std::string> scenario;
        std::chrono::milliseconds ready_timeout{10000};
        // Unless set, the test fails when the stand-in noted any request for
        // coming from a socket other than its connection's, or for opening a
        // socket with anything but the heartbeat a new one owes: a client
        // keeps a connection on the socket that made it. Only a test that
        // drops the transport or restarts the stand-in itself, after which
        // ZeroMQ reconnects a socket under a new routing id, sets it.
        bool socket_notes_expected = false;
    };

    StandInServer();
    explicit StandInServer(Options options);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // Starts the process and waits for its ready line; throws std::runtime_error
    // when it exits or stays silent past the time-out. Starting again after
    // stop() or kill() serves the same endpoint, control socket and log.
    void start();
    // `stop_signal` (SIGTERM unless given; SIGINT is the other the server
    // ends on), then SIGKILL when it has not ended within 5 s; reaps it. Fails
    // the current test (without throwing) unless the server exited with 0:
    // that catches a server that crashed or that a sanitizer stopped.
    void stop(int stop_signal = SIGTERM);
    // SIGKILL and reap: a crash, as far as its clients can tell.
    void kill();
    bool running() const;

    const std::string& endpoint() const;
    const std::string& folder() const;
    const std::string& log_path() const;

    // Sends one control command and returns the server's JSON answer; throws
    // std::runtime_error when the server refuses the command.
    std::string control(const std::string& command) const;

    // The reads, or parts of reads, the stand-in holds for its clients now.
    std::uint64_t held_reads() const;

    // Every request logged so far, in order (kept across restarts).
    std::vector<RequestLogEntry> request_log() const;
    std::vector<RequestLogEntry> requests_of(const std::string& kind) const;

    // Polls the log until `done` holds for it; returns the last log read.
    // Fails the current test (without throwing) on time-out.
    std::vector<RequestLogEntry> wait_for_log(const std::function<bool(const std::vector<RequestLogEntry>&)>& done,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    Options m_options;
    std::string m_folder;
    std::string m_endpoint;
    std::string m_control_path;
    std::string m_log_path;
    std::string m_scenario_path;
    pid_t m_pid = -1;
};

// $STAND_IN_SERVER when set, else $QUORVEL_BINARY_DIR/tools/stand_in_server;
// throws std::runtime_error when neither is set.
std::string stand_in_server_binary();

// Parses one line of the request log; throws std::runtime_error when it is
// not a line the stand-in writes.
RequestLogEntry parse_request_log_line(const std::string& line);

// The first line of the request log at `log_path` that carries a socket note,
// or "" when none does (nor any file is there).
std::string first_socket_note(const std::string& log_path);

// A test fixture with a running stand-in per test.
class StandInServerTest : public ::testing::Test {
protected:
    void SetUp() override { m_server.start(); }
    StandInServer m_server;
};

}  // namespace test_support
