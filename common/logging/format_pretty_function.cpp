#include "common/logging/format_pretty_function.h"

#include <boost/log/attributes/value_extraction.hpp>

#include "common/logging/function_attribute_name.h"

namespace common {
namespace logging {
namespace expressions {
namespace detail {

std::string shorten_pretty_function(std::string text) {
    // Cutting at the first "(" also drops qualifiers and the compiler's
    // trailing "[with T = ...]" list before any "<" is looked for.
    auto const open_paren = text.find('(');
    if (open_paren != std::string::npos) {
        text.erase(open_paren);
    }

    // Template arguments may contain blanks ("std::map<int, int>"), so they
    // go before the return type is stripped at the last blank. The first "<"
    // and the last ">" may belong to different lists; everything between
    // them goes. A ">" before the first "<" wraps the count round, which
    // erase() takes as "to the end".
    auto const first_less = text.find('<');
    if (first_less != std::string::npos) {
        auto const last_greater = text.rfind('>');
        if (last_greater != std::string::npos) {
            std::size_t const count = last_greater - first_less - 1;
            text.erase(first_less + 1, count);
        }
    }

    auto const last_blank = text.rfind(' ');
    if (last_blank != std::string::npos) {
        text.erase(0, last_blank + 1);
    }
    return text;
}

void format_pretty_function(boost::log::record_view const& record, boost::log::formatting_ostream& stream) {
    auto const value = boost::log::extract<std::string>(attributes::names::function(), record);
    if (!value) {
        return;
    }
    stream << shorten_pretty_function(value.get());
}

}  // namespace detail
}  // namespace expressions
}  // namespace logging
}  // namespace common
