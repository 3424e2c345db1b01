#pragma once

#include <boost/log/attributes/attribute_name.hpp>

namespace common {
namespace logging {
namespace attributes {
namespace names {

// The name "Function", under which a log statement attaches the signature of
// the function it is written in. Registered once, on first use, from any
// thread.
boost::log::attribute_name function();

}  // namespace names
}  // namespace attributes
}  // namespace logging
}  // namespace common
