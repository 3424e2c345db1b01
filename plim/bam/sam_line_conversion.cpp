/*
 * Converts between one SAM text line and the binary fields of a BamRecord in both directions.
 * Parsing splits the eleven mandatory tab-separated fields, packs CIGAR and sequence through the
 * code tables, derives span and bin, resolves reference names against the given list and turns
 * each optional field into an AuxData entry. Rebuilding walks the fields back to text, restoring a
 * long CIGAR from its CG array when the binary CIGAR is the soft-clip placeholder. Failures return
 * false with a message in error, though a few helpers throw.
 */
#include "plim/bam/sam_line_conversion.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "plim/bam/sam_codes.h"
#include "plim/bam/sam_number_text.h"

namespace plim::bam::util {

namespace {

// QNAME, FLAG, RNAME, POS, MAPQ, CIGAR, RNEXT, PNEXT, TLEN, SEQ and QUAL, in that order; the
// structured binding in parse_sam_line_to_bam_record depends on it.
constexpr std::size_t MANDATORY_FIELD_COUNT = 11;
// n_cigar_op of a binary record has 16 bits.
constexpr std::size_t MAX_BINARY_CIGAR_OPS = 65535;

// Number at the start of `text` by the prefix rule, or 0 when there is none in range.
template <typename T>
T leading_number_or_zero(std::string_view text) {
    T value = 0;
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // from_chars stops at the first non-digit, so "12abc" gives 12, while no leading digit (a '+'
    // or a space included) or a value outside T, such as 70000 or "-1" for uint16, gives 0.
    return result.ec == std::errc() ? value : T{0};
}

[[noreturn]] void throw_parse_failure(std::string_view text) {
    throw std::runtime_error("Failed to parse: " + std::string(text));
}

template <typename T>
T parse_array_element(std::string_view text) {
    // Float and int32 elements use the same from_chars helper as the f aux type; the other integer
    // types need a base-10 number at the start that fits T, or a runtime_error is thrown.
    if constexpr (std::is_same_v<T, float>) {
        return from_chars<float>(text);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return from_chars<int>(text);
    } else {
        T value = 0;
        auto const result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
        if (result.ec != std::errc()) {
            throw_parse_failure(text);
        }
        return value;
    }
}

template <typename T>
void fill_array(std::string_view elements, std::vector<std::uint8_t>& data) {
    // data already holds one zeroed slot per comma of the whole value, which equals the element
    // count after the subtype, so "c,1,2,3" gives three slots and this loop fills slots 0 to 2
    // without running past them.
    std::size_t index = 0;
    while (true) {
        std::size_t const comma = elements.find(',');
        std::string_view const element = elements.substr(0, comma);
        // An empty element between two commas reaches the parser and throws.
        T const value = parse_array_element<T>(element);
        std::memcpy(data.data() + index * sizeof(T), &value, sizeof(T));
        ++index;
        if (comma == std::string_view::npos) {
            return;
        }
        elements.remove_prefix(comma + 1);
        // A trailing comma ends the list and leaves the last element zero.
        if (elements.empty()) {
            return;
        }
    }
}

bool parse_array(std::string_view field, std::string_view value_text, AuxNumericalArray& array, std::string& error) {
    if (value_text.empty()) {
        error = "Invalid aux data detected: " + std::string(field);
        return false;
    }
    // value_text is everything after "B:", e.g. "i,5,-6": subtype 'i', two commas, so count 2 and
    // eight bytes of data.
    array.subtype = value_text[0];
    std::size_t const commas = static_cast<std::size_t>(std::count(value_text.begin(), value_text.end(), ','));
    if (commas > std::numeric_limits<std::uint32_t>::max()) {
        error = "Invalid aux data detected: " + std::string(field);
        return false;
    }
    array.count = static_cast<std::uint32_t>(commas);
    // A bare subtype such as "i" is an empty array, accepted before the subtype is checked.
    if (commas == 0) {
        return true;
    }
    // A size of 0 marks a subtype this code cannot lay out.
    std::size_t const element_size = aux_array_element_size(array.subtype);
    if (element_size == 0) {
        error = std::string("Invalid auxiliary array subtype '") + array.subtype + "' found in alignment record";
        return false;
    }
    array.data.assign(commas * element_size, 0);
    // find cannot return npos here because commas is nonzero; elements starts after the subtype's
    // comma, and for "i," it is empty and the one slot stays zero.
    std::string_view const elements = value_text.substr(value_text.find(',') + 1);
    if (elements.empty()) {
        return true;
    }
    switch (array.subtype) {
        case 'c': fill_array<std::int8_t>(elements, array.data); break;
        case 'C': fill_array<std::uint8_t>(elements, array.data); break;
        case 's': fill_array<std::int16_t>(elements, array.data); break;
        case 'S': fill_array<std::uint16_t>(elements, array.data); break;
        case 'i': fill_array<std::int32_t>(elements, array.data); break;
        case 'I': fill_array<std::uint32_t>(elements, array.data); break;
        default: fill_array<float>(elements, array.data); break;
    }
    return true;
}

bool parse_aux_field(std::string_view field, BamRecord& record, std::string& error) {
    // A field needs a two-character tag, a colon, a type letter and a second colon, so "XY:Z:"
    // passes with an empty value; types A and B reject an empty value themselves.
    if (field.size() < 5 || field[2] != ':' || field[4] != ':') {
        error = "Invalid aux data detected: " + std::string(field);
        return false;
    }
    AuxData aux;
    aux.tag = std::string(field.substr(0, 2));
    aux.type = field[3];
    std::string_view const value_text = field.substr(5);
    switch (aux.type) {
        case 'A':
            if (value_text.empty()) {
                error = "Invalid aux data detected: " + std::string(field);
                return false;
            }
            // Only the first character is kept: "XA:A:xyz" stores 'x'.
            aux.value = value_text[0];
            break;
        case 'i': {
            // Integer fields carry every BAM integer type; values above
            // INT32_MAX can only have come from a uint32 field.
            std::int64_t const value = sam_integer_from_chars(value_text);
            if (value > std::numeric_limits<std::int32_t>::max()) {
                aux.type = 'I';
                aux.value = static_cast<std::uint32_t>(value);
            } else {
                aux.value = static_cast<std::int32_t>(value);
            }
            break;
        }
        case 'f':
            aux.value = from_chars<float>(value_text);
            break;
        case 'Z':
        case 'H':
            aux.value = std::string(value_text);
            break;
        case 'B': {
            AuxNumericalArray array;
            if (!parse_array(field, value_text, array, error)) {
                return false;
            }
            aux.value = std::move(array);
            break;
        }
        default:
            error = std::string("Invalid auxiliary data type) '") + aux.type + "' found in alignment record";
            return false;
    }
    record.aux.push_back(std::move(aux));
    return true;
}

// Length goes in the high 28 bits and the code in the low 4: 10M gives (10 << 4) | 0 = 160.
// Callers keep length within CIGAR_MAX_OP_LENGTH so no bits are lost in the cast.
std::uint32_t make_op(std::uint64_t length, std::uint32_t code) {
    return static_cast<std::uint32_t>(length << 4) | code;
}

bool pack_cigar_string(std::string_view cigar,
                       BamRecord& record,
                       std::uint64_t& span,
                       std::size_t sequence_length,
                       std::string& error) {
    // A missing CIGAR has no ops and a span of 1, the value cigar_reference_span gives for zero
    // ops.
    if (cigar == "*") {
        span = 1;
        return true;
    }
    auto const invalid_cigar = [&]() {
        error = "Invalid cigar string detected: '" + std::string(cigar) + "'";
        return false;
    };
    span = 0;
    std::vector<std::uint32_t> ops;
    ops.reserve(cigar.size() / 2);
    std::size_t position = 0;
    while (position < cigar.size()) {
        std::uint64_t length = 0;
        std::size_t const digits_start = position;
        while (position < cigar.size() && cigar[position] >= '0' && cigar[position] <= '9') {
            length = length * 10 + static_cast<std::uint64_t>(cigar[position] - '0');
            // Checked after every digit, so length never exceeds 28 bits and the multiplication
            // cannot overflow: "268435456M" is refused.
            if (length > CIGAR_MAX_OP_LENGTH) {
                return invalid_cigar();
            }
            ++position;
        }
        // Rejects a letter with no digits before it, as in "M5", and trailing digits with no
        // letter, as in "5M3".
        if (position == digits_start || position == cigar.size()) {
            return invalid_cigar();
        }
        char const letter = cigar[position++];
        std::int16_t const code = CIGAR_OP_CODES_MAP[static_cast<unsigned char>(letter)];
        if (code < 0) {
            error = std::string("Invalid cigar op detected: '") + letter + "'";
            return false;
        }
        ops.push_back(make_op(length, static_cast<std::uint32_t>(code)));
        // For "5M2I3D" the span is 5 + 3 = 8; I, S, H and P add nothing.
        if (cigar_op_consumes_reference(static_cast<std::uint32_t>(code))) {
            span += length;
        }
    }
    if (ops.size() > MAX_BINARY_CIGAR_OPS) {
        // The ops go to a CG array and a placeholder of the sequence soft-clipped
        // over the whole span takes their place.
        if (sequence_length > CIGAR_MAX_OP_LENGTH || span > CIGAR_MAX_OP_LENGTH) {
            return invalid_cigar();
        }
        AuxNumericalArray array;
        array.subtype = 'I';
        array.count = static_cast<std::uint32_t>(ops.size());
        array.data.resize(ops.size() * sizeof(std::uint32_t));
        std::memcpy(array.data.data(), ops.data(), array.data.size());
        AuxData aux;
        aux.tag = "CG";
        aux.type = 'B';
        aux.value = std::move(array);
        record.aux.push_back(std::move(aux));
        ops = {make_op(sequence_length, CIGAR_OP_SOFT_CLIP), make_op(span, CIGAR_OP_REF_SKIP)};
    }
    record.cigar = std::move(ops);
    return true;
}

bool pack_seq_string(std::string_view text, std::vector<std::uint8_t>& seq, std::string& error) {
    // Two bases per byte, the first in the high nibble; an odd length leaves the last low nibble
    // 0, so "ACG" packs to 0x12, 0x40.
    seq.assign((text.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::int16_t const code = SEQ_CODES_MAP[static_cast<unsigned char>(text[i])];
        if (code < 0) {
            error = "Invalid sequence code detected";
            return false;
        }
        seq[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? code << 4 : code);
    }
    return true;
}

// Linear search where the first matching name wins; an unknown name gives -1, which the parser
// stores without complaint.
int get_ref_index(std::vector<RefSeq> const& references, std::string_view name) {
    for (std::size_t i = 0; i < references.size(); ++i) {
        if (references[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

template <typename T>
void append_number(std::string& text, T value) {
    // 24 bytes hold any 64-bit integer with its sign (at most 20 characters), so to_chars does not
    // fail and result.ptr marks the end of the digits.
    char digits[24];
    auto const result = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, result.ptr);
}

bool append_ops(std::string& text, std::uint32_t const* ops, std::size_t count, std::string& error) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t const code = ops[i] & 0xFU;
        // Codes 9 to 15 have no letter; ops before the bad one are already in text when false is
        // returned.
        if (code >= CIGAR_OP_COUNT) {
            error = "Invalid cigar op code encountered: " + std::to_string(code);
            return false;
        }
        append_number(text, ops[i] >> 4);
        text.push_back(CIGAR_OP_LETTERS[code]);
    }
    return true;
}

bool is_usable_cg_field(AuxData const& aux) {
    if (aux.tag != "CG" || aux.type != 'B') {
        return false;
    }
    auto const& array = std::any_cast<AuxNumericalArray const&>(aux.value);
    // An empty array would leave the CIGAR field empty; the placeholder stands then.
    return (array.subtype == 'I' || array.subtype == 'i') && array.count > 0 &&
           array.data.size() == std::uint64_t{4} * array.count;
}

bool unpack_cigar_string(BamRecord const& record, std::string& text, bool& cg_used, std::string& error) {
    cg_used = false;
    if (record.cigar.empty()) {
        text.push_back('*');
        return true;
    }
    std::uint32_t const first = record.cigar.front();
    // The parser's placeholder starts with a soft clip covering the whole sequence; with l_seq
    // 100, a first op of 100S triggers the CG lookup, while 20S does not.
    bool const placeholder = (first & 0xFU) == CIGAR_OP_SOFT_CLIP &&
                             static_cast<std::int64_t>(first >> 4) >= static_cast<std::int64_t>(record.l_seq);
    if (placeholder) {
        for (auto const& aux : record.aux) {
            if (is_usable_cg_field(aux)) {
                auto const& array = std::any_cast<AuxNumericalArray const&>(aux.value);
                std::vector<std::uint32_t> ops(array.count);
                std::memcpy(ops.data(), array.data.data(), array.data.size());
                cg_used = true;
                return append_ops(text, ops.data(), ops.size(), error);
            }
        }
    }
    return append_ops(text, record.cigar.data(), record.cigar.size(), error);
}

bool reference_name(std::vector<RefSeq> const& references, std::int32_t index, std::string_view& name, std::string& error) {
    // -1 is the unmapped index and writes "*"; the returned view points into references and lives
    // only as long as it.
    if (index == -1) {
        name = "*";
        return true;
    }
    if (index < -1 || static_cast<std::size_t>(index) >= references.size()) {
        error = "Invalid reference index encountered: " + std::to_string(index);
        return false;
    }
    name = references[static_cast<std::size_t>(index)].name;
    return true;
}

template <typename T>
void append_array_elements(std::string& text, AuxNumericalArray const& array) {
    for (std::uint32_t i = 0; i < array.count; ++i) {
        T value;
        std::memcpy(&value, array.data.data() + std::size_t{i} * sizeof(T), sizeof(T));
        text.push_back(',');
        if constexpr (std::is_same_v<T, float>) {
            text.append(float_to_stripped_string(value));
        } else {
            append_number(text, static_cast<std::int64_t>(value));
        }
    }
}

bool append_array(std::string& text, AuxNumericalArray const& array, std::string& error) {
    text.append("B:");
    text.push_back(array.subtype);
    if (array.count == 0) {
        return true;
    }
    std::size_t const element_size = aux_array_element_size(array.subtype);
    if (element_size == 0) {
        error = std::string("Invalid auxiliary array subtype encountered: ") + array.subtype;
        return false;
    }
    // A data buffer shorter than count elements throws instead of being read past; extra trailing
    // bytes are ignored.
    if (std::uint64_t{array.count} * element_size > array.data.size()) {
        throw std::runtime_error("Hit end of buffer while extracting data");
    }
    switch (array.subtype) {
        case 'c': append_array_elements<std::int8_t>(text, array); break;
        case 'C': append_array_elements<std::uint8_t>(text, array); break;
        case 's': append_array_elements<std::int16_t>(text, array); break;
        case 'S': append_array_elements<std::uint16_t>(text, array); break;
        case 'i': append_array_elements<std::int32_t>(text, array); break;
        case 'I': append_array_elements<std::uint32_t>(text, array); break;
        default: append_array_elements<float>(text, array); break;
    }
    return true;
}

bool append_aux_value(std::string& text, AuxData const& aux, std::string& error) {
    // The stored value must have the C++ type named by aux.type, or std::any_cast throws
    // std::bad_any_cast.
    switch (aux.type) {
        case 'A':
            text.append("A:");
            text.push_back(std::any_cast<char>(aux.value));
            return true;
        // SAM has one integer type, so every width is written as "i:"; parsing it back yields 'i',
        // or 'I' above INT32_MAX, so a 'C' value of 200 returns as 'i'.
        case 'c': text.append("i:"); append_number(text, std::any_cast<std::int8_t>(aux.value)); return true;
        case 'C': text.append("i:"); append_number(text, std::any_cast<std::uint8_t>(aux.value)); return true;
        case 's': text.append("i:"); append_number(text, std::any_cast<std::int16_t>(aux.value)); return true;
        case 'S': text.append("i:"); append_number(text, std::any_cast<std::uint16_t>(aux.value)); return true;
        case 'i': text.append("i:"); append_number(text, std::any_cast<std::int32_t>(aux.value)); return true;
        case 'I': text.append("i:"); append_number(text, std::any_cast<std::uint32_t>(aux.value)); return true;
        case 'f':
            text.append("f:");
            text.append(float_to_stripped_string(std::any_cast<float>(aux.value)));
            return true;
        case 'Z':
        case 'H':
            text.push_back(aux.type);
            text.push_back(':');
            text.append(std::any_cast<std::string const&>(aux.value));
            return true;
        case 'B':
            return append_array(text, std::any_cast<AuxNumericalArray const&>(aux.value), error);
        default:
            error = std::string("Invalid auxiliary data type encountered: ") + aux.type;
            return false;
    }
}

}  // namespace

bool parse_sam_line_to_bam_record(std::string const& line,
                                  BamRecord& record,
                                  std::vector<RefSeq> const& references,
                                  std::string& error) {
    std::string_view fields[MANDATORY_FIELD_COUNT];
    std::string_view optional_text;
    bool has_optional = false;
    {
        std::string_view rest = line;
        // A line with fewer than eleven fields leaves the later views empty, which the check below
        // rejects as malformed.
        for (std::size_t i = 0; i < MANDATORY_FIELD_COUNT; ++i) {
            std::size_t const tab = rest.find('\t');
            fields[i] = rest.substr(0, tab);
            if (tab == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(tab + 1);
            // Optional text is recorded only when a tab follows the eleventh field; a tab with
            // nothing after it yields an empty optional field that parse_aux_field refuses.
            if (i + 1 == MANDATORY_FIELD_COUNT) {
                optional_text = rest;
                has_optional = true;
            }
        }
    }
    auto const& [qname, flag, rname, pos, mapq, cigar, rnext, pnext, tlen, seq, qual] = fields;

    // record is written field by field before validation, so it is left partly filled when false
    // is returned.
    record.read_name = std::string(qname);
    record.flag = leading_number_or_zero<std::uint16_t>(flag);
    std::int32_t const position = leading_number_or_zero<std::int32_t>(pos);
    std::int32_t const mapping_quality = leading_number_or_zero<std::int32_t>(mapq);
    std::int32_t const next_position = leading_number_or_zero<std::int32_t>(pnext);
    record.tlen = leading_number_or_zero<std::int32_t>(tlen);

    if (qname.empty() || rname.empty() || cigar.empty() || rnext.empty() || seq.empty() || qual.empty() ||
        (qual.size() != seq.size() && qual != "*")) {
        error = "Malformed SAM line detected";
        return false;
    }

    // SAM positions are 1-based; 64-bit arithmetic keeps the most negative
    // position from overflowing, which then wraps like the other int32 fields.
    record.next_pos = static_cast<std::int32_t>(static_cast<std::int64_t>(next_position) - 1);
    record.pos = static_cast<std::int32_t>(static_cast<std::int64_t>(position) - 1);
    // Only the low byte is kept: a MAPQ of 300 becomes 300 & 0xFF = 44.
    record.mapq = static_cast<std::uint8_t>(mapping_quality & 0xFF);

    std::uint64_t span = 0;
    if (!pack_cigar_string(cigar, record, span, seq.size(), error)) {
        return false;
    }
    record.reference_span = span;
    // An unmapped read at POS 0 has pos -1 and span 1, so begin and end are both -1; -1 >> 14 is
    // -1 on both ends and the bin is 4681 - 1 = 4680.
    record.bin = compute_bin(record.pos, span);

    record.ref_id = get_ref_index(references, rname);
    // RNEXT "=" names the same reference as RNAME; a name not in references gives -1 rather than
    // an error.
    record.next_ref_id = get_ref_index(references, rnext == "=" ? rname : rnext);

    if (seq == "*") {
        record.l_seq = 0;
    } else {
        // l_seq is a signed 32-bit field, so longer sequences are refused.
        if (seq.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            error = "Malformed SAM line detected";
            return false;
        }
        record.l_seq = static_cast<std::int32_t>(seq.size());
        if (!pack_seq_string(seq, record.seq, error)) {
            return false;
        }
    }
    if (record.l_seq > 0) {
        if (qual == "*") {
            // A QUAL of "*" becomes 0xFF for every base, the marker update_sam_line tests on the
            // first byte; otherwise each Phred+33 character has 33 subtracted, 'I' giving 40.
            record.qual.assign(seq.size(), 0xFF);
        } else {
            record.qual.resize(qual.size());
            for (std::size_t i = 0; i < qual.size(); ++i) {
                record.qual[i] = static_cast<std::uint8_t>(static_cast<unsigned char>(qual[i]) - 33U);
            }
        }
    }

    if (has_optional) {
        std::string_view rest = optional_text;
        while (true) {
            std::size_t const tab = rest.find('\t');
            if (!parse_aux_field(rest.substr(0, tab), record, error)) {
                return false;
            }
            if (tab == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(tab + 1);
        }
    }

    record.sam_line = line;
    return true;
}

bool update_sam_line(std::vector<RefSeq> const& references, BamRecord& record, std::string& error) {
    // SEQ needs (l_seq + 1) / 2 packed bytes and QUAL l_seq bytes, e.g. 3 and 5 for five bases,
    // before any byte is read.
    if (record.l_seq < 0 || record.seq.size() < (static_cast<std::uint64_t>(record.l_seq) + 1) / 2 ||
        (record.l_seq > 0 && record.qual.size() < static_cast<std::uint64_t>(record.l_seq))) {
        error = "Sequence or qualities shorter than the sequence length";
        return false;
    }
    std::string_view rname;
    std::string_view rnext;
    if (!reference_name(references, record.next_ref_id, rnext, error) ||
        !reference_name(references, record.ref_id, rname, error)) {
        return false;
    }
    // Equal known references are written as "=", the form the parser expands back to RNAME.
    if (rnext != "*" && rnext == rname) {
        rnext = "=";
    }

    std::string line;
    std::size_t const bases = static_cast<std::size_t>(record.l_seq);
    // Only a size hint: two bytes per base for SEQ and QUAL, 11 per op, 64 for the rest;
    // CG-restored ops or long aux fields just grow the string.
    line.reserve(record.read_name.size() + 2 * bases + 11 * record.cigar.size() + 64);
    line.append(record.read_name);
    line.push_back('\t');
    append_number(line, record.flag);
    line.push_back('\t');
    line.append(rname);
    line.push_back('\t');
    append_number(line, static_cast<std::int64_t>(record.pos) + 1);
    line.push_back('\t');
    append_number(line, record.mapq);
    line.push_back('\t');
    bool cg_used = false;
    if (!unpack_cigar_string(record, line, cg_used, error)) {
        return false;
    }
    line.push_back('\t');
    line.append(rnext);
    line.push_back('\t');
    append_number(line, static_cast<std::int64_t>(record.next_pos) + 1);
    line.append("\t0\t");
    if (bases == 0) {
        line.append("*\t*");
    } else {
        for (std::size_t i = 0; i < bases; ++i) {
            std::uint8_t const byte = record.seq[i / 2];
            // Every nibble 0 to 15 has a letter, so this indexing stays in range; a U packed by
            // the parser reads back as T.
            line.push_back(SEQ_CODE_LETTERS[i % 2 == 0 ? byte >> 4 : byte & 0xFU]);
        }
        line.push_back('\t');
        // A first quality of 0xFF, as the parser stores for "*", writes the whole field as "*".
        if (record.qual[0] == 0xFF) {
            line.push_back('*');
        } else {
            for (std::size_t i = 0; i < bases; ++i) {
                line.push_back(static_cast<char>(record.qual[i] + 33));
            }
        }
    }
    for (auto const& aux : record.aux) {
        // Once the CIGAR came from a CG array, every CG:B field is left out so the ops are not
        // written twice.
        if (cg_used && aux.tag == "CG" && aux.type == 'B') {
            continue;
        }
        line.push_back('\t');
        line.append(aux.tag);
        line.push_back(':');
        if (!append_aux_value(line, aux, error)) {
            return false;
        }
    }
    // sam_line is replaced only on success; any false return above leaves the previous line in
    // place.
    record.sam_line = std::move(line);
    return true;
}

}  // namespace plim::bam::util
