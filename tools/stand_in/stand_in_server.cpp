#include "tools/stand_in/stand_in_server.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "tools/stand_in/basecall_service.h"
#include "tools/stand_in/command_interpreter.h"
#include "tools/stand_in/control_channel.h"
#include "tools/stand_in/request_log.h"
#include "tools/stand_in/socket_path_claim.h"

namespace stand_in {

namespace {

using Clock = std::chrono::steady_clock;

struct DelayedReply {
    Clock::time_point due;
    std::vector<zmq::message_t> frames;
};

bool run_script(CommandInterpreter& interpreter, const std::string& line, const std::string& origin) {
    std::string answer = interpreter.execute(line);
    if (answer.rfind("{\"ok\":true", 0) == 0) {
        return true;
    }
    std::cerr << "stand_in_server: " << origin << ": " << line << ": " << answer << std::endl;
    return false;
}

// Blocks the stop signals for every thread (ZeroMQ's included, so they are
// made after this) and hands them out through a descriptor the loop polls.
int stop_signal_descriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Only this machine may reach the stand-in: its answers are made up and its
// faults are set by whoever can reach the control socket.
bool is_local_endpoint(const std::string& endpoint) {
    for (const char* prefix : {"ipc://", "tcp://127.", "tcp://[::1]:"}) {
        if (endpoint.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The file an ipc endpoint binds; empty for other endpoints, and for the
// abstract (@name) and wildcard (*) ones, which leave no file behind.
std::string ipc_socket_path(const std::string& endpoint) {
    const std::string scheme = "ipc://";
    if (endpoint.rfind(scheme, 0) != 0 || endpoint.size() == scheme.size()) {
        return {};
    }
    const std::string path = endpoint.substr(scheme.size());
    return path[0] == '@' || path == "*" ? std::string() : path;
}

}  // namespace

// How often the loop looks whether the process that started it still lives.
constexpr long PARENT_CHECK_INTERVAL_MS = 500;

int run_server(const ServerOptions& options) {
    if (!is_local_endpoint(options.endpoint)) {
        std::cerr << "stand_in_server: refusing " << options.endpoint
                  << ": only ipc:// and loopback tcp:// (127.x.x.x, [::1]) endpoints are served" << std::endl;
        return 2;
    }
    // A test process that dies without running its destructors cannot stop
    // us, and we would keep its output pipe open: end with the parent instead.
    const pid_t parent = ::getppid();
    const int signal_fd = stop_signal_descriptor();
    if (signal_fd < 0) {
        std::perror("stand_in_server: signalfd");
        return 1;
    }

    ServerSettings settings;
    FaultPlan faults;
    RequestLog log(options.log_path);
    BasecallService service(settings, faults, log);
    CommandInterpreter interpreter(settings, faults, service);

    if (!options.scenario_path.empty()) {
        std::ifstream scenario(options.scenario_path);
        if (!scenario) {
            std::cerr << "stand_in_server: cannot read scenario " << options.scenario_path << std::endl;
            return 2;
        }
        std::string line;
        while (std::getline(scenario, line)) {
            if (!run_script(interpreter, line, options.scenario_path)) {
                return 2;
            }
        }
    }
    for (const auto& command : options.commands) {
        if (!run_script(interpreter, command, "command line")) {
            return 2;
        }
    }

    // ZeroMQ unlinks whatever is at an ipc path before it binds, taking the
    // path from a server still serving there, and leaves the socket file
    // behind when it closes. So the path is claimed here and ZeroMQ is handed
    // the bound socket; the claim outlives the context (declared first) and
    // removes the file once the router is closed.
    std::unique_ptr<SocketPathClaim> ipc_claim;
    if (const std::string path = ipc_socket_path(options.endpoint); !path.empty()) {
        ipc_claim = std::make_unique<SocketPathClaim>(path);
    }
    std::unique_ptr<ControlChannel> control;
    if (!options.control_path.empty()) {
        control = std::make_unique<ControlChannel>(options.control_path);
    }

    zmq::context_t context(1);
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    if (ipc_claim) {
        router.set(zmq::sockopt::use_fd, ipc_claim->release());
    }
    router.bind(options.endpoint);
    std::cout << "READY " << router.get(zmq::sockopt::last_endpoint) << std::endl;

    std::list<DelayedReply> delayed;
    auto next_parent_check = Clock::now();
    auto handler = [&](const std::string& line) { return interpreter.execute(line); };

    for (;;) {
        std::vector<zmq::pollitem_t> items;
        items.push_back({router.handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({nullptr, signal_fd, ZMQ_POLLIN, 0});
        std::vector<int> control_fds;
        if (control) {
            control_fds = control->descriptors();
            for (int fd : control_fds) {
                items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
            }
        }
        long timeout_ms = PARENT_CHECK_INTERVAL_MS;
        const auto now = Clock::now();
        for (const auto& reply : delayed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reply.due - now).count() + 1;
            left = left < 0 ? 0 : left;
            timeout_ms = std::min(timeout_ms, static_cast<long>(left));
        }
        try {
            zmq::poll(items.data(), items.size(), std::chrono::milliseconds(timeout_ms));
        } catch (const zmq::error_t& error) {
            if (error.num() == EINTR) {
                continue;
            }
            throw;
        }

        // Checked on a timer, not on every request: a busy stream would
        // otherwise pay a system call per round trip.
        if (Clock::now() >= next_parent_check) {
            if (::getppid() != parent) {
                std::cerr << "stand_in_server: parent process gone, stopping" << std::endl;
                break;
            }
            next_parent_check = Clock::now() + std::chrono::milliseconds(PARENT_CHECK_INTERVAL_MS);
        }

        for (auto reply = delayed.begin(); reply != delayed.end();) {
            if (reply->due <= Clock::now()) {
                // A peer gone by now is dropped by the ROUTER without complaint.
                zmq::send_multipart(router, reply->frames, zmq::send_flags::dontwait);
                reply = delayed.erase(reply);
            } else {
                ++reply;
            }
        }

        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof(info)) > 0) {
                break;
            }
        }

        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            for (;;) {
                std::vector<zmq::message_t> frames;
                auto received = zmq::recv_multipart(router, std::back_inserter(frames), zmq::recv_flags::dontwait);
                if (!received) {
                    break;
                }
                // A REQ peer sends its routing id, an empty delimiter and the request.
                if (frames.size() < 2) {
                    continue;
                }
                ServiceOutcome outcome = service.handle(frames.back(), frames.front().to_string());
                if (!outcome.send) {
                    continue;
                }
                frames.back() = std::move(outcome.reply);
                if (outcome.delay_ms > 0) {
                    delayed.push_back({Clock::now() + std::chrono::milliseconds(outcome.delay_ms), std::move(frames)});
                } else {
                    zmq::send_multipart(router, frames, zmq::send_flags::dontwait);
                }
            }
        }

        if (control) {
            for (std::size_t i = 0; i < control_fds.size(); ++i) {
                if ((items[2 + i].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) != 0) {
                    control->serve(control_fds[i], handler);
                }
            }
        }
    }
    ::close(signal_fd);
    return 0;
}

}  // namespace stand_in
