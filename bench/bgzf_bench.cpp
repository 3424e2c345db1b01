// Throughput of BGZF packing and reading, in MB/s of uncompressed data, next
// to the floor of this design (raw deflate at the same level plus zlib's own
// CRC-32) and to htslib's single-threaded BGZF writer and reader.
// `bgzf_bench --help` lists the options.

#include <htslib/bgzf.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "plim/bgzf/bgzf_blocks.h"
#include "plim/bgzf/bgzf_crc32.h"

namespace {

// Bytes of text per raw-deflate chunk in the floor runs. Each chunk is deflated into an output of
// the same size, so a chunk whose compressed form would not fit ends the bench.
constexpr std::size_t CHUNK = 65536;
// Each measure() keeps the fastest of this many rounds, so slow first rounds with cold caches do
// not count.
constexpr int ROUNDS = 5;

// Text, packed text and the reference's file are all held at once; zlib's
// own CRC-32 takes the whole text in one call of at most 4 GiB.
constexpr std::size_t MAX_MEGABYTES = 1024;

const char* const USAGE =
    "usage: bgzf_bench [MEGABYTES]\n"
    "  MEGABYTES    SAM text to pack and read, 1 to 1024 (default 64)\n";

// SAM text: the data these blocks usually carry.
std::vector<std::uint8_t> sam_text(std::size_t size) {
    // A fixed seed makes every run produce the same text, so runs can be compared.
    std::mt19937 engine(42);
    char const bases[] = "ACGT";
    std::vector<std::uint8_t> data;
    // The longest line is 352 bytes (6-digit name, 2-digit chromosome, 8-digit position, 150
    // bases, 150 qualities). The loop overshoots `size` by at most 351 bytes, which stays within
    // this reserve.
    data.reserve(size + 512);
    while (data.size() < size) {
        std::string line = "read_" + std::to_string(engine() % 1000000) + "\t0\tchr" + std::to_string(engine() % 22 + 1) +
                           "\t" + std::to_string(engine() % 100000000) + "\t60\t150M\t*\t0\t0\t";
        for (int i = 0; i < 150; ++i) {
            line += bases[engine() % 4];
        }
        line += '\t';
        for (int i = 0; i < 150; ++i) {
            // Quality characters run from '5' to '>', ten values.
            line += static_cast<char>('5' + engine() % 10);
        }
        line += "\tNM:i:" + std::to_string(engine() % 5) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    // Cuts the last line so the text is exactly `size` bytes, possibly ending mid-line.
    data.resize(size);
    return data;
}

// Best of several rounds, in MB/s of `bytes`.
double measure(std::size_t bytes, std::function<void()> const& run) {
    double best = 0.0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto const start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - start;
        // Rate in 10^6 bytes per second. For example, 64 MiB (67,108,864 bytes) in 0.5 s gives
        // 134.2.
        best = std::max(best, static_cast<double>(bytes) / 1e6 / elapsed.count());
    }
    return best;
}

// Ends the bench through main, so that its folder is removed.
[[noreturn]] void fail(std::string const& what) {
    // Throws rather than exiting, so main's handler runs only after the folder's destructor has
    // removed the temporary files.
    throw std::runtime_error(what);
}

std::size_t zlib_floor_pack(std::vector<std::uint8_t> const& data, std::vector<std::uint8_t>& out) {
    z_stream stream{};
    // Negative window bits give raw deflate with no zlib header or trailer. The level is the same
    // one the packer is compared at.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fail("deflateInit2");
    }
    out.resize(CHUNK);
    std::size_t total = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += CHUNK) {
        std::size_t const size = std::min(CHUNK, data.size() - offset);
        // Resetting before each chunk makes every chunk an independent stream, so no history
        // carries from one chunk to the next.
        deflateReset(&stream);
        stream.next_in = const_cast<Bytef*>(data.data() + offset);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
            fail("deflate");
        }
        // Adding the CRC's lowest bit keeps the CRC call's result in use while changing the total
        // by at most one per chunk. total_out counts this chunk alone because of the reset.
        total += stream.total_out + crc32(0L, data.data() + offset, static_cast<uInt>(size)) % 2;
    }
    deflateEnd(&stream);
    return total;
}

// Every chunk must inflate to at most `chunk_size` bytes; otherwise inflate cannot reach
// Z_STREAM_END and the bench fails.
std::size_t zlib_floor_read(std::vector<std::vector<std::uint8_t>> const& chunks, std::size_t chunk_size) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) {
        fail("inflateInit2");
    }
    std::vector<std::uint8_t> out(chunk_size);
    std::size_t total = 0;
    for (auto const& chunk : chunks) {
        inflateReset(&stream);
        stream.next_in = const_cast<Bytef*>(chunk.data());
        stream.avail_in = static_cast<uInt>(chunk.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (inflate(&stream, Z_FINISH) != Z_STREAM_END) {
            fail("inflate");
        }
        // The CRC is taken over the inflated bytes, as a reader checks each block.
        total += stream.total_out + crc32(0L, out.data(), static_cast<uInt>(stream.total_out)) % 2;
    }
    inflateEnd(&stream);
    return total;
}

}  // namespace

int main(int argc, char** argv) try {
    std::size_t megabytes = 64;
    bench_support::OptionParser parser("bgzf_bench", USAGE);
    // MEGABYTES is optional. If it is absent, the default of 64 stands.
    parser.positional("MEGABYTES", 1, MAX_MEGABYTES, megabytes);
    parser.parse(argc, argv);
    // Made after parsing, because parse may exit before any work, and before htslib runs, because
    // the folder starts watching for stop signals.
    bench_support::BenchFolder const folder;
    // Shifting by 20 gives mebibytes: 64 becomes 67,108,864 bytes.
    auto const data = sam_text(megabytes << 20);
    std::size_t const bytes = data.size();
    std::string error;
    // Results are summed into a volatile so the timed calls cannot be optimised away.
    volatile std::size_t sink = 0;

    std::vector<std::uint8_t> packed;
    double const pack = measure(bytes, [&]() {
        // Cleared each round, so after measuring, `packed` holds one complete packing. The read
        // rounds and the size ratio use it.
        packed.clear();
        if (!plim::bgzf::pack_BGZF_blocks(packed, data, error)) {
            fail(error);
        }
    });
    std::string const packed_text(packed.begin(), packed.end());
    double const read = measure(bytes, [&]() {
        std::istringstream in(packed_text);
        std::vector<std::uint8_t> out;
        out.reserve(bytes);
        // Reads blocks until a call returns zero or less, then checks that exactly the original
        // size came back.
        while (plim::bgzf::read_BGZF_block(in, out, error) > 0) {
        }
        if (out.size() != bytes) {
            fail("read back a different size");
        }
    });
    double const crc = measure(bytes, [&]() { sink = sink + plim::bgzf::bgzf_crc32(data.data(), data.size()); });

    std::vector<std::uint8_t> scratch;
    double const floor_pack = measure(bytes, [&]() { sink = sink + zlib_floor_pack(data, scratch); });
    std::vector<std::vector<std::uint8_t>> raw_chunks;
    {
        // Precompressed outside any timed region, so floor_read times inflate and CRC alone.
        z_stream stream{};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        for (std::size_t offset = 0; offset < bytes; offset += CHUNK) {
            std::size_t const size = std::min(CHUNK, bytes - offset);
            // deflateBound gives an output size that any input of `size` bytes fits into.
            std::vector<std::uint8_t> out(deflateBound(&stream, size));
            deflateReset(&stream);
            stream.next_in = const_cast<Bytef*>(data.data() + offset);
            stream.avail_in = static_cast<uInt>(size);
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, Z_FINISH);
            // Trimmed to this chunk's compressed length; total_out restarts at each reset.
            out.resize(stream.total_out);
            raw_chunks.push_back(std::move(out));
        }
        deflateEnd(&stream);
    }
    double const floor_read = measure(bytes, [&]() { sink = sink + zlib_floor_read(raw_chunks, CHUNK); });
    double const zlib_crc = measure(bytes, [&]() {
        sink = sink + crc32(0L, data.data(), static_cast<uInt>(data.size()));
    });

    // Lives in the bench folder, so it is removed with the folder. Every write round overwrites
    // it, and the read rounds read the last one.
    std::string const file = folder.path() + "/reference.bgzf";
    char const* const path = file.c_str();
    double const hts_write = measure(bytes, [&]() {
        BGZF* file = bgzf_open(path, "w");
        if (file == nullptr || bgzf_write(file, data.data(), data.size()) < 0 || bgzf_close(file) != 0) {
            fail("htslib write");
        }
    });
    double const hts_read = measure(bytes, [&]() {
        BGZF* file = bgzf_open(path, "r");
        std::vector<std::uint8_t> out(bytes);
        if (file == nullptr || bgzf_read(file, out.data(), out.size()) != static_cast<ssize_t>(bytes) ||
            bgzf_close(file) != 0) {
            fail("htslib read");
        }
    });

    std::printf("BGZF throughput over %zu MB of SAM text (MB/s of uncompressed data, best of %d)\n", megabytes,
                ROUNDS);
    std::printf("  %-44s %9.1f\n", "pack_BGZF_blocks", pack);
    std::printf("  %-44s %9.1f\n", "read_BGZF_block", read);
    std::printf("  %-44s %9.1f\n", "CRC-32 alone (table-free, per bit)", crc);
    std::printf("  %-44s %9.1f\n", "floor: zlib raw deflate + zlib crc32", floor_pack);
    std::printf("  %-44s %9.1f\n", "floor: zlib raw inflate + zlib crc32", floor_read);
    std::printf("  %-44s %9.1f\n", "zlib crc32 alone", zlib_crc);
    std::printf("  %-44s %9.1f\n", "htslib bgzf_write (1 thread)", hts_write);
    std::printf("  %-44s %9.1f\n", "htslib bgzf_read (1 thread)", hts_read);
    std::printf("Ratios\n");
    // Packing should reach at least 85% of what raw deflate plus zlib's CRC manage on the same
    // data.
    std::printf("  %-44s %9.2f  (goal >= 0.85)\n", "pack / zlib floor", pack / floor_pack);
    std::printf("  %-44s %9.2f\n", "read / zlib floor", read / floor_read);
    std::printf("  %-44s %9.2f\n", "pack / htslib write", pack / hts_write);
    std::printf("  %-44s %9.2f\n", "read / htslib read", read / hts_read);
    // Size ratio of the last packing round against the input text.
    std::printf("  %-44s %9.2f\n", "compressed size / input", static_cast<double>(packed.size()) / bytes);
    return 0;
} catch (std::exception const& error) {
    // Whatever table lines were already printed appear before the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "bgzf_bench: %s\n", error.what());
    return 1;
}
