#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace plim::bam {

// Longest motif accepted. The motif becomes a regular expression, and a long
// one (it comes from the server) would deepen the matcher's recursion.
inline constexpr std::size_t MAX_MOTIF_LENGTH = 32;

// Finds the positions of one IUPAC motif (A, C, G, T, R, Y, S, W, K, M, B, D,
// H, V, N; T-classes also match U) in a sequence.
class MotifMatcher {
public:
    // offset: position of the called base within the motif. Throws
    // std::out_of_range for a letter without an IUPAC meaning and
    // std::runtime_error for a motif longer than MAX_MOTIF_LENGTH.
    MotifMatcher(const std::string& motif, std::uint64_t offset);

    // Match start + offset for every match, overlapping ones included, in
    // increasing order. Case-sensitive.
    std::vector<std::uint64_t> get_motif_hits(const std::string& sequence) const;

private:
    std::regex m_regex;
    std::uint64_t m_offset;
};

}  // namespace plim::bam
