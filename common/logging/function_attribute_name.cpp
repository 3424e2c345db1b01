#include "common/logging/function_attribute_name.h"

namespace common {
namespace logging {
namespace attributes {
namespace names {

boost::log::attribute_name function() {
    // A function-local static gives the thread-safe one-time registration.
    static boost::log::attribute_name const name("Function");
    return name;
}

}  // namespace names
}  // namespace attributes
}  // namespace logging
}  // namespace common
