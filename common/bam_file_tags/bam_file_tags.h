/*
 * Each prefix carries a tag name, a SAM type letter and the colons, so a writer appends only the
 * value text; for example QSCORE_TAG followed by "12.5" gives "qs:f:12.5".
 */
#pragma once

#include <string_view>

// Prefixes of the SAM optional fields written for a read: tag, type letter and
// the separating colons. Constant-initialised, so usable from any static
// initialiser.
namespace common::bam_file_tags {

inline constexpr std::string_view QSCORE_TAG = "qs:f:";
inline constexpr std::string_view MUX_TAG = "mx:i:";
inline constexpr std::string_view CHANNEL_TAG = "ch:i:";
inline constexpr std::string_view READ_NUMBER_TAG = "rn:i:";
// Type Z marks a printable string, so the value follows the colon as it stands, spaces included.
inline constexpr std::string_view READ_START_TIME_TAG = "st:Z:";
inline constexpr std::string_view KESH_FILE_TAG = "f5:Z:";
inline constexpr std::string_view NUM_SAMPLES_TAG = "ns:i:";
inline constexpr std::string_view TRIMMED_SAMPLES_TAG = "ts:i:";
inline constexpr std::string_view SCALING_MEDIAN_TAG = "sm:f:";
inline constexpr std::string_view SCALING_DISPERSION_TAG = "sd:f:";
inline constexpr std::string_view SCALING_VERSION_TAG = "sv:Z:";
inline constexpr std::string_view DUPLEX_TAG = "dx:i:";
inline constexpr std::string_view PARENT_READ_TAG = "pi:Z:";
inline constexpr std::string_view DURATION_SECONDS_TAG = "du:f:";
inline constexpr std::string_view POLY_TAIL_LENGTH_TAG = "pt:i:";
// Type B is a numeric array with element type i; the prefix already ends with the comma, so the
// caller appends comma-separated integers, as in "pa:B:i,3,7".
inline constexpr std::string_view POLY_TAIL_STATS_TAG = "pa:B:i,";
// Type A holds exactly one printable character.
inline constexpr std::string_view STRAND_ORIENTATION_TAG = "TS:A:";
// The SAM specification reserves upper-case tag names for its standard fields and leaves
// lower-case ones free for local use, so the upper-case keys here follow their standard meaning.
inline constexpr std::string_view UMI_SEQUENCE_TAG = "RX:Z:";
inline constexpr std::string_view BED_HIT_TAG = "bh:i:";
inline constexpr std::string_view SPLIT_POINT_TAG = "sp:i:";
inline constexpr std::string_view READ_GROUP_ID_TAG = "RG:Z:";
inline constexpr std::string_view RUN_START_TIME_TAG = "DT:Z:";
inline constexpr std::string_view FLOWCELL_ID_TAG = "PU:Z:";
inline constexpr std::string_view SAMPLE_ID_TAG = "LB:Z:";
inline constexpr std::string_view GPU_NAME_TAG = "DS:Z:";
inline constexpr std::string_view BARCODE_TAG = "SM:Z:";
inline constexpr std::string_view BARCODE_ALIAS_TAG = "al:Z:";

}  // namespace common::bam_file_tags
