#pragma once

#include <string>

#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace common {
namespace logging {
namespace expressions {
namespace detail {

// Reduces a compiler signature to the qualified function name: no return
// type, no parameters, template argument lists left as empty brackets.
std::string shorten_pretty_function(std::string signature);

// Writes the shortened "Function" value of the record, or nothing when the
// record has no string value under that name. Writes no separator.
void format_pretty_function(boost::log::record_view const& record, boost::log::formatting_ostream& stream);

}  // namespace detail
}  // namespace expressions
}  // namespace logging
}  // namespace common
