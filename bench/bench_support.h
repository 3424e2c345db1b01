#pragma once

// What every benchmark shares: a command line checked before any work
// starts, a temporary folder of its own, and the child processes it starts,
// both cleaned up when the bench is stopped by SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace bench_support {

// A bench's options, checked as the example programs check theirs: --help
// (or -h) prints the usage and exits 0; an unknown option, a missing value or
// a value out of range is named with the usage on standard error, exit code 2.
// Either way before the bench has done anything.
class OptionParser {
public:
    OptionParser(std::string program, std::string usage) : m_program(std::move(program)), m_usage(std::move(usage)) {}

    // A whole number from `low` to `high`, digits only: a sign, blanks, a
    // fraction or trailing text make the value wrong, not something to round.
    template <typename Number>
    void number(const std::string& flag, std::uint64_t low, std::uint64_t high, Number& target) {
        m_options.push_back({flag, true, [this, flag, low, high, &target](const std::string& value) {
                                 target = static_cast<Number>(whole_number(flag, value, low, high));
                             }});
    }

    void choice(const std::string& flag, std::vector<std::string> allowed, std::string& target) {
        m_options.push_back({flag, true, [this, flag, allowed, &target](const std::string& value) {
                                 if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
                                     std::string list;
                                     for (const auto& word : allowed) {
                                         list += (list.empty() ? "" : ", ") + word;
                                     }
                                     fail(flag + " takes one of " + list + ", not \"" + value + "\"");
                                 }
                                 target = value;
                             }});
    }

    void flag(const std::string& flag, bool& target) {
        m_options.push_back({flag, false, [&target](const std::string&) { target = true; }});
    }

    // An optional argument without a flag, a whole number as number() takes.
    template <typename Number>
    void positional(const std::string& name, std::uint64_t low, std::uint64_t high, Number& target) {
        m_positional = [this, name, low, high, &target](const std::string& value) {
            target = static_cast<Number>(whole_number(name, value, low, high));
        };
    }

    // Returns only when every argument was taken.
    void parse(int argc, char** argv) const {
        bool positional_taken = false;
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "--help" || argument == "-h") {
                std::cout << m_usage;
                std::exit(0);
            }
            const auto option = std::find_if(m_options.begin(), m_options.end(),
                                             [&](const Option& known) { return known.flag == argument; });
            if (option != m_options.end()) {
                if (!option->takes_value) {
                    option->take("");
                } else if (i + 1 >= argc) {
                    fail(argument + " needs a value");
                } else {
                    option->take(argv[++i]);
                }
            } else if (argument.rfind('-', 0) == 0 && argument.size() > 1) {
                fail("unknown option " + argument);
            } else if (m_positional && !positional_taken) {
                m_positional(argument);
                positional_taken = true;
            } else {
                fail("unexpected argument \"" + argument + "\"");
            }
        }
    }

private:
    struct Option {
        std::string flag;
        bool takes_value;
        std::function<void(const std::string&)> take;
    };

    [[noreturn]] void fail(const std::string& message) const {
        std::cerr << m_program << ": " << message << "\n" << m_usage;
        std::exit(2);
    }

    std::uint64_t whole_number(const std::string& name, const std::string& value, std::uint64_t low,
                               std::uint64_t high) const {
        std::uint64_t parsed = 0;
        bool in_range = !value.empty();
        for (std::size_t i = 0; in_range && i < value.size(); ++i) {
            const char c = value[i];
            const auto digit = static_cast<std::uint64_t>(c - '0');
            in_range = c >= '0' && c <= '9' && digit <= high && parsed <= (high - digit) / 10;
            parsed = parsed * 10 + digit;
        }
        if (!in_range || parsed < low) {
            fail(name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not \"" + value + "\"");
        }
        return parsed;
    }

    std::string m_program;
    std::string m_usage;
    std::vector<Option> m_options;
    std::function<void(const std::string&)> m_positional;
};

// Sends SIGTERM, then SIGKILL when the child has not ended within 5 s;
// reaps it either way.
inline void stop_child(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // A child frozen on purpose (SIGSTOP) acts on SIGTERM only once thawed.
    ::kill(pid, SIGCONT);
    for (int i = 0; i < 500; ++i) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

namespace detail {

// What a stop signal must clean up. Plain data under a mutex: the signal is
// taken by a thread of its own (sigwait), not in a handler, so the clean-up
// may lock, wait and remove folders.
struct StopCleanUp {
    std::mutex mutex;
    bool watching = false;
    std::vector<std::string> folders;
    std::vector<pid_t> children;
};

inline StopCleanUp& stop_clean_up() {
    static StopCleanUp state;
    return state;
}

inline sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

template <typename Item>
void forget(std::vector<Item>& items, const Item& item) {
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

// From here on SIGINT and SIGTERM end the process only through the clean-up:
// blocked in this thread and so in every thread made after it (the client's,
// ZeroMQ's), and taken by a thread that waits for them. Must run before the
// bench starts any thread; later calls do nothing.
inline void watch_stop_signals() {
    auto& state = stop_clean_up();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.watching) {
        return;
    }
    state.watching = true;
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        while (::sigwait(&signals, &received) != 0) {
        }
        auto& cleaning = stop_clean_up();
        // Held until the process ends: nothing registers or forgets anything
        // while the clean-up runs.
        cleaning.mutex.lock();
        for (const pid_t child : cleaning.children) {
            stop_child(child);
        }
        for (const auto& folder : cleaning.folders) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        std::fprintf(stderr, "%s: stopped by signal %d, temporary files removed\n", program_invocation_short_name,
                     received);
        std::fflush(stdout);
        // As a shell reports a process that a signal ended.
        std::_Exit(128 + received);
    }).detach();
}

}  // namespace detail

// Starts `arguments` (the program's path first) with its standard output
// thrown away, to keep its chatter out of the tables. The child is stopped
// with the bench if a signal ends it.
inline pid_t spawn(const std::vector<std::string>& arguments) {
    detail::watch_stop_signals();
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // What this process printed so far must not be printed again by the child.
    std::fflush(stdout);
    auto& state = detail::stop_clean_up();
    // Held across the fork, so that a stop signal in between finds the child
    // registered. The child touches no lock before it executes the program.
    std::lock_guard<std::mutex> lock(state.mutex);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The child
        // inherited the blocked stop signals; it must end on them as usual.
        const sigset_t signals = detail::stop_signals();
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    state.children.push_back(pid);
    return pid;
}

namespace detail {

// Whether the child has ended, without reaping it: an ended child that is
// not reaped keeps its PID, which no other process can be given meanwhile.
inline bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    const int found = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // ECHILD: reaped already, by the signal thread's clean-up.
    return (found == 0 && info.si_pid == pid) || (found != 0 && errno == ECHILD);
}

// The signal thread kills every child in the list: a child leaves the list
// in the same hold of the lock that reaps it, and is signalled only while it
// is still listed, so that no kill can reach a PID that has been reaped and
// given to another process.
inline void signal_listed(pid_t pid, int signal_number) {
    auto& state = stop_clean_up();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::find(state.children.begin(), state.children.end(), pid) != state.children.end()) {
        ::kill(pid, signal_number);
    }
}

inline void forget_and_reap(pid_t pid) {
    auto& state = stop_clean_up();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::find(state.children.begin(), state.children.end(), pid) != state.children.end()) {
        forget(state.children, pid);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace detail

// Stops a child that spawn() started, as stop_child() does.
inline void end_child(pid_t pid) {
    detail::signal_listed(pid, SIGTERM);
    // A child frozen on purpose (SIGSTOP) acts on SIGTERM only once thawed.
    detail::signal_listed(pid, SIGCONT);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = detail::ended_unreaped(pid);
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        detail::signal_listed(pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    detail::forget_and_reap(pid);
}

// Whether a child that spawn() started has ended; reaps it if so.
inline bool child_has_ended(pid_t pid) {
    auto& state = detail::stop_clean_up();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (::waitpid(pid, nullptr, WNOHANG) != pid) {
        return false;
    }
    detail::forget(state.children, pid);
    return true;
}

// A temporary folder of the bench's own, $TMPDIR/quorvel_bench_XXXXXX (in
// /tmp without TMPDIR), removed when the bench ends: normally, by an
// exception, or by SIGINT or SIGTERM. Make it before the bench starts any
// thread, as it starts watching for those signals.
class BenchFolder {
public:
    BenchFolder() {
        detail::watch_stop_signals();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvel_bench_XXXXXX";
        auto& state = detail::stop_clean_up();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::system_category(), "cannot make a temporary folder " + pattern);
        }
        m_path = pattern;
        state.folders.push_back(m_path);
    }
    ~BenchFolder() {
        auto& state = detail::stop_clean_up();
        std::lock_guard<std::mutex> lock(state.mutex);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        detail::forget(state.folders, m_path);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace bench_support
