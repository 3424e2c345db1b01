/*
 * Builds two pieces of SAM text: the move-table tag and the mandatory columns of a read without
 * alignment. Each function builds into a local string and moves it into output only once it is
 * complete, so a failed call leaves output as it was.
 */
#include "plim/bam/sam_text_helpers.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace plim::bam::util {

namespace {

// to_chars writes no terminator, so the digits are appended up to result.ptr; 16 characters hold
// any int, whose longest form is 11.
void append_decimal(std::string& text, int value) {
    char digits[16];
    auto const result = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, result.ptr);
}

}  // namespace

bool generate_move_table_string(std::string& output,
                                plim::data_wrappers::v2::VecView<const std::uint8_t> const& moves,
                                std::int8_t stride,
                                std::string& error) {
    if (moves.size() == 0) {
        error = "Zero length move table provided to generate_move_table_string";
        return false;
    }
    std::string text;
    // Moves are almost always 0 or 1: two characters per move is the usual size.
    text.reserve(16 + 2 * moves.size());
    text.append("mv:B:c,");
    // The int8 stride is widened to int, so it is written as a decimal number, never as a
    // character.
    append_decimal(text, stride);
    for (std::uint64_t i = 0; i < moves.size(); ++i) {
        int value = moves[i];
        // A byte of 300 is written ",127,127,46" (300-127=173, 173-127=46); a byte of exactly 127
        // gives ",127,0".
        while (value >= 127) {
            text.append(",127");
            value -= 127;
        }
        text.push_back(',');
        append_decimal(text, value);
    }
    output = std::move(text);
    return true;
}

bool make_unmapped_sam_line(std::string& output,
                            std::string const& read_name,
                            std::string const& sequence,
                            std::string const& qualities,
                            std::string& error) {
    // The size check comes before the name check, so a call failing both reports the size
    // mismatch.
    if (sequence.size() != qualities.size()) {
        error = "sequence and qscore do not match size!";
        return false;
    }
    if (read_name.empty()) {
        error = "Empty read_name string provided!";
        return false;
    }
    std::string line;
    line.reserve(read_name.size() + sequence.size() + qualities.size() + 32);
    line.append(read_name);
    // FLAG 4 (unmapped), RNAME and CIGAR "*", POS and MAPQ 0, RNEXT "*", PNEXT and TLEN 0.
    line.append("\t4\t*\t0\t0\t*\t*\t0\t0\t");
    // An empty sequence or quality string is written as SAM's "*".
    line.append(sequence.empty() ? std::string_view("*") : std::string_view(sequence));
    line.push_back('\t');
    line.append(qualities.empty() ? std::string_view("*") : std::string_view(qualities));
    output = std::move(line);
    return true;
}

}  // namespace plim::bam::util
