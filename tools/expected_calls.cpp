// Prints what the stand-in returns for each read given on standard input, so
// a test in any language can check the results a client handed back without
// porting the calling core.
//
// Input, repeated until end of file, little-endian:
//   u32 read tag, u32 read-id length, u32 sample count, the read id, the
//   samples as int16.
// Output, one line per called read (sub-reads first, as the server returns
// them): "TAG SUB_TAG SEQUENCE QSTRING MOVES", MOVES as a string of 0 and 1.
// Usage: stand_in_expected_calls [--split-parts N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/stand_in/read_caller.h"

namespace {

bool read_exactly(void* target, std::size_t size) {
    return std::fread(target, 1, size, stdin) == size;
}

}  // namespace

int main(int argc, char** argv) {
    stand_in::CallSettings settings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--split-parts") == 0 && i + 1 < argc) {
            settings.split_parts = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::cerr << "usage: stand_in_expected_calls [--split-parts N]\n";
            return 2;
        }
    }
    std::string line;
    for (;;) {
        std::uint32_t header[3];
        if (!read_exactly(header, sizeof header)) {
            break;
        }
        stand_in::RawRead read;
        read.read_tag = header[0];
        read.read_id.resize(header[1]);
        read.samples.resize(header[2]);
        if (!read_exactly(read.read_id.data(), read.read_id.size()) ||
            !read_exactly(read.samples.data(), read.samples.size() * sizeof(std::int16_t))) {
            std::cerr << "stand_in_expected_calls: input ends inside a read\n";
            return 1;
        }
        // The client sends the read id as the strand id too.
        read.strand_id = read.read_id;
        for (const auto& called : stand_in::call_read(read, settings)) {
            line = std::to_string(called.read_tag) + ' ' + std::to_string(called.sub_tag) + ' ' + called.sequence +
                   ' ' + called.qstring + ' ';
            for (auto move : called.moves) {
                line += move != 0 ? '1' : '0';
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        // A caller that writes a chunk and then reads the answer needs it now.
        std::fflush(stdout);
    }
    return 0;
}
