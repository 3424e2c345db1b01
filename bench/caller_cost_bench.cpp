// The time pass_read and pass_reads spend on the caller's thread per read,
// against a plain memcpy of the same read's samples in the same run. Both are
// timed in the calling thread's CPU time. Each call is made once the queue has
// room for it, so no call waits: what is left is the work of handing a read
// over, in a client warmed up by a first stream.
//
// Two baselines. "memcpy of the samples" copies every read into one hot
// destination, which stays in the cache. "memcpy, own destination" copies
// each read into its own buffer out of a ring as large as what the client
// holds queued here: a queued read's message must live somewhere distinct
// until it is sent, so its bytes cannot all land in one hot buffer. That
// second row is the physical cost of handing a read over.
//
// Each call is timed on its own, so the reading of the thread's clock (a
// system call) is measured in the same run and taken off every call.
// `caller_cost_bench --help` lists the options.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/read_path_support.h"

using namespace read_path_bench;

namespace {

// The bench lets the client hold at most this many reads before it hands over
// the next one; the ring baseline copies into as many destinations plus the
// one being filled.
constexpr std::size_t QUEUED_READS = 10;

const char* const USAGE =
    "usage: caller_cost_bench [options]\n"
    "  --reads N      reads per run, after as many to warm up (default 600)\n"
    "  --samples N    samples per read (default 40000)\n"
    "  --batch N      reads per pass_reads call, at least 2 (default 10)\n"
    "  --repeats N    runs, 1 to 1000; the median is shown (default 5)\n";

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What an empty timed region measures: the cost of reading the clock that
// every timed call pays once.
double clock_seconds_per_reading() {
    std::vector<double> samples;
    for (int round = 0; round < 5; ++round) {
        constexpr int READINGS = 2000;
        double total = 0.0;
        for (int i = 0; i < READINGS; ++i) {
            const double start = thread_cpu_seconds();
            total += thread_cpu_seconds() - start;
        }
        samples.push_back(total / READINGS);
    }
    return median(samples);
}

// Seconds per read spent in accepted calls, passing `batch` reads at a time
// (1: pass_read, more: pass_reads).
double caller_seconds_per_read(FastStandIn& server, std::size_t count, std::size_t samples, std::size_t batch,
                               double clock_cost) {
    apps::Quorvel client(server.endpoint().client, CONFIG, "", false);
    if (!connect_client(client, "caller_cost_bench")) {
        throw std::runtime_error("cannot connect: " + client.get_error_message());
    }
    // A first round, not timed, leaves the client as a long stream keeps it:
    // message memory already in use once.
    auto warm_up = make_reads(1, count, samples);
    if (stream(client, warm_up, batch) != count) {
        throw std::runtime_error("reads went missing");
    }
    auto reads = make_reads(1 + count, count, samples);
    double caller = 0.0;
    std::vector<std::vector<apps::Read>> done;
    for (std::size_t first = 0; first < reads.size(); first += batch) {
        const std::size_t last = std::min(reads.size(), first + batch);
        // Untimed: wait until the queue has room for the call, as in a stream
        // whose caller is no faster than the server.
        const auto wait_start = Clock::now();
        while (client.num_buffered_samples() > QUEUED_READS * samples && seconds_since(wait_start) < 10.0) {
            client.get_completed_reads(done);
            done.clear();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (batch == 1) {
            const double start = thread_cpu_seconds();
            const auto result = client.pass_read(reads[first], 5000);
            caller += thread_cpu_seconds() - start - clock_cost;
            if (result != apps::PassReadResult::success) {
                throw std::runtime_error("a read was refused");
            }
        } else {
            std::vector<apps::Read> group;
            for (std::size_t i = first; i < last; ++i) {
                group.push_back(std::move(reads[i]));
            }
            const double start = thread_cpu_seconds();
            const auto result = client.pass_reads(group, 5000);
            caller += thread_cpu_seconds() - start - clock_cost;
            if (result != apps::PassReadResult::success) {
                throw std::runtime_error("reads were refused");
            }
        }
        client.get_completed_reads(done);
        done.clear();
    }
    client.finish(60);
    return caller / static_cast<double>(count);
}

double memcpy_seconds_per_read(std::size_t count, std::size_t samples) {
    auto reads = make_reads(1, count, samples);
    std::vector<std::int16_t> target(samples, 1);
    const double start = thread_cpu_seconds();
    for (auto& read : reads) {
        const auto& data = read.get_datasets().at(dataset::raw_data);
        std::memcpy(target.data(), data.data, data.count * sizeof(std::int16_t));
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return (thread_cpu_seconds() - start) / static_cast<double>(count);
}

double ring_memcpy_seconds_per_read(std::size_t count, std::size_t samples) {
    auto reads = make_reads(1, count, samples);
    std::vector<std::vector<std::int16_t>> ring(QUEUED_READS + 1, std::vector<std::int16_t>(samples, 1));
    std::size_t next = 0;
    const double start = thread_cpu_seconds();
    for (auto& read : reads) {
        const auto& data = read.get_datasets().at(dataset::raw_data);
        auto& target = ring[next];
        next = (next + 1) % ring.size();
        std::memcpy(target.data(), data.data, data.count * sizeof(std::int16_t));
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return (thread_cpu_seconds() - start) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) try {
    std::size_t count = 600;
    std::size_t samples = 40000;
    std::size_t batch = 10;
    int repeats = 5;
    bench_support::OptionParser parser("caller_cost_bench", USAGE);
    parser.number("--reads", 1, UINT32_MAX, count);
    parser.number("--samples", 1, UINT32_MAX, samples);
    parser.number("--batch", 2, UINT32_MAX, batch);
    parser.number("--repeats", 1, 1000, repeats);
    parser.parse(argc, argv);
    const BenchFolder folder;
    std::vector<double> copy;
    std::vector<double> ring_copy;
    std::vector<double> single;
    std::vector<double> batched;
    std::vector<double> clock;
    {
        FastStandIn server("ipc", folder.path());
        for (int r = 0; r < repeats; ++r) {
            clock.push_back(clock_seconds_per_reading());
            copy.push_back(memcpy_seconds_per_read(count, samples));
            ring_copy.push_back(ring_memcpy_seconds_per_read(count, samples));
            single.push_back(caller_seconds_per_read(server, count, samples, 1, clock.back()));
            batched.push_back(caller_seconds_per_read(server, count, samples, batch, clock.back()));
        }
    }
    const double base = median(copy);
    const double ring_base = median(ring_copy);
    const std::string ring_label = "memcpy, own destination";
    std::printf("caller cost per read of %zu samples (%zu reads, medians of %d runs)\n", samples, count, repeats);
    std::printf("%-26s %12s %8s %10s\n", "call", "us/read", "ratio", "ratio own");
    std::printf("%-26s %12.2f %8.2f %10.2f\n", "memcpy of the samples", base * 1e6, 1.0, base / ring_base);
    std::printf("%-26s %12.2f %8.2f %10.2f\n", ring_label.c_str(), ring_base * 1e6, ring_base / base, 1.0);
    std::printf("%-26s %12.2f %8.2f %10.2f\n", "pass_read", median(single) * 1e6, median(single) / base,
                median(single) / ring_base);
    const std::string label = "pass_reads (" + std::to_string(batch) + " a call)";
    std::printf("%-26s %12.2f %8.2f %10.2f\n", label.c_str(), median(batched) * 1e6, median(batched) / base,
                median(batched) / ring_base);
    std::printf("ratio = caller time / memcpy into one hot destination (goal: at most 1.50)\n");
    std::printf("ratio own = caller time / memcpy into a ring of %zu destinations\n", QUEUED_READS + 1);
    std::printf("reading the thread clock, %.2f us, is taken off every timed call\n", median(clock) * 1e6);
    return 0;
} catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "caller_cost_bench: %s\n", error.what());
    return 1;
}
