// The time pass_read and pass_reads spend on the caller's thread per read,
// against a plain memcpy of the same read's samples in the same run. Both are
// timed in the calling thread's CPU time. Each call is made once the queue has
// room for it, so no call waits: what is left is the work of handing a read
// over, in a client warmed up by a first stream.
//
//   caller_cost_bench [--reads N] [--samples N] [--batch N] [--repeats N]

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/read_path_support.h"

using namespace read_path_bench;

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds per read spent in accepted calls, passing `batch` reads at a time
// (1: pass_read, more: pass_reads).
double caller_seconds_per_read(FastStandIn& server, std::size_t count, std::size_t samples, std::size_t batch) {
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
        while (client.num_buffered_samples() > 10 * samples && seconds_since(wait_start) < 10.0) {
            client.get_completed_reads(done);
            done.clear();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (batch == 1) {
            const double start = thread_cpu_seconds();
            const auto result = client.pass_read(reads[first], 5000);
            caller += thread_cpu_seconds() - start;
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
            caller += thread_cpu_seconds() - start;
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

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 600;
    std::size_t samples = 40000;
    std::size_t batch = 10;
    int repeats = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::size_t value = std::stoull(argv[i + 1]);
        if (flag == "--reads") {
            count = value;
        } else if (flag == "--samples") {
            samples = value;
        } else if (flag == "--batch") {
            batch = std::max<std::size_t>(value, 2);
        } else if (flag == "--repeats") {
            repeats = static_cast<int>(std::max<std::size_t>(value, 1));
        } else {
            std::cerr << "usage: caller_cost_bench [--reads N] [--samples N] [--batch N] [--repeats N]\n";
            return 2;
        }
    }
    const std::string folder = make_folder();
    std::vector<double> copy;
    std::vector<double> single;
    std::vector<double> batched;
    {
        FastStandIn server("ipc", folder);
        for (int r = 0; r < repeats; ++r) {
            copy.push_back(memcpy_seconds_per_read(count, samples));
            single.push_back(caller_seconds_per_read(server, count, samples, 1));
            batched.push_back(caller_seconds_per_read(server, count, samples, batch));
        }
    }
    const double base = median(copy);
    std::printf("caller cost per read of %zu samples (%zu reads, medians of %d runs)\n", samples, count, repeats);
    std::printf("%-24s %12s %8s\n", "call", "us/read", "ratio");
    std::printf("%-24s %12.2f %8.2f\n", "memcpy of the samples", base * 1e6, 1.0);
    std::printf("%-24s %12.2f %8.2f\n", "pass_read", median(single) * 1e6, median(single) / base);
    const std::string label = "pass_reads (" + std::to_string(batch) + " a call)";
    std::printf("%-24s %12.2f %8.2f\n", label.c_str(), median(batched) * 1e6, median(batched) / base);
    std::printf("ratio = caller time / memcpy time (goal: at most 1.50)\n");
    std::filesystem::remove_all(folder);
    return 0;
}
