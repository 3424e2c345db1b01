// BGZF blocks read one after another from a stream, as a BAM reader does.
// What they unpack to must pack into blocks that unpack to the same bytes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "plim/bgzf/bgzf_blocks.h"

namespace {

std::vector<std::uint8_t> unpack(const std::string& bytes, std::string& error) {
    std::istringstream stream(bytes);
    std::vector<std::uint8_t> output;
    std::size_t consumed = 0;
    while (const std::size_t taken = plim::bgzf::read_BGZF_block(stream, output, error)) {
        consumed += taken;
        if (consumed > bytes.size()) {
            __builtin_trap();  // claimed more than the stream held
        }
    }
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto unpacked = unpack(std::string(reinterpret_cast<const char*>(data), size), error);
    if (unpacked.empty()) {
        return 0;
    }
    std::vector<std::uint8_t> packed;
    std::string pack_error;
    if (!plim::bgzf::pack_BGZF_blocks(packed, unpacked, pack_error)) {
        __builtin_trap();
    }
    std::string again_error;
    if (unpack(std::string(packed.begin(), packed.end()), again_error) != unpacked || !again_error.empty()) {
        __builtin_trap();
    }
    return 0;
}
