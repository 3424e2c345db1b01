// Conversion of a BamRecord to and from one binary BAM alignment record.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "plim/bam/bam_record.h"
#include "plim/bam/sam_codes.h"
#include "plim/bam/sam_line_conversion.h"

namespace plim::bam {

namespace {

// The writer and reader copy host integers and CIGAR words byte for byte, so the layout matches
// the file only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BAM data is little-endian");

// The fixed part of a record, block_size included.
constexpr std::uint64_t FIXED_RECORD_BYTES = 36;
// l_read_name is 8 bits wide and counts the terminating NUL.
constexpr std::size_t MAX_READ_NAME_LENGTH = 254;
// n_cigar_op is written as a 16-bit field, so this is the most operations it can count.
constexpr std::size_t MAX_CIGAR_OPS = 65535;

// Returns the value bytes that follow the two tag bytes and the type byte. Z and H include their
// NUL, and B adds one subtype byte and a 4-byte count, so a B array of three 'S' values takes 5 +
// 6 = 11 bytes.
std::uint64_t aux_value_size(AuxData const& aux) {
    switch (aux.type) {
        case 'A':
            return 1;
        case 'Z':
        case 'H':
            return std::any_cast<std::string const&>(aux.value).size() + 1;
        case 'B':
            return 5 + std::any_cast<AuxNumericalArray const&>(aux.value).data.size();
        default:
            // The numeric scalars are as wide as one element of a B array of
            // their type; anything else has no size.
            return aux_array_element_size(aux.type);
    }
}

// Fixed-size writer over a vector sized beforehand; running out of room is a
// bug in the size computation, hence an exception rather than a result.
class RecordWriter {
public:
    explicit RecordWriter(std::vector<std::uint8_t>& output) : m_output(output) {}

    // Written as a subtraction because the offset never passes the size, so it cannot wrap the way
    // offset + count could.
    void put_bytes(void const* bytes, std::size_t count) {
        if (count > m_output.size() - m_offset) {
            throw std::runtime_error("Hit end of buffer while writing data");
        }
        // memcpy must not get the pointer of an empty vector, even for zero bytes.
        if (count > 0) {
            std::memcpy(m_output.data() + m_offset, bytes, count);
        }
        m_offset += count;
    }

    // The width written is the width of T, so callers cast each field to its exact on-disk type
    // first.
    template <typename T>
    void put(T value) {
        put_bytes(&value, sizeof(T));
    }

    std::size_t offset() const { return m_offset; }

private:
    std::vector<std::uint8_t>& m_output;
    std::size_t m_offset = 0;
};

// For every type known to aux_value_size it writes exactly that many bytes, which keeps the writer
// in step with the precomputed record size.
void write_aux_value(RecordWriter& writer, AuxData const& aux) {
    switch (aux.type) {
        case 'A': writer.put(std::any_cast<char>(aux.value)); break;
        case 'c': writer.put(std::any_cast<std::int8_t>(aux.value)); break;
        case 'C': writer.put(std::any_cast<std::uint8_t>(aux.value)); break;
        case 's': writer.put(std::any_cast<std::int16_t>(aux.value)); break;
        case 'S': writer.put(std::any_cast<std::uint16_t>(aux.value)); break;
        case 'i': writer.put(std::any_cast<std::int32_t>(aux.value)); break;
        case 'I': writer.put(std::any_cast<std::uint32_t>(aux.value)); break;
        case 'f': writer.put(std::any_cast<float>(aux.value)); break;
        case 'Z':
        case 'H': {
            auto const& text = std::any_cast<std::string const&>(aux.value);
            writer.put_bytes(text.c_str(), text.size() + 1);
            break;
        }
        // Subtype, then the 4-byte count, then the raw elements; check_serialisable has already
        // tied data.size() to count times the element width.
        case 'B': {
            auto const& array = std::any_cast<AuxNumericalArray const&>(aux.value);
            writer.put(array.subtype);
            writer.put(array.count);
            writer.put_bytes(array.data.data(), array.data.size());
            break;
        }
        default:
            // Counted as 0 bytes, so the record has no room left for it.
            writer.put_bytes("?", 1);
            break;
    }
}

// What the binary format cannot hold faithfully is refused here rather than
// written truncated or inconsistent.
bool check_serialisable(BamRecord const& record, std::string& error) {
    if (record.read_name.size() > MAX_READ_NAME_LENGTH) {
        error = "Read name too long to serialise: " + std::to_string(record.read_name.size()) + " characters";
        return false;
    }
    if (record.read_name.find('\0') != std::string::npos) {
        // Readers take the name up to its first NUL.
        error = "Read name contains a NUL character";
        return false;
    }
    if (record.cigar.size() > MAX_CIGAR_OPS) {
        error = "Too many CIGAR operations to serialise: " + std::to_string(record.cigar.size());
        return false;
    }
    // Two bases per byte, so l_seq 5 needs (5 + 1) / 2 = 3 sequence bytes and 5 quality bytes, and
    // l_seq 0 needs none of either.
    if (record.l_seq < 0 || record.seq.size() != (static_cast<std::uint64_t>(record.l_seq) + 1) / 2 ||
        record.qual.size() != static_cast<std::uint64_t>(record.l_seq)) {
        error = "Sequence or qualities do not match the sequence length";
        return false;
    }
    for (auto const& aux : record.aux) {
        // The tag is later written as exactly two bytes, so any other length would shift every
        // field after it.
        if (aux.tag.size() != 2) {
            error = "Invalid auxiliary tag '" + aux.tag + "' in alignment record";
            return false;
        }
        if ((aux.type == 'Z' || aux.type == 'H') &&
            std::any_cast<std::string const&>(aux.value).find('\0') != std::string::npos) {
            // The terminator would end the text early and shift every later field.
            error = "Text of auxiliary field " + aux.tag + " contains a NUL character";
            return false;
        }
        if (aux.type == 'B') {
            auto const& array = std::any_cast<AuxNumericalArray const&>(aux.value);
            std::size_t const element_size = aux_array_element_size(array.subtype);
            // Example: a count of 3 with subtype 'i' (4 bytes) needs exactly 12 data bytes. The
            // product is formed in 64 bits so that a large count cannot wrap.
            if (element_size == 0 || array.data.size() != std::uint64_t{array.count} * element_size) {
                error = "Invalid auxiliary array in alignment record";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// The steps are: validate, compute the exact byte count, check it against the int32 block_size,
// allocate a zeroed buffer, write the fields in BAM layout order, and confirm that every byte was
// filled.
bool BamRecord::serialise(std::vector<std::uint8_t>& output, std::string& error) const {
    if (!check_serialisable(*this, error)) {
        return false;
    }
    // The 36 fixed bytes include block_size. For name "r1", 2 CIGAR ops and l_seq 5 this gives 36
    // + 3 + 8 + 3 + 5 = 55.
    std::uint64_t size = FIXED_RECORD_BYTES + read_name.size() + 1 + 4 * std::uint64_t{cigar.size()} + seq.size() +
                         qual.size();
    for (auto const& field : aux) {
        std::uint64_t const value_size = aux_value_size(field);
        // A field whose value size is 0 adds neither a value nor its 3 tag and type bytes.
        if (value_size > 0) {
            size += 3 + value_size;
        }
    }
    // block_size excludes its own 4 bytes and is a signed 32-bit field, so the rest of the record
    // must fit in INT32_MAX.
    if (size - 4 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        error = "Alignment record too large to serialise";
        return false;
    }
    // The buffer replaces whatever output held, and the writer fills it in place from offset 0.
    output.assign(size, 0);
    RecordWriter writer(output);
    // The record length after this field, e.g. 51 for the 55-byte example.
    writer.put(static_cast<std::int32_t>(size - 4));
    writer.put(ref_id);
    writer.put(pos);
    // l_read_name counts the NUL, so "r1" is written as 3.
    writer.put(static_cast<std::uint8_t>(read_name.size() + 1));
    writer.put(mapq);
    writer.put(bin);
    writer.put(static_cast<std::uint16_t>(cigar.size()));
    writer.put(flag);
    writer.put(l_seq);
    writer.put(next_ref_id);
    writer.put(next_pos);
    writer.put(tlen);
    writer.put_bytes(read_name.c_str(), read_name.size() + 1);
    writer.put_bytes(cigar.data(), cigar.size() * sizeof(std::uint32_t));
    writer.put_bytes(seq.data(), seq.size());
    writer.put_bytes(qual.data(), qual.size());
    for (auto const& field : aux) {
        writer.put_bytes(field.tag.data(), 2);
        writer.put(field.type);
        write_aux_value(writer, field);
    }
    // The writer throws when it runs past the end; this check catches the opposite case, where
    // fewer bytes were written than were counted.
    if (writer.offset() != output.size()) {
        error = "Write buffer was not fully used when serialising SAM line";
        return false;
    }
    return true;
}

namespace {

// Failures of the record's content, as opposed to running out of bytes.
struct RecordError {
    char const* message;
};

// Reads the two tag bytes, the type char, then a value whose form depends on the type. record_end
// is consulted only for B arrays. Content errors are thrown as RecordError, and errors from the
// buffer itself go on to deserialise's handlers.
AuxData read_aux_field(io::IOBuffer& buffer, std::size_t record_end) {
    AuxData aux;
    auto const* tag = buffer.get_bytes(2);
    aux.tag.assign(reinterpret_cast<char const*>(tag), 2);
    aux.type = buffer.get<char>();
    switch (aux.type) {
        case 'A': aux.value = buffer.get<char>(); break;
        case 'c': aux.value = buffer.get<std::int8_t>(); break;
        case 'C': aux.value = buffer.get<std::uint8_t>(); break;
        case 's': aux.value = buffer.get<std::int16_t>(); break;
        case 'S': aux.value = buffer.get<std::uint16_t>(); break;
        case 'i': aux.value = buffer.get<std::int32_t>(); break;
        case 'I': aux.value = buffer.get<std::uint32_t>(); break;
        case 'f': aux.value = buffer.get<float>(); break;
        case 'Z':
        case 'H': {
            // Looks for the terminator between the cursor and the end of the buffer, then consumes
            // length + 1 bytes so that the cursor lands past it; "AB\0" yields "AB" and advances
            // 3.
            auto const* start = buffer.data() + buffer.offset();
            auto const* nul = static_cast<std::uint8_t const*>(std::memchr(start, 0, buffer.remaining()));
            if (nul == nullptr) {
                buffer.get_bytes(buffer.remaining() + 1);  // throws: no terminator before the end
            }
            auto const length = static_cast<std::size_t>(nul - start);
            aux.value = std::string(reinterpret_cast<char const*>(buffer.get_bytes(length + 1)), length);
            break;
        }
        case 'B': {
            AuxNumericalArray array;
            array.subtype = buffer.get<char>();
            std::size_t const element_size = aux_array_element_size(array.subtype);
            if (element_size == 0) {
                throw RecordError{"Invalid auxiliary data type found in alignment record"};
            }
            array.count = buffer.get<std::uint32_t>();
            // The count is widened before multiplying, so 4294967295 elements of 4 bytes do not
            // wrap.
            std::uint64_t const bytes = std::uint64_t{array.count} * element_size;
            // Bounding the array by the record end before get_bytes refuses a huge count from
            // damaged data before anything is copied. The first clause keeps record_end - offset
            // from going below zero.
            if (buffer.offset() > record_end || bytes > record_end - buffer.offset()) {
                throw RecordError{"BAM file block length mismatch in file"};
            }
            auto const* data = buffer.get_bytes(static_cast<std::size_t>(bytes));
            array.data.assign(data, data + bytes);
            aux.value = std::move(array);
            break;
        }
        default:
            throw RecordError{"Invalid auxiliary data type found in alignment record"};
    }
    return aux;
}

}  // namespace

// Decodes into a local record, so *this changes only after the fixed fields, the variable parts
// sized by them, the aux fields up to record_end and the SAM line have all succeeded.
bool BamRecord::deserialise(io::IOBuffer& buffer, std::vector<RefSeq> const& references, std::string& error) {
    BamRecord record;
    std::size_t const start = buffer.offset();
    try {
        auto const block_size = buffer.get<std::int32_t>();
        record.ref_id = buffer.get<std::int32_t>();
        record.pos = buffer.get<std::int32_t>();
        auto const name_length = buffer.get<std::uint8_t>();
        record.mapq = buffer.get<std::uint8_t>();
        record.bin = buffer.get<std::uint16_t>();
        auto const op_count = buffer.get<std::uint16_t>();
        record.flag = buffer.get<std::uint16_t>();
        record.l_seq = buffer.get<std::int32_t>();
        record.next_ref_id = buffer.get<std::int32_t>();
        record.next_pos = buffer.get<std::int32_t>();
        record.tlen = buffer.get<std::int32_t>();
        // Checked before l_seq is used as a byte count for the sequence and qualities.
        if (record.l_seq < 0) {
            error = "Negative sequence length found in alignment record";
            return false;
        }
        // A negative block_size puts the end before the start, which the
        // final position check reports.
        std::int64_t const signed_end = static_cast<std::int64_t>(start) + 4 + block_size;
        // Example: start 0 with block_size -10 gives -6, clamped to 0; the aux loop then never
        // runs, and the cursor at 36 differs from 0, so a length mismatch is reported.
        std::size_t const record_end = signed_end < 0 ? 0 : static_cast<std::size_t>(signed_end);

        auto const* name = reinterpret_cast<char const*>(buffer.get_bytes(name_length));
        // The stored length counts the NUL, so "r1\0" with length 3 yields "r1"; without a NUL all
        // name_length bytes are kept.
        record.read_name.assign(name, strnlen(name, name_length));

        auto const* ops = buffer.get_bytes(std::size_t{op_count} * sizeof(std::uint32_t));
        record.cigar.resize(op_count);
        if (op_count > 0) {
            std::memcpy(record.cigar.data(), ops, std::size_t{op_count} * sizeof(std::uint32_t));
        }
        // The span is not stored in the binary record, so it is recomputed from the decoded CIGAR.
        record.reference_span = util::cigar_reference_span(record.cigar.data(), record.cigar.size());

        auto const bases = static_cast<std::size_t>(record.l_seq);
        auto const* seq = buffer.get_bytes((bases + 1) / 2);
        record.seq.assign(seq, seq + (bases + 1) / 2);
        // With l_seq 0 no quality bytes are read and qual stays empty, which is what
        // check_serialisable expects for a zero length.
        if (bases > 0) {
            auto const* qual = buffer.get_bytes(bases);
            record.qual.assign(qual, qual + bases);
        }

        // A field that straddles record_end leaves the cursor beyond it, and the equality check
        // below reports that.
        while (buffer.offset() < record_end) {
            record.aux.push_back(read_aux_field(buffer, record_end));
        }
        if (buffer.offset() != record_end) {
            error = "BAM file block length mismatch in file";
            return false;
        }
    } catch (RecordError const& failure) {
        error = failure.message;
        return false;
    } catch (std::runtime_error const& failure) {
        error = std::string("Reached end of uncompressed BAM buffer unexpectedly while extracting data: ") +
                failure.what();
        return false;
    }

    // The SAM text is built from the decoded fields and the reference list; if that fails, *this
    // still holds its previous content.
    std::string sam_error;
    if (!util::update_sam_line(references, record, sam_error)) {
        error = "SAM line generation failed: " + sam_error;
        return false;
    }
    *this = std::move(record);
    return true;
}

}  // namespace plim::bam
