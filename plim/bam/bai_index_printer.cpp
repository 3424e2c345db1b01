/*
 * Prints the contents of a BAI index file to standard output as text. It walks the file in its own
 * layout: the magic and reference count, then for each reference its bins with their chunks, then
 * its linear intervals, and finally an optional count of unplaced reads. IndexReader checks every
 * fixed-size read and writes the caller's error string on a short read. Each print function stops
 * at the first failure and returns false, with the error already set by whoever found it.
 */
#include "plim/bam/bai_index_printer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>

namespace plim::bam::util {

namespace {

// Fields are read straight into native integers, which matches the file's byte order only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BAI fields are little-endian");

// The pseudo-bin holding a reference's unmapped-read offsets and read counts.
constexpr std::uint32_t PSEUDO_BIN = 37450;
// Linear index entry k covers the 16 KiB window from k*16384 to (k+1)*16384-1. For example, k = 2
// covers 32768-49151.
constexpr std::uint64_t LINEAR_WINDOW = 16384;

class IndexReader {
public:
    // Holds only references, so the stream, path and error string must outlive the reader.
    IndexReader(std::istream& in, std::string const& path, std::string& error)
        : m_in(in), m_path(path), m_error(error) {}

    // Every read is checked, so a file cut short ends the dump with an error
    // instead of printing whatever the failed reads left behind.
    template <typename T>
    bool read(T& value) {
        m_in.read(reinterpret_cast<char*>(&value), sizeof(T));
        if (static_cast<std::size_t>(m_in.gcount()) != sizeof(T)) {
            m_error = "Encountered truncated index file " + m_path;
            return false;
        }
        return true;
    }

private:
    std::istream& m_in;
    std::string const& m_path;
    std::string& m_error;
};

// A BGZF virtual offset packs the compressed block's file offset into its upper 48 bits and the
// offset inside the uncompressed block into its lower 16. For example, 0x30005 gives file offset 3
// and block offset 5.
std::uint64_t file_offset(std::uint64_t virtual_offset) { return virtual_offset >> 16; }
std::uint64_t block_offset(std::uint64_t virtual_offset) { return virtual_offset & 0xFFFFU; }

bool print_bin(IndexReader& reader, std::int32_t ref, std::int64_t& real_chunks, std::string const& path,
               std::string& error) {
    std::uint32_t bin = 0;
    std::int32_t chunk_count = 0;
    if (!reader.read(bin) || !reader.read(chunk_count)) {
        return false;
    }
    std::cout << "Ref " << ref << " bin " << bin << " has " << chunk_count << " chunks" << std::endl;
    // The pseudo-bin's two "chunks" are really four 64-bit values: the begin and end of the
    // unmapped reads placed on this reference, then the mapped and unmapped read counts. Any other
    // chunk count is malformed. The pseudo-bin is left out of real_chunks.
    if (bin == PSEUDO_BIN) {
        if (chunk_count != 2) {
            error = "Encountered malformed magic bin in index file " + path;
            return false;
        }
        std::uint64_t begin = 0, end = 0, mapped = 0, unmapped = 0;
        if (!reader.read(begin) || !reader.read(end) || !reader.read(mapped) || !reader.read(unmapped)) {
            return false;
        }
        std::cout << "Magic bin says placed unmapped begin " << file_offset(begin) << "," << block_offset(begin)
                  << " end " << file_offset(end) << "," << block_offset(end) << ", num mapped " << mapped
                  << ", unmapped " << unmapped << std::endl;
        return true;
    }
    for (std::int32_t chunk = 0; chunk < chunk_count; ++chunk) {
        std::uint64_t begin = 0, end = 0;
        if (!reader.read(begin) || !reader.read(end)) {
            return false;
        }
        std::cout << "Start is file offset " << file_offset(begin) << " block offset " << block_offset(begin)
                  << std::endl;
        std::cout << "End is file offset " << file_offset(end) << " block offset " << block_offset(end) << std::endl;
    }
    // A negative count runs no chunks and is not added to the total.
    if (chunk_count > 0) {
        real_chunks += chunk_count;
    }
    return true;
}

bool print_reference(IndexReader& reader, std::int32_t ref, std::string const& path, std::string& error) {
    std::int32_t bin_count = 0;
    if (!reader.read(bin_count)) {
        return false;
    }
    std::cout << std::endl;
    std::cout << "Ref " << ref << " has " << bin_count << " bins" << std::endl;
    std::int64_t real_chunks = 0;
    for (std::int32_t bin = 0; bin < bin_count; ++bin) {
        if (!print_bin(reader, ref, real_chunks, path, error)) {
            return false;
        }
    }
    std::cout << "Ref " << ref << " has " << real_chunks << " total real chunks" << std::endl;
    std::int32_t interval_count = 0;
    if (!reader.read(interval_count)) {
        return false;
    }
    std::cout << "Ref " << ref << " has " << interval_count << " linear intervals" << std::endl;
    for (std::int32_t k = 0; k < interval_count; ++k) {
        std::uint64_t offset = 0;
        if (!reader.read(offset)) {
            return false;
        }
        std::uint64_t const window = LINEAR_WINDOW * static_cast<std::uint64_t>(k);
        std::cout << "Linear file offset " << file_offset(offset) << " block offset " << block_offset(offset) << " ("
                  << window << " - " << window + LINEAR_WINDOW - 1 << ")" << std::endl;
    }
    return true;
}

}  // namespace

bool print_index_from_file(std::string const& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = "Cannot open index file " + path;
        return false;
    }
    IndexReader reader(in, path, error);
    char magic[4];
    std::int32_t reference_count = 0;
    // Reading `magic` through the template takes sizeof(char[4]) = 4 bytes.
    if (!reader.read(magic) || !reader.read(reference_count)) {
        return false;
    }
    if (std::memcmp(magic, "BAI\1", 4) != 0) {
        error = "Encountered malformed BAI header in file " + path;
        return false;
    }
    std::cout << "n_ref is " << reference_count << std::endl;
    for (std::int32_t ref = 0; ref < reference_count; ++ref) {
        if (!print_reference(reader, ref, path, error)) {
            return false;
        }
    }
    std::uint64_t no_coordinate_count = 0;
    // The trailing count is optional, so it is read directly from the stream rather than through
    // IndexReader, which would treat its absence as truncation. Zero bytes here is a complete
    // file; a partial value is truncation.
    in.read(reinterpret_cast<char*>(&no_coordinate_count), sizeof(no_coordinate_count));
    auto const tail = static_cast<std::size_t>(in.gcount());
    if (tail == sizeof(no_coordinate_count)) {
        std::cout << "Got n_no_coor " << no_coordinate_count << std::endl;
        if (in.peek() != std::char_traits<char>::eof()) {
            // Extra bytes after the count are reported, but the dump still counts as a success.
            std::cout << "Error: more bytes available in the index file!" << std::endl;
        }
    } else if (tail > 0) {
        error = "Encountered truncated index file " + path;
        return false;
    }
    return true;
}

}  // namespace plim::bam::util
