/*
 * Packs byte buffers into BGZF blocks and reads them back one at a time. write_blocks cuts the
 * input into chunks, deflates each with a per-thread raw deflate stream, and halves a chunk until
 * its compressed body fits the 16-bit block size. It then hands header, body and CRC/ISIZE trailer
 * to a target: VectorTarget appends them to a vector, and StreamTarget writes them to an ostream
 * and advances the caller's file offset. read_BGZF_block checks the fixed header, reads body and
 * trailer, inflates, and compares length and CRC before it appends the data.
 */
#include "plim/bgzf/bgzf_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "plim/bgzf/bgzf_crc32.h"
#include "plim/bgzf/reusable_zlib_stream.h"

namespace plim::bgzf {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BGZF fields are little-endian");

// Bounds both the uncompressed chunk and every block buffer here, so one block never inflates to
// more than this.
constexpr std::size_t MAX_CHUNK_SIZE = 65536;
constexpr std::size_t HEADER_SIZE = 18;  // the fixed header and BSIZE
constexpr std::size_t TRAILER_SIZE = 8;  // CRC-32 and ISIZE
// BSIZE is 16 bits and counts the whole block less one.
constexpr std::size_t MAX_COMPRESSED_SIZE = 65511 - 1;
// 65510 + 18 + 8 - 1 = 65535, the largest value BSIZE can hold.
static_assert(MAX_COMPRESSED_SIZE + HEADER_SIZE + TRAILER_SIZE - 1 <= 0xFFFF);

// The 16 fixed bytes before BSIZE: gzip magic, deflate method, the FEXTRA flag, zero time and
// flags, OS 0xFF, XLEN 6 and the BC subfield of length 2.
constexpr std::array<std::uint8_t, 16> HEADER_BYTES{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0};

// TOO_LARGE means the output buffer filled before deflate finished; write_blocks then retries with
// half the chunk.
enum class CompressResult { DONE, TOO_LARGE, FAILED };

CompressResult compress_data(std::uint8_t const* input,
                             std::size_t size,
                             std::uint8_t* output,
                             std::size_t& compressed_size,
                             std::string& error) {
    // One stream per thread, so concurrent writers never share zlib state; acquire() resets it
    // before each chunk.
    thread_local ReusableZlibStream<DeflateStreamTraits> t_stream;
    if (size == 0 || size > MAX_CHUNK_SIZE) {
        error = "Arguments to compress_data incorrect";
        return CompressResult::FAILED;
    }
    z_stream* stream = t_stream.acquire();
    if (stream == nullptr) {
        error = "Could not initialize stream deflate";
        return CompressResult::FAILED;
    }
    stream->next_in = const_cast<Bytef*>(input);  // zlib does not write through it
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = output;
    stream->avail_out = static_cast<uInt>(MAX_CHUNK_SIZE);
    int const code = deflate(stream, Z_FINISH);
    if (code == Z_STREAM_END) {
        // total_out counts from the last reset, so it is this chunk's compressed length alone.
        compressed_size = stream->total_out;
        return CompressResult::DONE;
    }
    // Z_OK with no output space left means the compressed data needs more than MAX_CHUNK_SIZE
    // bytes.
    if (code == Z_OK && stream->avail_out == 0) {
        return CompressResult::TOO_LARGE;
    }
    error = "Deflate failed with error code " + std::to_string(code);
    return CompressResult::FAILED;
}

bool decompress_data(std::uint8_t const* input,
                     std::size_t size,
                     std::uint8_t* output,
                     std::size_t& decompressed_size,
                     std::string& error) {
    thread_local ReusableZlibStream<InflateStreamTraits> t_stream;
    if (size == 0 || size > MAX_CHUNK_SIZE) {
        error = "Arguments to decompress_data incorrect";
        return false;
    }
    z_stream* stream = t_stream.acquire();
    if (stream == nullptr) {
        error = "Could not initialize stream deflate";
        return false;
    }
    stream->next_in = const_cast<Bytef*>(input);  // zlib does not write through it
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = output;
    stream->avail_out = static_cast<uInt>(MAX_CHUNK_SIZE);
    int const code = inflate(stream, Z_FINISH);
    // Any result other than the stream's end is a failure, including a body whose output would not
    // fit in MAX_CHUNK_SIZE bytes.
    if (code != Z_STREAM_END) {
        error = "Inflate failed with error code " + std::to_string(code);
        return false;
    }
    decompressed_size = stream->total_out;
    return true;
}

// Only the low 16 bits of value are stored.
void put_le16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
    put_le16(out, value);
    put_le16(out + 2, value >> 16);
}

std::uint32_t get_le16(std::uint8_t const* in) { return in[0] | (std::uint32_t{in[1]} << 8); }

std::uint32_t get_le32(std::uint8_t const* in) { return get_le16(in) | (get_le16(in + 2) << 16); }

// Collects blocks in memory; emit never fails.
class VectorTarget {
public:
    explicit VectorTarget(std::vector<std::uint8_t>& output) : m_output(output) {}

    bool emit(std::uint8_t const* header, std::uint8_t const* data, std::size_t size, std::uint8_t const* trailer) {
        m_output.insert(m_output.end(), header, header + HEADER_SIZE);
        m_output.insert(m_output.end(), data, data + size);
        m_output.insert(m_output.end(), trailer, trailer + TRAILER_SIZE);
        return true;
    }

private:
    std::vector<std::uint8_t>& m_output;
};

class StreamTarget {
public:
    StreamTarget(std::ostream& stream, std::uint64_t& file_offset) : m_stream(stream), m_file_offset(file_offset) {}

    bool emit(std::uint8_t const* header, std::uint8_t const* data, std::size_t size, std::uint8_t const* trailer) {
        m_stream.write(reinterpret_cast<char const*>(header), HEADER_SIZE);
        m_stream.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
        m_stream.write(reinterpret_cast<char const*>(trailer), TRAILER_SIZE);
        if (!m_stream.good()) {
            return false;
        }
        // The offset moves only while the stream is still good, so it counts only blocks written
        // without error.
        m_file_offset += HEADER_SIZE + size + TRAILER_SIZE;
        return true;
    }

private:
    std::ostream& m_stream;
    std::uint64_t& m_file_offset;
};

template <typename Target>
bool write_blocks(Target& target, std::uint8_t const* input, std::size_t size, std::string& error) {
    std::uint8_t compressed[MAX_CHUNK_SIZE];
    std::uint8_t header[HEADER_SIZE];
    std::uint8_t trailer[TRAILER_SIZE];
    // The fixed header is copied once; only BSIZE at bytes 16 and 17 changes per block.
    std::memcpy(header, HEADER_BYTES.data(), HEADER_BYTES.size());
    std::size_t offset = 0;
    while (offset < size) {
        // For 150000 compressible bytes the chunks are 65536, 65536 and 18928.
        std::size_t chunk = std::min(size - offset, MAX_CHUNK_SIZE);
        std::size_t compressed_size = 0;
        while (true) {
            auto const result = compress_data(input + offset, chunk, compressed, compressed_size, error);
            if (result == CompressResult::FAILED) {
                return false;
            }
            // A finished deflate is still refused if its output exceeds MAX_COMPRESSED_SIZE. For
            // example, 65536 incompressible bytes come out slightly larger than the input, so the
            // chunk drops to 32768 and is tried again.
            if (result == CompressResult::DONE && compressed_size <= MAX_COMPRESSED_SIZE) {
                break;
            }
            // Incompressible data grows under deflate; a smaller chunk fits.
            chunk /= 2;
        }
        // BSIZE is the whole block length less one.
        put_le16(header + 16, static_cast<std::uint32_t>(compressed_size + HEADER_SIZE + TRAILER_SIZE - 1));
        // CRC and ISIZE describe the chunk actually taken after any halving; offset moves by that
        // chunk, so the rest starts the next block.
        put_le32(trailer, bgzf_crc32(input + offset, chunk));
        put_le32(trailer + 4, static_cast<std::uint32_t>(chunk));
        if (!target.emit(header, compressed, compressed_size, trailer)) {
            error = "Failed to write BGZF block to the output stream";
            return false;
        }
        offset += chunk;
    }
    return true;
}

}  // namespace

bool pack_BGZF_blocks(std::vector<std::uint8_t>& output, std::vector<std::uint8_t> const& input, std::string& error) {
    VectorTarget target(output);
    return write_blocks(target, input.data(), input.size(), error);
}

bool write_BGZF_blocks(std::ostream& stream,
                       std::vector<std::uint8_t> const& input,
                       std::uint64_t& start_virtual_offset,
                       std::uint64_t& end_virtual_offset,
                       std::uint64_t& file_offset,
                       std::string& error) {
    // The in-block offset is 0: file offset 1000 gives virtual offset 65536000.
    start_virtual_offset = file_offset << 16;
    StreamTarget target(stream, file_offset);
    bool const written = write_blocks(target, input.data(), input.size(), error);
    // Set even after a failure, from the offset reached by the blocks written so far.
    end_virtual_offset = file_offset << 16;
    return written;
}

bool write_packed_BGZF_blocks(std::ostream& stream,
                              plim::data_wrappers::v2::VecView<const std::uint8_t> const& blocks,
                              std::uint64_t& start_virtual_offset,
                              std::uint64_t& end_virtual_offset,
                              std::uint64_t& file_offset,
                              std::string& error) {
    start_virtual_offset = file_offset << 16;
    // A stride of 1 means contiguous bytes, written in one call; otherwise the bytes are put one
    // at a time.
    if (blocks.stride() == 1) {
        stream.write(reinterpret_cast<char const*>(blocks.data()), static_cast<std::streamsize>(blocks.size()));
    } else {
        for (std::uint64_t i = 0; i < blocks.size(); ++i) {
            stream.put(static_cast<char>(blocks[i]));
        }
    }
    // The whole size is added only if the stream stays good; the bytes themselves are not checked
    // as blocks.
    bool const written = stream.good();
    if (written) {
        file_offset += blocks.size();
    } else {
        error = "Failed to write BGZF block to the output stream";
    }
    end_virtual_offset = file_offset << 16;
    return written;
}

std::size_t read_BGZF_block(std::istream& stream, std::vector<std::uint8_t>& output, std::string& error) {
    std::uint8_t header[HEADER_SIZE];
    stream.read(reinterpret_cast<char*>(header), HEADER_SIZE);
    auto const header_read = static_cast<std::size_t>(stream.gcount());
    // No header bytes at all, at end of file and without a stream error, is the normal end of the
    // input.
    if (header_read == 0 && stream.eof() && !stream.bad()) {
        return 0;  // the clean end of the input
    }
    if (header_read < HEADER_SIZE) {
        error = stream.bad() ? "BAM file reported an error" : "Encountered truncated BGZF header in file";
        return 0;
    }
    // gzip magic 31 and 139, deflate method 8, and flag 4, which announces the extra field.
    if (header[0] != 31 || header[1] != 139 || header[2] != 8 || header[3] != 4) {
        error = "Encountered malformed BGZF header in file";
        return 0;
    }
    // XLEN must be 6, room for the single BC subfield and nothing else.
    if (get_le16(header + 10) != 6) {
        error = "Encountered unknown sub fields in BGZF header in file";
        return 0;
    }
    if (header[12] != 'B' || header[13] != 'C' || get_le16(header + 14) != 2) {
        error = "Encountered malformed BGZF subfield in file";
        return 0;
    }
    std::size_t const block_size = get_le16(header + 16);
    // Below 25, BSIZE cannot cover header and trailer, and the subtraction below would wrap.
    if (block_size < HEADER_SIZE + TRAILER_SIZE - 1) {
        error = "Encountered over-sized BGZF block in file";
        return 0;
    }
    // BSIZE 27 leaves 28 - 18 - 8 = 2 body bytes.
    std::size_t const compressed_size = block_size + 1 - HEADER_SIZE - TRAILER_SIZE;
    // The largest BSIZE, 65535, needs 65510 + 8 = 65518 bytes here, which fits.
    std::uint8_t body[MAX_CHUNK_SIZE];
    stream.read(reinterpret_cast<char*>(body), static_cast<std::streamsize>(compressed_size + TRAILER_SIZE));
    // Checked before inflating, so that a block cut short is reported as
    // such rather than as whatever its missing bytes make inflate say.
    if (!stream.good()) {
        error = "BAM file reported an error";
        return 0;
    }
    std::uint8_t decompressed[MAX_CHUNK_SIZE];
    std::size_t decompressed_size = 0;
    std::string inflate_error;
    if (!decompress_data(body, compressed_size, decompressed, decompressed_size, inflate_error)) {
        error = "BGZF block did not unzip correctly in file: " + inflate_error;
        return 0;
    }
    // The trailer holds the CRC in its first four bytes and ISIZE in the next four.
    if (decompressed_size != get_le32(body + compressed_size + 4)) {
        error = "BGZF block size mismatch";
        return 0;
    }
    if (bgzf_crc32(decompressed, decompressed_size) != get_le32(body + compressed_size)) {
        error = "CRC mismatch after decompressing BGZF block!";
        return 0;
    }
    output.insert(output.end(), decompressed, decompressed + decompressed_size);
    // The block's full length including its header, BSIZE + 1.
    return block_size + 1;
}

}  // namespace plim::bgzf
