#include "tests/support/stand_in_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test_support {

std::string stand_in_server_binary() {
    // A set but empty STAND_IN_SERVER still wins; start() then rejects the empty path through
    // access().
    if (const char* explicit_path = std::getenv("STAND_IN_SERVER")) {
        return explicit_path;
    }
    const char* binary_dir = std::getenv("QUORVEL_BINARY_DIR");
    if (binary_dir == nullptr) {
        throw std::runtime_error("QUORVEL_BINARY_DIR is not set: cannot find stand_in_server");
    }
    return std::string(binary_dir) + "/tools/stand_in_server";
}

namespace {

// Unlink errors are ignored, so absent files do not matter; rmdir fails, leaving the folder, if
// the server left any other file in it.
void remove_folder(const std::string& folder) {
    // A killed server leaves its socket files and their lock files.
    for (const char* name : {"server.ipc", "server.ipc.lock", "control.sock", "control.sock.lock", "requests.jsonl",
                             "scenario.txt"}) {
        ::unlink((folder + "/" + name).c_str());
    }
    ::rmdir(folder.c_str());
}

// Waits for the child to end for up to `timeout`; true when it was reaped,
// with its wait status in `status` (0 when it could not be had).
bool reap(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        status = 0;
        // WNOHANG makes this a poll. ECHILD counts as reaped, with `status` left at 0, which
        // stop() then reads as a clean exit.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A minimal reader for the flat JSON objects of the request log.
class LogLineReader {
public:
    // Holds a reference, so `line` must outlive the reader; parse_request_log_line keeps both
    // within one expression.
    explicit LogLineReader(const std::string& line) : m_line(line) {}

    // Keys may come in any order and commas are optional, but no whitespace is allowed anywhere. A
    // repeated key overwrites, and an absent one keeps its default (block_index stays -1).
    // Example: {"kind":"x","seq":3,"read_tags":[1,2]} gives kind "x", seq 3 and read_tags {1, 2}.
    RequestLogEntry read() {
        RequestLogEntry entry;
        expect('{');
        while (!consume('}')) {
            std::string key = read_string();
            expect(':');
            if (key == "kind") {
                entry.kind = read_string();
            } else if (key == "client_id") {
                entry.client_id = read_string();
            } else if (key == "text") {
                entry.text = read_string();
            } else if (key == "reply") {
                entry.reply = read_string();
            } else if (key == "fault") {
                entry.fault = read_string();
            } else if (key == "socket_note") {
                entry.socket_note = read_string();
            } else if (key == "seq") {
                // A negative number wraps in this cast: -1 becomes 2^64-1.
                entry.seq = static_cast<std::uint64_t>(read_number());
            } else if (key == "t_us") {
                entry.t_us = read_number();
            } else if (key == "value") {
                entry.value = static_cast<std::uint64_t>(read_number());
            } else if (key == "socket") {
                entry.socket = static_cast<std::uint64_t>(read_number());
            } else if (key == "block_index") {
                entry.block_index = read_number();
            } else if (key == "read_tags") {
                expect('[');
                while (!consume(']')) {
                    entry.read_tags.push_back(static_cast<std::uint64_t>(read_number()));
                    consume(',');
                }
            } else {
                fail("unknown key " + key);
            }
            consume(',');
        }
        return entry;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("bad request log line (" + what + "): " + m_line);
    }
    bool consume(char c) {
        if (m_pos < m_line.size() && m_line[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!consume(c)) {
            fail(std::string("expected ") + c);
        }
    }
    // Only an optional minus and decimal digits; a fraction or exponent is left unread, so the
    // next expect or consume sees it. Digits past the int64 range make stoll throw
    // std::out_of_range, not std::runtime_error.
    std::int64_t read_number() {
        std::size_t start = m_pos;
        if (m_pos < m_line.size() && m_line[m_pos] == '-') {
            ++m_pos;
        }
        while (m_pos < m_line.size() && m_line[m_pos] >= '0' && m_line[m_pos] <= '9') {
            ++m_pos;
        }
        if (start == m_pos) {
            fail("expected a number");
        }
        return std::stoll(m_line.substr(start, m_pos - start));
    }
    std::string read_string() {
        expect('"');
        std::string out;
        while (m_pos < m_line.size() && m_line[m_pos] != '"') {
            char c = m_line[m_pos++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_line.size()) {
                fail("truncated escape");
            }
            char escaped = m_line[m_pos++];
            switch (escaped) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (m_pos + 4 > m_line.size()) {
                    fail("truncated escape");
                }
                out += static_cast<char>(std::stoi(m_line.substr(m_pos, 4), nullptr, 16));
                m_pos += 4;
                break;
            default: out += escaped;
            }
        }
        expect('"');
        return out;
    }

    const std::string& m_line;
    std::size_t m_pos = 0;
};

}  // namespace

RequestLogEntry parse_request_log_line(const std::string& line) {
    return LogLineReader(line).read();
}

std::string first_socket_note(const std::string& log_path) {
    std::ifstream log(log_path);
    // The match needs a character other than a closing quote right after the opening one, so
    // "socket_note":"" is skipped. A missing file ends the loop at once and gives "".
    const std::string note = "\"socket_note\":\"";
    std::string line;
    while (std::getline(log, line)) {
        const auto at = line.find(note);
        if (at != std::string::npos && line.compare(at + note.size(), 1, "\"") != 0) {
            return line;
        }
    }
    return {};
}

StandInServer::StandInServer() : StandInServer(Options{}) {}

StandInServer::StandInServer(Options options) : m_options(std::move(options)) {
    // mkdtemp replaces the XXXXXX in place, so `folder` holds the created path afterwards.
    char folder[] = "/tmp/quorvel-stand-in-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    m_folder = folder;
    m_endpoint = "ipc://" + m_folder + "/server.ipc";
    m_control_path = m_folder + "/control.sock";
    m_log_path = m_folder + "/requests.jsonl";
    // The scenario file is written only when lines were given. The stream closes at the end of
    // this block, so the file is complete before start() passes it on.
    if (!m_options.scenario.empty()) {
        m_scenario_path = m_folder + "/scenario.txt";
        std::ofstream scenario(m_scenario_path);
        for (const auto& line : m_options.scenario) {
            scenario << line << "\n";
        }
    }
}

StandInServer::~StandInServer() {
    // Stopping comes first so that the log is final before it is scanned, and the folder goes last
    // because the scan reads from it.
    stop();
    if (!m_options.socket_notes_expected) {
        if (const std::string noted = first_socket_note(m_log_path); !noted.empty()) {
            ADD_FAILURE() << "the stand-in noted a request off its connection's socket, or a socket that did not "
                             "start with the heartbeat: "
                          << noted;
        }
    }
    remove_folder(m_folder);
}

void StandInServer::start() {
    if (running()) {
        throw std::runtime_error("stand-in server already running");
    }
    const std::string binary = stand_in_server_binary();
    if (::access(binary.c_str(), X_OK) != 0) {
        throw std::runtime_error("stand-in server not found at " + binary + " (build target stand_in_server)");
    }
    // The fixed flags come first and the caller's arguments last.
    std::vector<std::string> arguments{binary, "--endpoint", m_endpoint, "--control", m_control_path, "--log", m_log_path};
    if (!m_scenario_path.empty()) {
        arguments.insert(arguments.end(), {"--scenario", m_scenario_path});
    }
    arguments.insert(arguments.end(), m_options.arguments.begin(), m_options.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        // data() gives the non-const char* execv needs; the pointers stay valid while `arguments`
        // lives, and the child uses its own copy of that memory.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends at exec. dup2 clears that flag on stdout, so the child keeps
    // only the write end as fd 1. If execv fails, _exit(127) closes it, the parent's read returns
    // 0, and start() throws.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent closed its write end just above, so the pipe reports end of file once the child's
    // stdout closes.
    m_pid = pid;

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + m_options.ready_timeout;
    bool ready = false;
    while (!ready) {
        // The remaining time is recomputed on each pass, so all polls together stay within
        // ready_timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd item{pipe_fds[0], POLLIN, 0};
        int polled = ::poll(&item, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            break;
        }
        char chunk[256];
        ssize_t got = ::read(pipe_fds[0], chunk, sizeof(chunk));
        if (got <= 0) {
            break;  // the server ended before it was ready
        }
        output.append(chunk, static_cast<std::size_t>(got));
        // Output arrives in chunks that may split the line, so the search runs over everything
        // read so far and needs "READY " and a newline anywhere in it.
        ready = output.find("READY ") != std::string::npos && output.find('\n') != std::string::npos;
    }
    ::close(pipe_fds[0]);
    if (!ready) {
        // m_pid is already set, so kill() does end and reap the child rather than leave it
        // running.
        kill();
        throw std::runtime_error("stand-in server did not get ready; it printed: " + output);
    }
}

void StandInServer::stop(int stop_signal) {
    if (!running()) {
        return;
    }
    ::kill(m_pid, stop_signal);
    int status = 0;
    // At most about 10 s in all: 5 s for the chosen signal, then 5 s more after SIGKILL.
    const bool ended = reap(m_pid, std::chrono::seconds(5), status);
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        reap(m_pid, std::chrono::seconds(5), status);
    }
    // Cleared even when the second reap timed out, so running() turns false either way.
    m_pid = -1;
    // The server ends cleanly on SIGTERM; anything else (a crash during the
    // test, a sanitizer report at exit, a hang) is a fault worth a failure.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A server ended by SIGKILL is not WIFEXITED, so it always fails the test here.
        ADD_FAILURE() << "stand-in server did not end cleanly on signal " << stop_signal << " (wait status " << status
                      << ")";
    }
}

void StandInServer::kill() {
    if (!running()) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // Unlike stop(), the wait status is not checked; a killed server is the expected outcome.
    reap(m_pid, std::chrono::seconds(5), status);
    m_pid = -1;
}

bool StandInServer::running() const {
    return m_pid > 0;
}

const std::string& StandInServer::endpoint() const {
    return m_endpoint;
}

const std::string& StandInServer::folder() const {
    return m_folder;
}

const std::string& StandInServer::log_path() const {
    return m_log_path;
}

std::string StandInServer::control(const std::string& command) const {
    // Each command opens its own connection, which is closed before any answer is checked.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_control_path.c_str(), sizeof(address.sun_path) - 1);
    // With SO_RCVTIMEO, a server silent for 10 s makes recv fail, which ends the loop and throws
    // below.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const std::string line = command + "\n";
    ok = ok && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    while (ok && answer.find('\n') == std::string::npos) {
        char chunk[512];
        ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ok = got > 0;
        if (ok) {
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("no answer from the stand-in's control socket to: " + command);
    }
    // Anything after the first newline is dropped.
    answer.erase(answer.find('\n'));
    // Only an answer that starts with {"ok":true counts as accepted.
    if (answer.rfind("{\"ok\":true", 0) != 0) {
        throw std::runtime_error("stand-in refused '" + command + "': " + answer);
    }
    return answer;
}

std::uint64_t StandInServer::held_reads() const {
    const std::string status = control("status");
    const std::string key = "\"held_reads\":";
    const auto at = status.find(key);
    // stoull reads the digits after the key and stops at the next comma. Example:
    // {"ok":true,"held_reads":7} gives 7; an answer without the key gives 0.
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size()));
}

std::vector<RequestLogEntry> StandInServer::request_log() const {
    // The whole file is re-read on each call, so entries logged before a restart come back too. A
    // missing file gives an empty list.
    std::vector<RequestLogEntry> entries;
    std::ifstream file(m_log_path);
    std::string line;
    while (std::getline(file, line)) {
        // A line still being written has no end yet; it is read next time.
        if (file.eof()) {
            break;
        }
        entries.push_back(parse_request_log_line(line));
    }
    return entries;
}

std::vector<RequestLogEntry> StandInServer::requests_of(const std::string& kind) const {
    std::vector<RequestLogEntry> matching;
    for (auto& entry : request_log()) {
        if (entry.kind == kind) {
            // The entries come from a temporary list, so they are moved rather than copied.
            matching.push_back(std::move(entry));
        }
    }
    return matching;
}

std::vector<RequestLogEntry> StandInServer::wait_for_log(
    const std::function<bool(const std::vector<RequestLogEntry>&)>& done, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto entries = request_log();
        // `done` is checked before the deadline, so a log that satisfies it on the last read still
        // succeeds.
        if (done(entries)) {
            return entries;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "timed out waiting for the stand-in's request log; it holds " << entries.size()
                          << " entries";
            return entries;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace test_support
