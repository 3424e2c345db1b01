#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plim/data_wrappers/v2/vec_view.h"

namespace plim::bam::util {

// Writes the base-modification fields "MM:Z:...<tab>ML:B:C...<tab>MN:i:<length>"
// of a read.
//
// alphabet: white-space separated channel names in the column order of
// probabilities (one row per sequence position). A canonical name (A, C, G, T)
// starts the channels of that base; every other name (one letter or all
// digits) is a modification of it and gets its own MM entry.
// context: "" or the text form of a BaseModContext; bases with a context are
// listed at their motif hits (mode "?"), the others where a channel reaches
// threshold (mode ".").
// call_mask: when given, one bit per position, used instead of the motif hits.
//
// On false, error holds the reason and output may hold a partial MM text.
// Throws std::runtime_error for an invalid context text, and std::out_of_range
// for a context motif letter without an IUPAC meaning when no call mask is
// given (the motifs are then matched).
bool generate_modbase_string(std::string& output, const std::string& sequence,
                             const std::string& alphabet, const std::string& context,
                             const std::vector<bool>* call_mask,
                             const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                             std::uint8_t threshold, std::string& error);

// Without context and call mask.
bool generate_modbase_string(std::string& output, const std::string& sequence,
                             const std::string& alphabet,
                             const plim::data_wrappers::v2::VecView<const std::uint8_t>& probabilities,
                             std::uint8_t threshold, std::string& error);

}  // namespace plim::bam::util
