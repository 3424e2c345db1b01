// Streams synthetic reads through one client of a basecall server and writes
// what comes back as FASTQ and SAM. Uses only the exported interface of
// libquorvel (plus the data-wrapper sources every caller compiles in).
//
//   stream_reads --server ADDRESS [--config NAME] [--align-ref PATH]
//                [--barcode-kits "KIT ..."] [--reads N] [--output DIR] [--seed N]

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "apps/quorvel.h"
#include "apps/server_query.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string server;
    std::string config = "si_dna_std.cfg";
    std::string align_ref;
    std::string barcode_kits;
    std::string output = "stream_reads_output";
    uint64_t reads = 3000;
    uint64_t seed = 1;
    uint32_t query_timeout_ms = 2000;
};

const char* const USAGE =
    "usage: stream_reads --server ADDRESS [options]\n"
    "  --server ADDRESS       ipc://PATH, host:port, or a local port\n"
    "  --config NAME          basecalling configuration (default si_dna_std.cfg)\n"
    "  --align-ref PATH       alignment index to align against (default: none)\n"
    "  --barcode-kits KITS    space-separated barcode kits (default: none)\n"
    "  --reads N              number of synthetic reads (default 3000)\n"
    "  --output DIR           folder for reads.fastq and reads.sam (default stream_reads_output)\n"
    "  --seed N               seed of the synthetic reads (default 1)\n"
    "  --query-timeout MS     time-out of each request (default 2000)\n";

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::cerr << "stream_reads: " << flag << " needs a value\n" << USAGE;
            return false;
        }
        const std::string value = argv[++i];
        try {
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
                options.reads = std::stoull(value);
            } else if (flag == "--seed") {
                options.seed = std::stoull(value);
            } else if (flag == "--query-timeout") {
                options.query_timeout_ms = static_cast<uint32_t>(std::stoul(value));
            } else {
                std::cerr << "stream_reads: unknown option " << flag << "\n" << USAGE;
                return false;
            }
        } catch (const std::exception&) {
            std::cerr << "stream_reads: " << flag << " needs a number, not \"" << value << "\"\n";
            return false;
        }
    }
    if (options.server.empty()) {
        std::cerr << USAGE;
        return false;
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    if (::mkdir(options.output.c_str(), 0777) != 0 && errno != EEXIST) {
        std::perror(("stream_reads: " + options.output).c_str());
        return 1;
    }

    std::cout << "libquorvel " << apps::Quorvel::get_software_version().text << ", protocol "
              << apps::Quorvel::get_protocol_version().text << '\n';
    apps::Quorvel client(options.server, options.config, "", true);
    plim::data_wrappers::v3::Metadata params;
    params.insert("client_name", std::string("stream_reads"));
    params.insert("query_timeout", options.query_timeout_ms);
    params.insert("barcode_kits", options.barcode_kits);
    if (!options.align_ref.empty()) {
        params.insert("align_ref", options.align_ref);
    }
    if (const auto result = client.set_params(params); result != apps::Result::success) {
        return fail("settings refused", result, client);
    }

    std::cout << "connecting to " << options.server << " with " << options.config << "\n";
    if (const auto result = client.connect(); result != apps::Result::success) {
        return fail("could not connect", result, client);
    }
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
    for (uint64_t index = 1; index <= options.reads && !lost; ++index) {
        apps::Read read = factory.make(index);
        const uint64_t samples = read.get_datasets().at(dataset::raw_data).count;
        for (;;) {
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

    const auto finished = client.finish(600);
    client.get_completed_reads(completed);
    writer.write(completed, tally);
    progress.show(sent, samples_sent, tally, true);
    std::cerr << '\n';
    const double seconds = progress.seconds();
    if (finished != apps::Result::success) {
        fail("not every read came back", finished, client);
        client.disconnect();
    }

    apps::server_query::ServerStatistics statistics;
    const auto stats_result =
        apps::server_query::get_server_statistics(statistics, options.server, options.query_timeout_ms);

    std::cout << std::fixed << std::setprecision(1) << "\nsummary\n"
              << "  reads in:          " << sent << " (" << samples_sent << " samples)\n"
              << "  reads out:         " << tally.reads_out << " in " << tally.groups_out << " groups\n"
              << "  called / uncalled: " << tally.called << " / " << tally.uncalled << '\n'
              << "  aligned:           " << tally.aligned << '\n'
              << "  bases:             " << tally.bases << '\n'
              << "  time:              " << seconds << " s\n"
              << "  samples per second " << samples_sent / seconds << '\n'
              << "  output:            " << options.output << "/reads.fastq, " << options.output << "/reads.sam\n";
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
    const bool complete = finished == apps::Result::success && sent == options.reads &&
                          tally.groups_out == sent && tally.write_errors == 0;
    return complete ? 0 : 1;
}
