// libstdc++ 12's regex compiler trips a false -Wmaybe-uninitialized inside
// std::function when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "plim/bam/motif_matcher.h"

#include <stdexcept>
#include <unordered_map>

namespace plim::bam {
namespace {

// Built at load time and only read afterwards.
const std::unordered_map<char, std::string> IUPAC_FRAGMENTS = {
    {'A', "A"},      {'C', "C"},        {'G', "G"},        {'T', "[TU]"},   {'R', "[AG]"},
    {'Y', "[CTU]"},  {'S', "[GC]"},     {'W', "[ATU]"},    {'K', "[GTU]"},  {'M', "[AC]"},
    {'B', "[CGTU]"}, {'D', "[AGTU]"},   {'H', "[ACTU]"},   {'V', "[ACG]"},  {'N', "[ACGTU]"},
};

std::string motif_pattern(const std::string& motif) {
    if (motif.size() > MAX_MOTIF_LENGTH) {
        throw std::runtime_error("Motif too long: at most " + std::to_string(MAX_MOTIF_LENGTH) +
                                 " letters.");
    }
    std::string pattern = "(";
    for (char letter : motif) {
        pattern += IUPAC_FRAGMENTS.at(letter);
    }
    pattern += ")";
    return pattern;
}

}  // namespace

MotifMatcher::MotifMatcher(const std::string& motif, std::uint64_t offset)
    : m_regex(motif_pattern(motif), std::regex::ECMAScript), m_offset(offset) {}

std::vector<std::uint64_t> MotifMatcher::get_motif_hits(const std::string& sequence) const {
    std::vector<std::uint64_t> hits;
    std::smatch match;
    auto from = sequence.cbegin();
    // Resuming one character after each match start counts overlapping matches.
    while (from != sequence.cend() && std::regex_search(from, sequence.cend(), match, m_regex)) {
        const auto start = match[0].first;
        hits.push_back(static_cast<std::uint64_t>(start - sequence.cbegin()) + m_offset);
        from = start + 1;
    }
    return hits;
}

}  // namespace plim::bam
