#pragma once

// What the read-path benchmarks share beyond bench_support.h: a fast
// stand-in server as a child process, a raw ZeroMQ baseline between the same
// two kinds of process, synthetic reads, and the process's own memory and
// thread figures.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <zmq.h>

#include "bench/bench_support.h"
#include "tests/support/proc_status.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/quorvel.h"

namespace read_path_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

inline std::string binary_dir() {
    const char* dir = std::getenv("QUORVEL_BINARY_DIR");
    return dir != nullptr ? dir : QUORVEL_BENCH_BINARY_DIR;
}

// A loopback port nobody listens on right now.
inline int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The bench's endpoints: `server` for the binding side, `client` as the
// facade takes an address.
struct Endpoint {
    std::string server;
    std::string client;
    int port = 0;
};

inline Endpoint make_endpoint(const std::string& transport, const std::string& folder, const std::string& name) {
    Endpoint endpoint;
    if (transport == "tcp") {
        endpoint.port = free_tcp_port();
        endpoint.server = "tcp://127.0.0.1:" + std::to_string(endpoint.port);
        endpoint.client = "127.0.0.1:" + std::to_string(endpoint.port);
    } else {
        endpoint.server = "ipc://" + folder + "/" + name;
        endpoint.client = endpoint.server;
    }
    return endpoint;
}

using bench_support::end_child;
using bench_support::BenchFolder;
using bench_support::spawn;

// The stand-in in its fast mode, on one endpoint, with a control socket.
class FastStandIn {
public:
    FastStandIn(const std::string& transport, const std::string& folder)
        : m_endpoint(make_endpoint(transport, folder, "server")), m_control(folder + "/control") {
        m_pid = spawn({binary_dir() + "/tools/stand_in_server", "--endpoint", m_endpoint.server, "--control",
                       m_control, "--fast"});
        const auto start = Clock::now();
        while (true) {
            try {
                control("ping");
                break;
            } catch (const std::exception&) {
                // One that refused to start has said why on standard error.
                if (bench_support::child_has_ended(m_pid)) {
                    throw std::runtime_error("the stand-in ended before it served");
                }
                if (seconds_since(start) > 10.0) {
                    end_child(m_pid);
                    throw std::runtime_error("the stand-in did not start");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~FastStandIn() { end_child(m_pid); }
    FastStandIn(const FastStandIn&) = delete;
    FastStandIn& operator=(const FastStandIn&) = delete;

    const Endpoint& endpoint() const { return m_endpoint; }
    // Freezes and thaws the server process: while frozen, reads stay queued.
    void pause() const { ::kill(m_pid, SIGSTOP); }
    void resume() const { ::kill(m_pid, SIGCONT); }

    std::string control(const std::string& command) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_control.c_str(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            throw std::runtime_error("no control socket");
        }
        const std::string line = command + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::close(fd);
            throw std::runtime_error("control write failed");
        }
        std::string answer;
        char buffer[4096];
        while (answer.find('\n') == std::string::npos) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return answer;
    }

    // A whole-number field of the status answer.
    std::uint64_t status_number(const std::string& key) const {
        const std::string status = control("status");
        const auto at = status.find("\"" + key + "\":");
        if (at == std::string::npos) {
            throw std::runtime_error("status lacks " + key);
        }
        return std::strtoull(status.c_str() + at + key.size() + 3, nullptr, 10);
    }

private:
    Endpoint m_endpoint;
    std::string m_control;
    pid_t m_pid = -1;
};

// Bytes received and sent by the established TCP connections on a local
// port, as the kernel counts them on the server's side.
struct WireBytes {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

inline WireBytes tcp_bytes_on_port(int port) {
    WireBytes bytes;
    const std::string command = "ss -tinH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return bytes;
    }
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    ::pclose(pipe);
    auto sum = [&text](const std::string& key) {
        std::uint64_t total = 0;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            total += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
        }
        return total;
    };
    bytes.received = sum(" bytes_received:");
    bytes.sent = sum(" bytes_acked:");
    return bytes;
}

// The raw ZeroMQ server of the baseline: a ROUTER answering every request with
// `reply_bytes` bytes, sent without a copy. Runs in its own process (this
// same executable, started with --baseline-server).
inline int run_baseline_server(const std::string& endpoint, std::size_t reply_bytes) {
    void* context = zmq_ctx_new();
    void* router = zmq_socket(context, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(router, ZMQ_LINGER, &linger, sizeof(linger));
    if (zmq_bind(router, endpoint.c_str()) != 0) {
        std::fprintf(stderr, "baseline: cannot bind %s\n", endpoint.c_str());
        return 1;
    }
    std::vector<char> reply(std::max<std::size_t>(reply_bytes, 1), 'r');
    while (true) {
        zmq_msg_t identity;
        zmq_msg_t empty;
        zmq_msg_t request;
        zmq_msg_init(&identity);
        zmq_msg_init(&empty);
        zmq_msg_init(&request);
        if (zmq_msg_recv(&identity, router, 0) < 0 || zmq_msg_recv(&empty, router, 0) < 0 ||
            zmq_msg_recv(&request, router, 0) < 0) {
            break;
        }
        zmq_msg_t answer;
        zmq_msg_init_data(&answer, reply.data(), reply_bytes, nullptr, nullptr);
        zmq_msg_send(&identity, router, ZMQ_SNDMORE);
        zmq_msg_send(&empty, router, ZMQ_SNDMORE);
        zmq_msg_send(&answer, router, 0);
        zmq_msg_close(&request);
    }
    zmq_close(router);
    zmq_ctx_term(context);
    return 0;
}

// Moves `round_trips` requests of `request_bytes` and replies of
// `reply_bytes` between a REQ socket here and the baseline server; returns
// the seconds taken.
// Both ends carry what the client and the stand-in set on theirs: linger 0
// and ZeroMQ's defaults otherwise. The client's time-out on a reply only acts
// on a late reply, so the baseline goes without it. The client's requests
// alternate between a full batch and a short pull where these are all of
// the average size; over both transports alternating sizes, or sending each
// request from a fresh, uncached buffer, moved the baseline by no more than
// its run-to-run noise (about 5%).
inline double run_baseline(const std::string& self, const std::string& transport, const std::string& folder,
                           std::uint64_t round_trips, std::size_t request_bytes, std::size_t reply_bytes) {
    const Endpoint endpoint = make_endpoint(transport, folder, "baseline");
    const pid_t server =
        spawn({self, "--baseline-server", endpoint.server, std::to_string(reply_bytes)});
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_connect(socket, endpoint.server.c_str());
    std::vector<char> request(std::max<std::size_t>(request_bytes, 1), 'q');
    auto exchange = [&]() {
        zmq_msg_t message;
        zmq_msg_init_data(&message, request.data(), request_bytes, nullptr, nullptr);
        zmq_msg_send(&message, socket, 0);
        zmq_msg_t answer;
        zmq_msg_init(&answer);
        zmq_msg_recv(&answer, socket, 0);
        zmq_msg_close(&answer);
    };
    // The first exchange waits for the server to come up; it is not timed.
    exchange();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < round_trips; ++i) {
        exchange();
    }
    const double seconds = seconds_since(start);
    zmq_close(socket);
    zmq_ctx_term(context);
    end_child(server);
    return seconds;
}

// A read of `samples` samples, with the metadata a device gives.
inline apps::Read make_read(std::uint64_t tag, std::size_t samples) {
    std::vector<std::int16_t> signal(samples);
    std::uint32_t state = static_cast<std::uint32_t>(tag * 2654435761u + 1);
    for (auto& sample : signal) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(300 + (state >> 23));
    }
    apps::Read read;
    read.set_read_tag(tag);
    read.get_datasets()[dataset::raw_data].own(std::move(signal));
    auto& metadata = read.get_metadata();
    char id[64];
    std::snprintf(id, sizeof(id), "bench-%08llu-0000-4000-8000-000000000000", static_cast<unsigned long long>(tag));
    metadata.read_id = id;
    metadata.run_id = "bench_run";
    metadata.channel = static_cast<int32_t>(1 + tag % 512);
    metadata.mux = static_cast<uint32_t>(1 + tag % 4);
    metadata.read_number = static_cast<uint32_t>(tag);
    metadata.start_time = tag * 10;
    metadata.sampling_rate = 5000.0f;
    metadata.daq_offset = 4.0f;
    metadata.daq_scaling = 0.1755f;
    return read;
}

inline std::vector<apps::Read> make_reads(std::uint64_t first_tag, std::size_t count, std::size_t samples) {
    std::vector<apps::Read> reads;
    reads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        reads.push_back(make_read(first_tag + i, samples));
    }
    return reads;
}

using test_support::proc_status;

// Bytes the heap has handed out and not had back, mapped blocks included.
inline double heap_bytes_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

inline bool connect_client(apps::Quorvel& client, const std::string& name, std::uint64_t max_reads_queued = 0) {
    plim::data_wrappers::v3::Metadata params;
    params.insert("client_name", name);
    params.insert("query_timeout", static_cast<uint32_t>(5000));
    if (max_reads_queued != 0) {
        params.insert("max_reads_queued", max_reads_queued);
    }
    if (client.set_params(params) != apps::Result::success) {
        return false;
    }
    return client.connect() == apps::Result::success;
}

const char* const CONFIG = "si_dna_std.cfg";

// Streams `reads` through `client`: pass_read (or pass_reads, `batch` reads
// a call) with a short wait whenever the queue is full, get_completed_reads
// between calls, until every read is back. Returns the reads that came back.
inline std::uint64_t stream(apps::Quorvel& client, std::vector<apps::Read>& reads, std::size_t batch = 1,
                            double timeout_s = 300.0) {
    std::vector<std::vector<apps::Read>> done;
    std::uint64_t back = 0;
    auto collect = [&]() {
        client.get_completed_reads(done);
        for (const auto& group : done) {
            back += group.empty() ? 0 : 1;
        }
        done.clear();
    };
    const auto start = Clock::now();
    std::vector<apps::Read> group;
    for (std::size_t first = 0; first < reads.size(); first += batch) {
        const std::size_t last = std::min(reads.size(), first + batch);
        group.clear();
        for (std::size_t i = first; i < last; ++i) {
            group.push_back(std::move(reads[i]));
        }
        while (true) {
            const auto result = group.size() == 1 ? client.pass_read(group.front(), 20) : client.pass_reads(group, 20);
            if (result == apps::PassReadResult::success) {
                break;
            }
            if (result != apps::PassReadResult::queue_full || seconds_since(start) > timeout_s) {
                throw std::runtime_error("a read was refused");
            }
            collect();
        }
        collect();
    }
    while (back < reads.size() && seconds_since(start) < timeout_s) {
        collect();
        if (back < reads.size()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return back;
}

}  // namespace read_path_bench
