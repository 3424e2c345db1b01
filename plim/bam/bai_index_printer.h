#pragma once

#include <string>

namespace plim::bam::util {

// Dumps a BAI index to standard output, one line per element, for a developer
// who wants to see its bins, chunks and linear entries. Returns false with
// `error` set when the file cannot be opened, is malformed or ends early; the
// lines printed up to that point stay printed.
bool print_index_from_file(std::string const& path, std::string& error);

}  // namespace plim::bam::util
