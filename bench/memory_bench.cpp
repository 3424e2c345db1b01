// Resident memory of one client streaming many reads: the figure must stay
// flat once warm (a growing one is a leak). Then the memory a queued read
// costs, against the samples it holds, with the server frozen so that the
// reads stay queued.
// `memory_bench --help` lists the options.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/read_path_support.h"

using namespace read_path_bench;

namespace {

const char* const USAGE =
    "usage: memory_bench [options]\n"
    "  --reads N      reads streamed while memory is watched (default 200000)\n"
    "  --samples N    samples per read (default 4000)\n"
    "  --queued N     reads held queued while the server is frozen (default 1000)\n";

}  // namespace

int main(int argc, char** argv) try {
    std::size_t total = 200000;
    std::size_t samples = 4000;
    std::size_t queued = 1000;
    bench_support::OptionParser parser("memory_bench", USAGE);
    parser.number("--reads", 1, UINT32_MAX, total);
    parser.number("--samples", 1, UINT32_MAX, samples);
    parser.number("--queued", 1, UINT32_MAX, queued);
    parser.parse(argc, argv);
    const BenchFolder bench_folder;
    const std::string& folder = bench_folder.path();
    {
        FastStandIn server("ipc", folder);
        apps::Quorvel client(server.endpoint().client, CONFIG, "", false);
        if (!connect_client(client, "memory_bench")) {
            std::cerr << "memory_bench: cannot connect: " << client.get_error_message() << '\n';
            return 1;
        }

        // Streaming: reads made as they go, so the caller holds few at once.
        const std::size_t chunk = 1000;
        const std::size_t report_every = std::max<std::size_t>(total / 10, chunk);
        std::printf("memory while streaming %zu reads of %zu samples (ipc, fast stand-in)\n", total, samples);
        std::printf("%10s %12s %10s\n", "reads", "RSS MB", "reads/s");
        std::vector<double> after_warm_up;
        const auto start = Clock::now();
        std::size_t sent = 0;
        std::size_t next_report = report_every;
        while (sent < total) {
            const std::size_t count = std::min(chunk, total - sent);
            auto reads = make_reads(1 + sent, count, samples);
            if (stream(client, reads) != count) {
                std::cerr << "memory_bench: reads went missing\n";
                return 1;
            }
            sent += count;
            if (sent >= next_report || sent == total) {
                next_report += report_every;
                const double rss = proc_status("VmRSS") / 1024.0;
                std::printf("%10zu %12.1f %10.0f\n", sent, rss, sent / seconds_since(start));
                if (sent > report_every) {
                    after_warm_up.push_back(rss);
                }
            }
        }
        if (!after_warm_up.empty()) {
            const auto [low, high] = std::minmax_element(after_warm_up.begin(), after_warm_up.end());
            std::printf("after warm-up: RSS %.1f to %.1f MB, growth %.1f MB (%.2f%%), peak %.1f MB\n", *low,
                        *high, after_warm_up.back() - after_warm_up.front(),
                        100.0 * (after_warm_up.back() - after_warm_up.front()) / after_warm_up.front(),
                        proc_status("VmHWM") / 1024.0);
        }
        client.finish(30);
    }
    {
        // Queued reads: made first, then handed over while the server is frozen.
        FastStandIn server("ipc", folder);
        apps::Quorvel client(server.endpoint().client, CONFIG, "", false);
        if (!connect_client(client, "memory_bench_queue", queued + 1)) {
            std::cerr << "memory_bench: cannot connect: " << client.get_error_message() << '\n';
            return 1;
        }
        auto reads = make_reads(1000000, queued, samples);
        // Heap bytes rather than resident memory: the streaming above left
        // freed pages that the queue reuses without growing the figure.
        const double before = heap_bytes_in_use();
        server.pause();
        for (auto& read : reads) {
            if (client.pass_read(read, 5000) != apps::PassReadResult::success) {
                std::cerr << "memory_bench: a read was refused\n";
                server.resume();
                return 1;
            }
        }
        const double after = heap_bytes_in_use();
        const double sample_bytes = static_cast<double>(samples) * sizeof(std::int16_t);
        // The read itself moved into the queue: its samples were counted before.
        const double per_read = (after - before) / static_cast<double>(queued) + sample_bytes;
        std::printf("queued: %zu reads of %zu samples: %.0f bytes per queued read, %.0f bytes of samples, "
                    "ratio %.2f\n",
                    queued, samples, per_read, sample_bytes, per_read / sample_bytes);
        server.resume();
        std::vector<std::vector<apps::Read>> done;
        std::size_t back = 0;
        const auto start = Clock::now();
        while (back < queued && seconds_since(start) < 60.0) {
            client.get_completed_reads(done);
            back += done.size();
            done.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        client.finish(30);
    }
    return 0;
} catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "memory_bench: %s\n", error.what());
    return 1;
}
