#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plim/bam/motif_matcher.h"
#include "plim/data_wrappers/v2/vec_view.h"

namespace plim::bam {

// The sequence contexts in which each canonical base (A, C, G, T) is called
// for modifications. Text form: four ':'-separated fields for A, C, G, T, each
// "_" (no context) or the motif with the called base written as X, e.g.
// "_:XG:_:_" calls C only where a G follows.
class BaseModContext {
public:
    BaseModContext() = default;

    // False for an invalid text (not four fields, an empty field, no X, a motif
    // longer than MAX_MOTIF_LENGTH); fields before the bad one are kept.
    // build: also compile a matcher per motif (otherwise matchers are dropped);
    // a motif letter without an IUPAC meaning then throws std::out_of_range
    // (see MotifMatcher), while without build such a motif is kept.
    bool decode(const std::string& context, bool build);
    std::string encode() const;

    // Throw std::runtime_error "Invalid base: <c>" for a character other than A, C, G, T.
    const std::string& motif(char base) const;
    std::uint64_t motif_offset(char base) const;

    // Installs a motif whose called base sits at offset; a motif of at most one
    // character changes nothing.
    void set_context(std::string motif, std::uint64_t offset);

    // One bit per position: set at every motif hit of every base with a matcher.
    std::vector<bool> get_sequence_mask(const std::string& sequence) const;

    // Sets or clears the bits of the positions whose base has modification
    // channels and no motif: set when any such channel reaches the threshold.
    // The mask must have one bit per position and the probabilities one byte
    // per position and channel (std::invalid_argument otherwise).
    void update_mask(std::vector<bool>& mask, const std::string& sequence,
                     const std::vector<std::string>& channel_names,
                     const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                     std::uint8_t threshold) const;

private:
    std::array<std::string, 4> m_motifs;
    std::array<std::uint64_t, 4> m_offsets{};
    std::array<std::unique_ptr<MotifMatcher>, 4> m_matchers;
};

// 0 to 3 for A, C, G, T; -1 for every other character.
int canonical_base_index(char base);

// True for a channel name of the modification alphabet that stands for a
// canonical base (it occurs within "ACGT").
bool is_canonical_channel(const std::string& name);

}  // namespace plim::bam
