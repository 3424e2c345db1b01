// One client against the stand-in in its fast mode, over ipc and over tcp
// loopback, against a raw ZeroMQ baseline that moves the same request and
// reply bytes in the same number of round trips between a REQ and a ROUTER.
// `end_to_end_bench --help` lists the options.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/read_path_support.h"

using namespace read_path_bench;

namespace {

// Defaults for each option; the parser below bounds the counts to 1..UINT32_MAX and the repeats to
// 1..1000, and accepts only ipc, tcp or both as the transport.
struct Options {
    std::size_t short_reads = 2000;
    std::size_t long_reads = 200;
    int repeats = 3;
    std::string transport = "both";
    bool client_only = false;
};

const char* const USAGE =
    "usage: end_to_end_bench [options]\n"
    "  --short-reads N    reads of 40,000 samples, passed in batches (default 2000)\n"
    "  --long-reads N     reads of 400,000 samples, passed as raw blocks (default 200)\n"
    "  --repeats N        runs of each, 1 to 1000; the median is shown (default 3)\n"
    "  --transport T      ipc, tcp or both (default both)\n"
    "  --client-only      one timed stream of the short reads over ipc, a read a call,\n"
    "                     for bench/python_read_path_bench.py\n";

constexpr std::size_t SHORT_SAMPLES = 40000;
constexpr std::size_t LONG_SAMPLES = 400000;
// Six short reads fill one batch message of the default 256,000-sample block.
constexpr std::size_t SHORT_BATCH = 6;

// Figures from one timed stream: round_trips is how much the server's "requests" counter grew, and
// bytes is filled only on tcp, so it stays zero over ipc.
struct ClientRun {
    double seconds = 0.0;
    std::uint64_t round_trips = 0;
    WireBytes bytes;
};

ClientRun run_client(const std::string& transport, const std::string& folder, std::size_t count, std::size_t samples,
                     std::size_t batch) {
    FastStandIn server(transport, folder);
    apps::Quorvel client(server.endpoint().client, CONFIG, "", false);
    if (!connect_client(client, "end_to_end_bench")) {
        throw std::runtime_error("cannot connect: " + client.get_error_message());
    }
    auto reads = make_reads(1, count, samples);
    const std::uint64_t requests_before = server.status_number("requests");
    // Over ipc there is no socket for ss to count, so the baseline snapshot stays zero.
    const WireBytes bytes_before =
        transport == "tcp" ? tcp_bytes_on_port(server.endpoint().port) : WireBytes{};
    const auto start = Clock::now();
    const std::uint64_t back = stream(client, reads, batch);
    ClientRun run;
    run.seconds = seconds_since(start);
    run.round_trips = server.status_number("requests") - requests_before;
    if (transport == "tcp") {
        const WireBytes after = tcp_bytes_on_port(server.endpoint().port);
        run.bytes.received = after.received - bytes_before.received;
        run.bytes.sent = after.sent - bytes_before.sent;
    }
    client.finish(30);
    if (back != count) {
        throw std::runtime_error("only " + std::to_string(back) + " of " + std::to_string(count) + " reads came back");
    }
    return run;
}

}  // namespace

// The function-try-block turns any exception, from parsing or from a run, into a message on stderr
// and exit code 1. The fflush keeps the rows already printed ahead of that message.
int main(int argc, char** argv) try {
    // The baseline starts this same executable as its server, so the program needs its own path.
    // readlink does not add a terminator and returns the length it wrote, so the string is cut to
    // that length, or to empty if readlink fails.
    const std::string self = "/proc/self/exe";
    std::string self_path(4096, '\0');
    const ssize_t length = ::readlink(self.c_str(), self_path.data(), self_path.size() - 1);
    self_path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);

    // Child mode is checked before the parser runs, so the parser never sees --baseline-server. It
    // takes exactly two arguments: the endpoint and the reply size.
    if (argc == 4 && std::string(argv[1]) == "--baseline-server") {
        return run_baseline_server(argv[2], std::stoull(argv[3]));
    }
    Options options;
    bench_support::OptionParser parser("end_to_end_bench", USAGE);
    parser.number("--short-reads", 1, UINT32_MAX, options.short_reads);
    parser.number("--long-reads", 1, UINT32_MAX, options.long_reads);
    parser.number("--repeats", 1, 1000, options.repeats);
    parser.choice("--transport", {"ipc", "tcp", "both"}, options.transport);
    parser.flag("--client-only", options.client_only);
    parser.parse(argc, argv);
    const BenchFolder bench_folder;
    const std::string& folder = bench_folder.path();

    // Prints a single line, for the Python bench to read.
    if (options.client_only) {
        // One read a call, as the Python bench passes them.
        const ClientRun run = run_client("ipc", folder, options.short_reads, SHORT_SAMPLES, 1);
        std::printf("client_seconds %.6f\n", run.seconds);
        return 0;
    }

    struct Mix {
        const char* name;
        std::size_t count;
        std::size_t samples;
        std::size_t batch;
    };
    const std::vector<Mix> mixes = {{"40k samples (batched)", options.short_reads, SHORT_SAMPLES, SHORT_BATCH},
                                    {"400k samples (raw blocks)", options.long_reads, LONG_SAMPLES, 1}};
    // tcp goes first so that its measured request and reply sizes are already set when ipc's
    // baseline runs for the same mix.
    std::vector<std::string> transports;
    if (options.transport == "both" || options.transport == "tcp") {
        transports.push_back("tcp");
    }
    if (options.transport == "both" || options.transport == "ipc") {
        transports.push_back("ipc");
    }

    std::printf("end to end: one client against the fast stand-in; medians of %d runs\n", options.repeats);
    std::printf("%-26s %-4s %10s %12s %10s %10s %12s %12s %10s %7s\n", "mix", "via", "reads", "client s",
                "reads/s", "Msamp/s", "round trips", "req B/trip", "base s", "ratio");
    for (const auto& mix : mixes) {
        // Request and reply sizes come from the tcp run: the same messages
        // cross ipc.
        std::uint64_t request_bytes = 0;
        // With only ipc selected this stays 0, so the baseline server answers with empty messages.
        std::uint64_t reply_bytes = 0;
        for (const auto& transport : transports) {
            std::vector<double> client_seconds;
            std::vector<double> baseline_seconds;
            std::uint64_t round_trips = 0;
            for (int r = 0; r < options.repeats; ++r) {
                const ClientRun run = run_client(transport, folder, mix.count, mix.samples, mix.batch);
                client_seconds.push_back(run.seconds);
                // The floor of 1 keeps the divisions below from dividing by zero. The value kept
                // for the table is the one from the last repeat.
                round_trips = std::max<std::uint64_t>(run.round_trips, 1);
                if (transport == "tcp") {
                    // These are averages per round trip. For example, 100,000,000 bytes received
                    // over 700 trips gives 142,857 bytes a trip.
                    request_bytes = run.bytes.received / round_trips;
                    reply_bytes = run.bytes.sent / round_trips;
                }
                if (request_bytes == 0) {
                    // No tcp run to learn from: the samples alone.
                    request_bytes = mix.count * mix.samples * 2 / round_trips;
                }
                // Each repeat pairs one client run with one baseline run of the same round trips
                // and sizes.
                baseline_seconds.push_back(
                    run_baseline(self_path, transport, folder, round_trips, request_bytes, reply_bytes));
            }
            const double client = median(client_seconds);
            const double baseline = median(baseline_seconds);
            // Both sides do the same round trips, so baseline seconds over client seconds equals
            // client throughput over baseline throughput.
            std::printf("%-26s %-4s %10zu %12.3f %10.0f %10.1f %12llu %12llu %10.3f %7.2f\n", mix.name,
                        transport.c_str(), mix.count, client, mix.count / client,
                        mix.count * mix.samples / client / 1e6, static_cast<unsigned long long>(round_trips),
                        static_cast<unsigned long long>(request_bytes), baseline, baseline / client);
        }
    }
    std::printf("ratio = client throughput / baseline throughput (goal: at least 0.80)\n");
    return 0;
} catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "end_to_end_bench: %s\n", error.what());
    return 1;
}
