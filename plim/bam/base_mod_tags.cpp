/*
 * Builds the MM, ML and MN SAM tag text of one read from its per-position modification
 * probabilities. The alphabet is split into channel names, and a BaseModContext decoded from the
 * context text supplies motif hits, unless a caller's mask is given instead. update_mask then adds
 * threshold calls for bases without a motif. The final mask drives one MM entry per modification
 * channel, whose skip counts and ML probabilities are emitted together so both tags list the same
 * positions.
 */
#include "plim/bam/base_mod_tags.h"

#include <array>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "plim/bam/base_mod_context.h"

namespace plim::bam::util {
namespace {

// Extraction splits on any run of whitespace and yields no empty names, so "A  C m" gives three.
std::vector<std::string> split_channel_names(const std::string& alphabet) {
    std::vector<std::string> names;
    std::istringstream stream(alphabet);
    std::string name;
    while (stream >> name) {
        names.push_back(std::move(name));
    }
    return names;
}

// Accepts a single letter such as "m" or a non-empty run of digits; "mh" and "" are refused.
bool is_valid_modification_code(const std::string& name) {
    if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
        return true;
    }
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return !name.empty();
}

}  // namespace

bool generate_modbase_string(std::string& output, const std::string& sequence,
                             const std::string& alphabet, const std::string& context,
                             const std::vector<bool>* call_mask,
                             const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                             std::uint8_t threshold, std::string& error) {
    const std::vector<std::string> names = split_channel_names(alphabet);
    const std::size_t channels = names.size();
    // Example: 3 channels over 10 bases need exactly 30 probability bytes.
    if (channels * sequence.size() != probabilities.size()) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!";
        return false;
    }
    // The mask comes from the server; one of another length would be read or
    // written past its end.
    if (call_mask != nullptr && call_mask->size() != sequence.size()) {
        error = "Mismatch between base modification mask length and sequence length!";
        return false;
    }

    output = "MM:Z:";
    std::string ml_field = "ML:B:C";

    BaseModContext base_mod_context;
    std::array<bool, 4> has_context{};
    if (!context.empty()) {
        // A caller's mask replaces the motif hits, so the matchers are not needed.
        if (!base_mod_context.decode(context, call_mask == nullptr)) {
            throw std::runtime_error("Invalid base modification context string.");
        }
        const char bases[4] = {'A', 'C', 'G', 'T'};
        for (std::size_t i = 0; i < 4; ++i) {
            // Only a motif longer than one base counts as a context; an "X" field stores just the
            // base itself, so that base still gets mode '.'.
            has_context[i] = base_mod_context.motif(bases[i]).size() > 1;
        }
    }
    // The mask is copied so that update_mask never alters the caller's mask.
    std::vector<bool> mask = call_mask != nullptr ? *call_mask : base_mod_context.get_sequence_mask(sequence);
    base_mod_context.update_mask(mask, sequence, names, probabilities, threshold);

    char current = '\0';
    for (std::size_t column = 0; column < channels; ++column) {
        const std::string& name = names[column];
        if (is_canonical_channel(name)) {
            current = name[0];
            continue;
        }
        if (!is_valid_modification_code(name)) {
            error = "Invalid modified base code: " + name;
            return false;
        }
        // update_mask has already refused a modification without a canonical base.
        const int base_index = canonical_base_index(current);
        // Each entry starts like "C+m." or "C+m?", followed by skip counts.
        output += current;
        output += '+';
        output += name;
        output += has_context[base_index] ? '?' : '.';
        // Counts occurrences of this base since the last listed one: for "CACCC" with bits set at
        // 2 and 4, the C positions 0, 2, 3 and 4 give ",1,1".
        std::uint64_t skipped = 0;
        for (std::size_t position = 0; position < sequence.size(); ++position) {
            // Exact comparison with an uppercase name, so lowercase bases in the sequence are
            // never counted.
            if (sequence[position] != current) {
                continue;
            }
            if (!mask[position]) {
                ++skipped;
                continue;
            }
            output += ',';
            output += std::to_string(skipped);
            ml_field += ',';
            // The ML value is this column's raw byte at the listed position, in the same order as
            // the MM offsets.
            ml_field += std::to_string(probabilities[position * channels + column]);
            skipped = 0;
        }
        output += ';';
    }
    // ML and MN follow all MM entries, tab separated; MN records the sequence length that the
    // offsets refer to.
    output += '\t';
    output += ml_field;
    output += "\tMN:i:";
    output += std::to_string(sequence.size());
    return true;
}

bool generate_modbase_string(std::string& output, const std::string& sequence,
                             const std::string& alphabet,
                             const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                             std::uint8_t threshold, std::string& error) {
    // With an empty context nothing is decoded and no matcher exists, so the initial mask is all
    // false and only threshold calls are listed, each with mode '.'.
    return generate_modbase_string(output, sequence, alphabet, std::string(), nullptr, probabilities,
                                   threshold, error);
}

}  // namespace plim::bam::util
