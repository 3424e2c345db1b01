/*
 * Parses, prints and applies per-base motif contexts for modification calling. Each of A, C, G and
 * T owns a slot, indexed by canonical_base_index, that holds its motif, the offset of the called
 * base in it and an optional compiled MotifMatcher; decode, set_context and encode keep the three
 * arrays in step. get_sequence_mask marks motif hits, and update_mask then decides the positions
 * of bases without a motif by threshold, so a mask is built first and updated afterwards.
 */
#include "plim/bam/base_mod_context.h"

#include <stdexcept>
#include <string_view>

namespace plim::bam {
namespace {

constexpr char BASES[4] = {'A', 'C', 'G', 'T'};

// One entry per byte value, -1 except for the four uppercase letters, so 'a' or 'N' give -1.
constexpr std::array<std::int8_t, 256> make_base_index() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    table[static_cast<unsigned char>('A')] = 0;
    table[static_cast<unsigned char>('C')] = 1;
    table[static_cast<unsigned char>('G')] = 2;
    table[static_cast<unsigned char>('T')] = 3;
    return table;
}

constexpr std::array<std::int8_t, 256> BASE_INDEX = make_base_index();

// Turns -1 into an exception wherever a bad base would otherwise index the four-slot arrays.
std::size_t checked_index(char base) {
    const int index = canonical_base_index(base);
    if (index < 0) {
        throw std::runtime_error(std::string("Invalid base: ") + base);
    }
    return static_cast<std::size_t>(index);
}

}  // namespace

int canonical_base_index(char base) { return BASE_INDEX[static_cast<unsigned char>(base)]; }

bool is_canonical_channel(const std::string& name) {
    // This is a substring search, so "CG" or "ACGT" also count as canonical, not just single
    // letters.
    return std::string_view("ACGT").find(name) != std::string_view::npos;
}

// Splitting keeps empty pieces, so "_:XG::_" has four fields with an empty third one (refused
// below), and a trailing colon makes a fifth.
bool BaseModContext::decode(const std::string& context, bool build) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = context.find(':', start);
        fields.push_back(context.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& field = fields[i];
        if (field == "_") {
            m_motifs[i].clear();
            m_offsets[i] = 0;
            m_matchers[i].reset();
            continue;
        }
        // Only the first X is the called base; a second X stays in the motif as a letter.
        const std::size_t x = field.find('X');
        if (field.empty() || x == std::string::npos || field.size() > MAX_MOTIF_LENGTH) {
            return false;
        }
        // X becomes the slot's own base, so "XG" in the C slot is stored as "CG" with offset 0,
        // and encode turns it back.
        std::string motif = field;
        motif[x] = BASES[i];
        if (build) {
            m_matchers[i] = std::make_unique<MotifMatcher>(motif, x);
        } else {
            m_matchers[i].reset();
        }
        m_motifs[i] = std::move(motif);
        m_offsets[i] = x;
    }
    return true;
}

std::string BaseModContext::encode() const {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            text += ':';
        }
        // An empty slot prints as "_". A one-letter motif from an "X" field prints back as "X".
        if (m_motifs[i].empty()) {
            text += '_';
        } else {
            std::string field = m_motifs[i];
            field.at(m_offsets[i]) = 'X';
            text += field;
        }
    }
    return text;
}

const std::string& BaseModContext::motif(char base) const { return m_motifs[checked_index(base)]; }

std::uint64_t BaseModContext::motif_offset(char base) const { return m_offsets[checked_index(base)]; }

void BaseModContext::set_context(std::string motif, std::uint64_t offset) {
    if (motif.size() <= 1) {
        return;
    }
    // The slot is picked by the base at offset, not by the caller: ("CG", 0) fills the C slot. at
    // throws std::out_of_range when offset is past the motif.
    const int index = canonical_base_index(motif.at(offset));
    if (index < 0) {
        throw std::runtime_error("Invalid motif string '" + motif + "'.");
    }
    // The matcher is built before any slot is touched, so if its construction throws, the slot
    // keeps its previous content.
    auto matcher = std::make_unique<MotifMatcher>(motif, offset);
    m_matchers[index] = std::move(matcher);
    m_motifs[index] = std::move(motif);
    m_offsets[index] = offset;
}

std::vector<bool> BaseModContext::get_sequence_mask(const std::string& sequence) const {
    std::vector<bool> mask(sequence.size(), false);
    for (const auto& matcher : m_matchers) {
        if (!matcher) {
            continue;
        }
        for (std::uint64_t hit : matcher->get_motif_hits(sequence)) {
            // Hits at or beyond the sequence length are ignored.
            if (hit < mask.size()) {
                mask[hit] = true;
            }
        }
    }
    return mask;
}

void BaseModContext::update_mask(std::vector<bool>& mask, const std::string& sequence,
                                 const std::vector<std::string>& channel_names,
                                 const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                                 std::uint8_t threshold) const {
    const std::size_t channels = channel_names.size();
    if (mask.size() != sequence.size() || probabilities.size() != channels * sequence.size()) {
        throw std::invalid_argument("Call mask or probabilities do not match the sequence length.");
    }
    // Threshold-called columns of each canonical base.
    std::array<std::vector<std::size_t>, 4> columns;
    // A modification channel that comes before any canonical name meets '\0' in checked_index,
    // which throws.
    char current = '\0';
    for (std::size_t column = 0; column < channels; ++column) {
        const std::string& name = channel_names[column];
        if (is_canonical_channel(name)) {
            current = name[0];
            continue;
        }
        const std::size_t index = checked_index(current);
        // Only bases without a motif are decided by threshold; bases with a motif keep the bits
        // the mask already has.
        if (m_motifs[index].empty()) {
            columns[index].push_back(column);
        }
    }
    for (std::size_t position = 0; position < sequence.size(); ++position) {
        const int index = canonical_base_index(sequence[position]);
        // Positions holding a non-ACGT character, or a base with no such columns, keep their
        // existing bit.
        if (index < 0 || columns[index].empty()) {
            continue;
        }
        bool called = false;
        for (std::size_t column : columns[index]) {
            // Rows are positions and columns are channels: with alphabet "A C m" (three channels),
            // position 2 and column 2 read byte 2 * 3 + 2 = 8.
            if (probabilities[position * channels + column] >= threshold) {
                called = true;
                break;
            }
        }
        // This assignment also clears a bit that was set earlier if no channel reaches the
        // threshold.
        mask[position] = called;
    }
}

}  // namespace plim::bam
