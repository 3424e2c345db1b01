#pragma once

#include <pybind11/pybind11.h>

namespace pelmora {

// Module functions that run one conversion on a fixed input built here, so a
// Python test can check it without a server.
void register_test_helpers(pybind11::module_& module);

}  // namespace pelmora
