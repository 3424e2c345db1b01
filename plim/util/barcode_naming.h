#pragma once

#include <string>

// Names of barcodes as a kit's naming pattern (for example "barcode%02i") gives
// them, and the composed names of dual barcodes.
namespace plim::util::barcode_naming {

// Formats `index` through `pattern`, which must hold exactly one conversion of
// the form %i or %<one or two width digits>i. With `flag` set, index 12 gets
// the suffix "a". Throws std::runtime_error on a malformed pattern.
std::string generate_normalised_id(std::string const& pattern, int index, bool flag);

// "barcode_external" + last two characters of `outer` + "_internal" + last two
// characters of `inner`. Throws std::out_of_range for names shorter than two.
std::string generate_dual_normalised_id(std::string const& outer, std::string const& inner);

// Takes a name made by generate_dual_normalised_id apart. Without a pattern the
// outputs are the "externalNN" and "internalNN" components; with one they are
// the normalised names of the two indexes. Returns false, leaving both outputs
// untouched, when the name is not a dual-barcode name.
bool extract_dual_barcodes(std::string const& name,
                           std::string const* pattern,
                           std::string& outer,
                           std::string& inner);

}  // namespace plim::util::barcode_naming
