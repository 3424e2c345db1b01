// Streams synthetic reads through one client of a basecall server and writes
// what comes back as FASTQ and SAM. Uses only the exported interface of
// libquorvel (plus the data-wrapper sources every caller compiles in).
//
//   stream_reads --server ADDRESS [--config NAME] [--align-ref PATH]
//                [--barcode-kits "KIT ..."] [--reads N] [--output DIR] [--seed N]
//                [--query-timeout MS] [--reconnect-timeout S]
//
// SIGINT or SIGTERM stops the run in any phase: no more reads are passed,
// those sent get a few seconds to come back, what came back is written and
// the exit code is 128 + the signal.

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/quorvel.h"
#include "apps/server_query.h"

namespace {

using Clock = std::chrono::steady_clock;

// After a stop signal the reads already sent get this long to come back.
constexpr uint64_t STOP_FINISH_S = 5;
// Without one, the last reads get this long.
constexpr uint64_t FINISH_S = 600;
// Ending a connection takes one exchange with the server, or the end of a
// connection attempt under way, which the library does not cut short. A
// stopped run waits this long for it past its allowance, then ends without
// it: the promise is an end within seconds, whatever the server does.
constexpr auto DISCONNECT_WAIT = std::chrono::seconds(2);
// How often a wait looks for a stop signal and takes what came back.
constexpr auto TURN = std::chrono::milliseconds(100);
// How long a lock on the output folder may be held by a mere check.
constexpr auto LOCK_CHECK_WAIT = std::chrono::seconds(1);

// The signal that asked the run to stop, or 0. Any thread may take the
// signal, so the flags are lock-free atomics, which a handler may touch.
std::atomic<int> g_stop_signal{0};
// Until reads stream there is nothing to write or hand back: a stop signal
// then ends the program at once, also while connect() waits for a server
// that does not answer.
std::atomic<bool> g_streaming{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int signal_number) {
    if (!g_streaming.load()) {
        static const char text[] = "\nstream_reads: stopped before any read was sent\n";
        // Nothing can be done about a failed write here.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(128 + signal_number);
    }
    g_stop_signal.store(signal_number);
}

void handle_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The library's threads may take the signal: their other calls go on.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

const char* signal_name(int signal_number) { return signal_number == SIGINT ? "SIGINT" : "SIGTERM"; }

void announce_stop(int signal_number) {
    std::cerr << "\nstream_reads: stopped by " << signal_name(signal_number) << ": no more reads are passed; "
              << "those sent get " << STOP_FINISH_S << " s to come back\n";
}

struct Options {
    std::string server;
    std::string config = "si_dna_std.cfg";
    std::string align_ref;
    std::string barcode_kits;
    std::string output = "stream_reads_output";
    uint64_t reads = 3000;
    uint64_t seed = 1;
    uint32_t query_timeout_ms = 2000;
    // The library waits 300 s for a server before it gives up: right for a
    // long-running caller, far too long for someone watching a terminal.
    uint32_t reconnect_timeout_s = 30;
};

const char* const USAGE =
    "usage: stream_reads --server ADDRESS [options]\n"
    "  --server ADDRESS       ipc://PATH, HOST:PORT, or a port on this machine\n"
    "  --config NAME          basecalling configuration (default si_dna_std.cfg); the\n"
    "                         stand-in adds base modifications (MM and ML tags) when\n"
    "                         the name contains \"modbases\"\n"
    "  --align-ref PATH       alignment index to align against (default: none)\n"
    "  --barcode-kits KITS    space-separated barcode kits (default: none)\n"
    "  --reads N              number of synthetic reads, 1 to 4294967295 (default 3000)\n"
    "  --output DIR           folder for reads.fastq and reads.sam, made if missing; one run\n"
    "                         at a time writes into it (default: stream_reads_output in the\n"
    "                         current folder)\n"
    "  --seed N               seed of the synthetic reads (default 1)\n"
    "  --query-timeout MS     time-out of each request, at least 1 (default 2000)\n"
    "  --reconnect-timeout S  how long to keep trying to reach the server, 0 for one\n"
    "                         attempt (default 30); an attempt under way when it ends\n"
    "                         runs to its end, four query time-outs\n"
    "SIGINT or SIGTERM stops the run: the reads sent come back for a few seconds more,\n"
    "what came back is written, and the exit code is 128 + the signal.\n";

// A usage error: the message names the option and the value, then the usage.
bool usage_error(const std::string& message) {
    std::cerr << "stream_reads: " << message << "\n" << USAGE;
    return false;
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only: a sign, blanks, a fraction or trailing text make the value
// wrong, not something to round or cut off.
bool parse_number(const std::string& flag, const std::string& value, uint64_t low, uint64_t high,
                  uint64_t& number) {
    uint64_t parsed = 0;
    bool in_range = all_digits(value);
    for (std::size_t i = 0; in_range && i < value.size(); ++i) {
        const uint64_t digit = static_cast<uint64_t>(value[i] - '0');
        in_range = parsed <= (high - digit) / 10;
        parsed = parsed * 10 + digit;
    }
    if (!in_range || parsed < low) {
        return usage_error(flag + " takes a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", not \"" + value + "\"");
    }
    number = parsed;
    return true;
}

// The library uses ipc:// and inproc:// endpoints as they are, puts tcp://
// in front of HOST:PORT and reads a bare number as a port on this machine.
// ZeroMQ finds most malformed endpoints only when the worker connects, and
// takes some (a port of 0 or 99999, an empty host) without complaint and
// then waits for a server that cannot exist: so they are checked here.
// Returns what is wrong, or nothing.
std::string address_problem(const std::string& address) {
    const auto is_port = [](const std::string& text) {
        if (text.size() > 5 || !all_digits(text)) {
            return false;
        }
        const unsigned long port = std::stoul(text);
        return port >= 1 && port <= 65535;
    };
    if (address.rfind("ipc://", 0) == 0) {
        const std::string path = address.substr(6);
        if (path.empty()) {
            return "ipc:// needs the path of the server's socket";
        }
        // The path must fit a local socket address, with its terminating zero.
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            return "the socket path is longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                   " bytes";
        }
        return {};
    }
    if (address.rfind("inproc://", 0) == 0) {
        return "inproc:// reaches only a server inside this program; use ipc://PATH or HOST:PORT";
    }
    if (address.find("://") != std::string::npos) {
        return "give HOST:PORT without a scheme (tcp:// is added), or ipc://PATH";
    }
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return is_port(address) ? std::string() : "a port is a number from 1 to 65535";
    }
    const std::string host = address.substr(0, colon);
    if (!is_port(address.substr(colon + 1))) {
        return "the port after the colon must be a number from 1 to 65535";
    }
    const bool host_name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (!host_name) {
        return "the host before the colon must be a host name or an IPv4 address";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    // Only a definite "no such host" is final; a name server that does not
    // answer now may answer while the client keeps trying.
    if (lookup == EAI_NONAME) {
        return "no host is known by the name " + host;
    }
    return {};
}

bool parse_options(int argc, char** argv, Options& options) {
    const std::vector<std::string> with_value{"--server", "--config", "--align-ref", "--barcode-kits",
                                              "--output", "--reads", "--seed", "--query-timeout",
                                              "--reconnect-timeout"};
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (std::find(with_value.begin(), with_value.end(), flag) == with_value.end()) {
            return usage_error(flag.rfind('-', 0) == 0 ? "unknown option " + flag
                                                       : "unexpected argument \"" + flag + "\"");
        }
        if (i + 1 >= argc) {
            return usage_error(flag + " needs a value");
        }
        const std::string value = argv[++i];
        uint64_t number = 0;
        if (flag == "--server") {
            options.server = value;
        } else if (flag == "--config") {
            options.config = value;
        } else if (flag == "--align-ref") {
            options.align_ref = value;
        } else if (flag == "--barcode-kits") {
            options.barcode_kits = value;
        } else if (flag == "--output") {
            options.output = value;
        } else if (flag == "--reads") {
            // Each read's number is its read tag, and read tags travel as 32 bits.
            if (!parse_number(flag, value, 1, UINT32_MAX, options.reads)) {
                return false;
            }
        } else if (flag == "--seed") {
            if (!parse_number(flag, value, 0, UINT64_MAX, options.seed)) {
                return false;
            }
        } else if (flag == "--query-timeout") {
            if (!parse_number(flag, value, 1, UINT32_MAX, number)) {
                return false;
            }
            options.query_timeout_ms = static_cast<uint32_t>(number);
        } else if (flag == "--reconnect-timeout") {
            if (!parse_number(flag, value, 0, UINT32_MAX, number)) {
                return false;
            }
            options.reconnect_timeout_s = static_cast<uint32_t>(number);
        }
    }
    if (options.server.empty()) {
        return usage_error("--server ADDRESS is required");
    }
    if (const std::string problem = address_problem(options.server); !problem.empty()) {
        return usage_error("cannot use the address \"" + options.server + "\" given to --server: " + problem);
    }
    if (options.output.empty()) {
        return usage_error("--output needs a folder");
    }
    return true;
}

// Reads as a sequencing device delivers them: most a few tens of thousands of
// samples, a long tail up to a few hundred thousand, a few very short ones.
class ReadFactory {
public:
    explicit ReadFactory(uint64_t seed) : m_random(seed) {}

    apps::Read make(uint64_t index) {
        std::lognormal_distribution<double> length(std::log(20000.0), 0.8);
        const auto samples = static_cast<std::size_t>(std::clamp(length(m_random), 2000.0, 300000.0));
        std::vector<int16_t> signal(samples);
        // A level that steps every few samples, with noise: enough structure
        // for a caller to find bases in.
        std::normal_distribution<double> noise(0.0, 6.0);
        std::uniform_int_distribution<int> level(380, 720);
        std::uniform_int_distribution<int> dwell(6, 14);
        int current = level(m_random);
        int left = dwell(m_random);
        for (auto& sample : signal) {
            if (--left == 0) {
                current = level(m_random);
                left = dwell(m_random);
            }
            sample = static_cast<int16_t>(current + static_cast<int>(noise(m_random)));
        }

        apps::Read read;
        read.set_read_tag(index);
        read.get_datasets()[dataset::raw_data].own(std::move(signal));
        auto& metadata = read.get_metadata();
        metadata.read_id = make_uuid();
        metadata.run_id = "stream_reads_demo_run";
        metadata.channel = static_cast<int32_t>(1 + index % 512);
        metadata.mux = static_cast<uint32_t>(1 + (index / 512) % 4);
        metadata.read_number = static_cast<uint32_t>(index);
        metadata.start_time = m_next_start;
        metadata.sampling_rate = 5000.0f;
        metadata.daq_offset = 4.0f;
        metadata.daq_scaling = 0.1755f;
        metadata.flow_cell_id = "DEMO00001";
        metadata.sample_id = "synthetic";
        metadata.experiment_id = "stream_reads";
        m_next_start += samples + 1000;
        return read;
    }

private:
    std::string make_uuid() {
        std::uniform_int_distribution<uint32_t> hex(0, 15);
        static const char* const DIGITS = "0123456789abcdef";
        std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
        for (auto& c : id) {
            if (c == 'x') {
                c = DIGITS[hex(m_random)];
            }
        }
        return id;
    }

    std::mt19937_64 m_random;
    uint64_t m_next_start = 0;
};

// A view into the read's own text, valid while the read lives: written out
// straight from there, it needs no copy.
std::string_view text_of(const apps::Read& read, dataset id) {
    const auto& datasets = read.get_datasets();
    const auto found = datasets.find(id);
    if (found == datasets.end() || found->second.data == nullptr || found->second.element_size == 0) {
        return {};
    }
    // Owned text: the element size counts the terminating zero.
    return std::string_view(static_cast<const char*>(found->second.data), found->second.element_size - 1);
}

struct Tally {
    uint64_t reads_out = 0;
    uint64_t groups_out = 0;
    uint64_t called = 0;
    uint64_t uncalled = 0;
    uint64_t aligned = 0;
    uint64_t bases = 0;
    uint64_t write_errors = 0;
};

class ResultWriter {
public:
    ResultWriter(const std::string& folder, const std::string& sam_header)
        : m_fastq(folder + "/reads.fastq"), m_sam(folder + "/reads.sam") {
        if (sam_header.empty()) {
            m_sam << "@HD\tVN:1.6\tSO:unknown\n";
        } else {
            m_sam << sam_header;
            if (sam_header.back() != '\n') {
                m_sam << '\n';
            }
        }
        m_sam << "@PG\tID:stream_reads\tPN:stream_reads\tVN:" << apps::Quorvel::get_software_version().text << '\n';
    }

    bool good() const { return m_fastq.good() && m_sam.good(); }

    // False when some record did not reach its file.
    bool close() {
        m_fastq.close();
        m_sam.close();
        return !m_fastq.fail() && !m_sam.fail();
    }

    void write(std::vector<std::vector<apps::Read>>& groups, Tally& tally) {
        for (auto& group : groups) {
            ++tally.groups_out;
            for (const auto& read : group) {
                ++tally.reads_out;
                const std::string_view sequence = text_of(read, dataset::sequence);
                const std::string_view qualities = text_of(read, dataset::qstring);
                if (sequence.empty() || qualities.size() != sequence.size()) {
                    // Handed back without results (the server lost it too often).
                    ++tally.uncalled;
                    continue;
                }
                ++tally.called;
                tally.bases += sequence.size();
                try {
                    m_fastq << read.extract_fastq_header_line(false) << '\n'
                            << sequence << "\n+\n"
                            << qualities << '\n';
                    tally.aligned += read.has_alignment_data() ? 1 : 0;
                    for (const auto& [sam_line, bed_lines] : read.extract_sam_and_bed_lines(5.0f)) {
                        m_sam << sam_line << '\n';
                    }
                } catch (const std::exception& error) {
                    ++tally.write_errors;
                    std::cerr << "\nstream_reads: could not write read " << read.get_metadata().read_id << ": "
                              << error.what() << '\n';
                }
            }
        }
        groups.clear();
    }

private:
    std::ofstream m_fastq;
    std::ofstream m_sam;
};

class Progress {
public:
    explicit Progress(uint64_t total) : m_total(total), m_start(Clock::now()), m_last(m_start) {}

    void show(uint64_t sent, uint64_t samples, const Tally& tally, bool force = false) {
        const auto now = Clock::now();
        if (!force && now - m_last < std::chrono::milliseconds(200)) {
            return;
        }
        m_last = now;
        std::fprintf(stderr, "\r  sent %llu/%llu reads, received %llu, %.1f Msamples/s   ",
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(m_total),
                     static_cast<unsigned long long>(tally.reads_out), samples / seconds() / 1e6);
        std::fflush(stderr);
    }

    double seconds() const {
        return std::max(1e-3, std::chrono::duration<double>(Clock::now() - m_start).count());
    }

private:
    uint64_t m_total;
    Clock::time_point m_start;
    Clock::time_point m_last;
};

int fail(const char* what, apps::Result result, const apps::Quorvel& client) {
    std::cerr << "stream_reads: " << what << ": " << result;
    const std::string message = client.get_error_message();
    if (!message.empty()) {
        std::cerr << " " << message;
    }
    std::cerr << '\n';
    return 1;
}

// How long connect() takes when no server answers. Each attempt waits four
// query time-outs for the server's first reply, and another starts while the
// reconnect window is open: the first attempt to end once the window has
// closed is the last (and there is always one).
uint64_t give_up_after_s(const Options& options) {
    const uint64_t attempt_ms = 4 * uint64_t(options.query_timeout_ms);
    const uint64_t window_ms = 1000 * uint64_t(options.reconnect_timeout_s);
    const uint64_t attempts = std::max<uint64_t>(1, (window_ms + attempt_ms - 1) / attempt_ms);
    return (attempts * attempt_ms + 999) / 1000;
}

// Two runs writing into one folder would interleave their records. The lock
// is held until the process ends, however it ends. A file system that takes
// no locks leaves the folder unguarded rather than the run refused. Whoever
// only checks whether a run writes there (scripts/demo, before it builds)
// holds the lock for a moment: a lock still held after LOCK_CHECK_WAIT is a
// run's.
bool lock_output(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return true;
    }
    const auto give_up = Clock::now() + LOCK_CHECK_WAIT;
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return true;
        }
        if (Clock::now() >= give_up) {
            std::cerr << "stream_reads: another run is writing into " << folder
                      << "; wait for it to end, or give this run a folder of its own with --output DIR\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The library has already logged its own error text; this says what to check.
int connect_failed(apps::Result result, const Options& options) {
    std::cerr << "stream_reads: could not connect to " << options.server << ": " << result << ". ";
    switch (result) {
    case apps::Result::timed_out:
        std::cerr << "No basecall server answered within about " << give_up_after_s(options)
                  << " s. Check that the server is running and listening at that address (the same socket "
                     "path, or host and port) and that nothing blocks the way; --reconnect-timeout S waits "
                     "longer.";
        break;
    case apps::Result::basecall_config_unavailable:
        std::cerr << "Check --config: the server has no configuration " << options.config << ".";
        break;
    case apps::Result::barcode_kit_unavailable:
        std::cerr << "Check --barcode-kits: the server does not know every kit in \"" << options.barcode_kits
                  << "\".";
        break;
    case apps::Result::align_index_unavailable:
    case apps::Result::file_load_timeout:
        std::cerr << "Check --align-ref: the server could not load " << options.align_ref << ".";
        break;
    default:
        std::cerr << "The error above says why.";
        break;
    }
    std::cerr << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    handle_stop_signals();
    if (::mkdir(options.output.c_str(), 0777) != 0 && errno != EEXIST) {
        std::perror(("stream_reads: " + options.output).c_str());
        return 1;
    }
    if (!lock_output(options.output)) {
        return 1;
    }

    std::cout << "libquorvel " << apps::Quorvel::get_software_version().text << ", protocol "
              << apps::Quorvel::get_protocol_version().text << '\n';
    apps::Quorvel client(options.server, options.config, "", true);
    plim::data_wrappers::v3::Metadata params;
    params.insert("client_name", std::string("stream_reads"));
    params.insert("query_timeout", options.query_timeout_ms);
    params.insert("reconnect_timeout", options.reconnect_timeout_s);
    params.insert("barcode_kits", options.barcode_kits);
    if (!options.align_ref.empty()) {
        params.insert("align_ref", options.align_ref);
    }
    if (const auto result = client.set_params(params); result != apps::Result::success) {
        return fail("settings refused", result, client);
    }

    // Shown before connect() blocks, even when the output goes to a file or a pipe.
    std::cout << "connecting to " << options.server << " with " << options.config
              << "; giving up after about " << give_up_after_s(options)
              << " s without an answer (--reconnect-timeout)" << std::endl;
    if (const auto result = client.connect(); result != apps::Result::success) {
        return connect_failed(result, options);
    }
    // From here a stop signal ends the run in order: the server hears of the
    // end, and what came back is written.
    g_streaming.store(true);
    apps::ConnectedServerInfo server;
    client.get_connected_server_info(server);
    std::cout << "connected: server " << server.server_version << ", aligner " << server.minimap_version
              << ", devices " << server.gpu_names << '\n';

    std::string sam_header;
    client.get_alignment_sam_header(sam_header);
    ResultWriter writer(options.output, sam_header);
    if (!writer.good()) {
        std::cerr << "stream_reads: cannot write into " << options.output << '\n';
        client.disconnect();
        return 1;
    }

    // The progress line goes to standard error; what came before shows first.
    std::cout.flush();
    ReadFactory factory(options.seed);
    Progress progress(options.reads);
    Tally tally;
    std::vector<std::vector<apps::Read>> completed;
    uint64_t sent = 0;
    uint64_t samples_sent = 0;
    bool lost = false;
    for (uint64_t index = 1; index <= options.reads && !lost && g_stop_signal.load() == 0; ++index) {
        apps::Read read = factory.make(index);
        const uint64_t samples = read.get_datasets().at(dataset::raw_data).count;
        // Waits of 100 ms at most, so that a stop signal is seen soon.
        while (g_stop_signal.load() == 0) {
            const auto result = client.pass_read(read, 100);
            if (result == apps::PassReadResult::success) {
                ++sent;
                samples_sent += samples;
                break;
            }
            if (result != apps::PassReadResult::queue_full) {
                std::cerr << "\nstream_reads: read " << index << " refused: " << result << '\n';
                lost = result == apps::PassReadResult::not_accepting_reads;
                break;
            }
            // The queue is full: a good moment to take what has come back.
            client.get_completed_reads(completed);
            writer.write(completed, tally);
            progress.show(sent, samples_sent, tally);
        }
        client.get_completed_reads(completed);
        writer.write(completed, tally);
        progress.show(sent, samples_sent, tally);
    }

    int stop_signal = g_stop_signal.load();
    if (stop_signal != 0) {
        announce_stop(stop_signal);
    } else {
        std::cerr << "\nstream_reads: waiting up to " << FINISH_S << " s for the reads sent to come back\n";
    }
    // finish() is not cut short by a signal: it runs on a thread of its own
    // while this one takes what comes back and looks for a stop. Once a stop's
    // allowance has passed, ending the connection ends finish() as well.
    auto finishing = std::async(std::launch::async, [&client, stop_signal] {
        return client.finish(stop_signal != 0 ? STOP_FINISH_S : FINISH_S);
    });
    auto stop_deadline = Clock::now() + std::chrono::seconds(STOP_FINISH_S);
    std::future<apps::Result> disconnecting;
    bool abandoned = false;
    while (finishing.wait_for(TURN) != std::future_status::ready) {
        client.get_completed_reads(completed);
        writer.write(completed, tally);
        progress.show(sent, samples_sent, tally);
        if (stop_signal == 0) {
            stop_signal = g_stop_signal.load();
            if (stop_signal == 0) {
                continue;
            }
            announce_stop(stop_signal);
            stop_deadline = Clock::now() + std::chrono::seconds(STOP_FINISH_S);
        }
        const auto now = Clock::now();
        if (now >= stop_deadline && !disconnecting.valid()) {
            disconnecting = std::async(std::launch::async, [&client] { return client.disconnect(); });
        }
        if (now >= stop_deadline + DISCONNECT_WAIT) {
            abandoned = true;
            break;
        }
    }
    const auto finished = abandoned ? apps::Result::failed : finishing.get();
    client.get_completed_reads(completed);
    writer.write(completed, tally);
    if (!writer.close()) {
        ++tally.write_errors;
        std::cerr << "\nstream_reads: could not write all of reads.fastq and reads.sam into " << options.output
                  << '\n';
    }
    progress.show(sent, samples_sent, tally, true);
    std::cerr << '\n';
    const double seconds = progress.seconds();
    if (abandoned) {
        std::cerr << "stream_reads: the connection did not end within "
                  << std::chrono::seconds(DISCONNECT_WAIT).count() << " s; ending without it\n";
    } else if (finished != apps::Result::success) {
        fail("not every read came back called", finished, client);
        client.disconnect();
    }

    std::cout << std::fixed << std::setprecision(1) << "\nsummary\n"
              << "  reads in:          " << sent << " (" << samples_sent << " samples)\n"
              << "  reads out:         " << tally.reads_out << " in " << tally.groups_out << " groups\n"
              << "  called / uncalled: " << tally.called << " / " << tally.uncalled << '\n'
              << "  aligned:           " << tally.aligned << '\n'
              << "  bases:             " << tally.bases << '\n'
              << "  time:              " << seconds << " s\n"
              << "  samples per second " << samples_sent / seconds << '\n'
              << "  output:            " << options.output << "/reads.fastq, " << options.output << "/reads.sam\n";
    const auto stopped = [&] {
        std::cout << "stopped by " << signal_name(stop_signal) << " after " << sent << " of " << options.reads
                  << " reads" << std::endl;
        return 128 + stop_signal;
    };
    if (abandoned) {
        // The client's destructor, like the threads above, would wait for
        // the library; what was to be written is written.
        const int code = stopped();
        std::cerr.flush();
        std::_Exit(code);
    }
    // A run stopped by a signal does not wait on the server any further.
    if (stop_signal != 0) {
        return stopped();
    }

    // The server may have gone: the query then waits its whole time-out,
    // which a stop signal cuts short. The summary shows meanwhile.
    std::cout.flush();
    apps::server_query::ServerStatistics statistics;
    auto asking = std::async(std::launch::async, [&statistics, &options] {
        return apps::server_query::get_server_statistics(statistics, options.server, options.query_timeout_ms);
    });
    while (asking.wait_for(TURN) != std::future_status::ready) {
        if ((stop_signal = g_stop_signal.load()) != 0) {
            // The query's thread still uses the library: leave it behind.
            const int code = stopped();
            std::cerr.flush();
            std::_Exit(code);
        }
    }
    const auto stats_result = asking.get();
    if (stats_result == apps::Result::success) {
        std::cout << "server statistics\n"
                  << "  lifetime reads in/out: " << statistics.lifetime_reads_in << " / "
                  << statistics.lifetime_reads_out << '\n'
                  << "  period reads in/out:   " << statistics.period_reads_in << " / "
                  << statistics.period_reads_out << '\n'
                  << "  clients connected:     " << statistics.client_statistics.size() << '\n';
    } else {
        std::cout << "server statistics: " << stats_result << '\n';
    }
    // A signal that came once everything was done still ends the run as a stop.
    if ((stop_signal = g_stop_signal.load()) != 0) {
        return stopped();
    }
    const bool complete = finished == apps::Result::success && sent == options.reads &&
                          tally.groups_out == sent && tally.write_errors == 0;
    return complete ? 0 : 1;
}
