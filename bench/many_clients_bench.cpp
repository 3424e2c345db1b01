// 1, 4 and 16 clients in one process against one fast stand-in, each on its
// own thread: throughput as the client count grows, with the process's
// thread count and peak resident memory while they stream.
// `many_clients_bench --help` lists the options.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/read_path_support.h"

using namespace read_path_bench;

namespace {

const char* const USAGE =
    "usage: many_clients_bench [options]\n"
    "  --reads-per-client N   reads each client passes (default 400)\n"
    "  --samples N            samples per read (default 40000)\n"
    "  --repeats N            runs of each client count, 1 to 1000; the median is\n"
    "                         shown (default 3)\n";

// threads and peak_rss_kb are the largest values the sampler saw during a run. peak_rss_kb is in
// kB, which is why it is divided by 1024 for MB.
struct Figures {
    double seconds = 0.0;
    std::uint64_t threads = 0;
    std::uint64_t peak_rss_kb = 0;
};

Figures run(const std::string& folder, std::size_t clients, std::size_t reads_per_client, std::size_t samples) {
    FastStandIn server("ipc", folder);
    std::vector<std::unique_ptr<apps::Quorvel>> quorvels;
    for (std::size_t i = 0; i < clients; ++i) {
        quorvels.push_back(std::make_unique<apps::Quorvel>(server.endpoint().client, CONFIG, "", false));
        if (!connect_client(*quorvels.back(), "many_clients_bench_" + std::to_string(i))) {
            throw std::runtime_error("cannot connect: " + quorvels.back()->get_error_message());
        }
    }
    std::vector<std::vector<apps::Read>> reads;
    for (std::size_t i = 0; i < clients; ++i) {
        reads.push_back(make_reads(1 + i * reads_per_client, reads_per_client, samples));
    }
    Figures figures;
    std::atomic<bool> done{false};
    // Polls the process's own status every 5 ms, from before the streams start until after they
    // end. Its fields are read only after sampler.join, so the join orders the sampler's writes
    // before those reads.
    std::thread sampler([&] {
        while (!done.load()) {
            figures.threads = std::max(figures.threads, proc_status("Threads"));
            figures.peak_rss_kb = std::max(figures.peak_rss_kb, proc_status("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Each thread adds its own count to this shared atomic total.
    std::atomic<std::uint64_t> back{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        // i is captured by value; everything else is captured by reference. Each thread touches
        // only its own client and its own reads.
        threads.emplace_back([&, i] { back += stream(*quorvels[i], reads[i]); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The clock stops after every thread has joined, so the slowest client sets the time.
    figures.seconds = seconds_since(start);
    done = true;
    sampler.join();
    // The clients are finished only after the sampler has stopped, so teardown is not part of the
    // figures.
    for (auto& quorvel : quorvels) {
        quorvel->finish(30);
    }
    if (back != clients * reads_per_client) {
        throw std::runtime_error("not every read came back");
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) try {
    std::size_t reads_per_client = 400;
    std::size_t samples = 40000;
    int repeats = 3;
    bench_support::OptionParser parser("many_clients_bench", USAGE);
    parser.number("--reads-per-client", 1, UINT32_MAX, reads_per_client);
    parser.number("--samples", 1, UINT32_MAX, samples);
    parser.number("--repeats", 1, 1000, repeats);
    parser.parse(argc, argv);
    const BenchFolder folder;
    std::printf("many clients: %zu reads of %zu samples per client, ipc, one fast stand-in; medians of %d runs\n",
                reads_per_client, samples, repeats);
    std::printf("%8s %10s %12s %10s %9s %13s %8s\n", "clients", "seconds", "reads/s", "Msamp/s", "threads",
                "peak RSS MB", "scaling");
    double single = 0.0;
    // One client runs first, so single is set before any scaling is printed. For example, 2000
    // reads/s with one client and 6000 reads/s with four gives a scaling of 3.00.
    for (const std::size_t clients : {1, 4, 16}) {
        std::vector<double> seconds;
        // The seconds are a median over all repeats, but the thread count and RSS come from the
        // last repeat only.
        Figures last;
        for (int r = 0; r < repeats; ++r) {
            last = run(folder.path(), clients, reads_per_client, samples);
            seconds.push_back(last.seconds);
        }
        const double middle = median(seconds);
        // Throughput counts every client's reads together.
        const double reads_per_second = clients * reads_per_client / middle;
        if (clients == 1) {
            single = reads_per_second;
        }
        std::printf("%8zu %10.3f %12.0f %10.1f %9llu %13.1f %8.2f\n", clients, middle, reads_per_second,
                    reads_per_second * samples / 1e6, static_cast<unsigned long long>(last.threads),
                    last.peak_rss_kb / 1024.0, reads_per_second / single);
    }
    std::printf("scaling = throughput / throughput of one client; peak RSS includes the reads made up front\n");
    return 0;
} catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "many_clients_bench: %s\n", error.what());
    return 1;
}
