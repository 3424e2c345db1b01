#pragma once

#include <pybind11/pybind11.h>

namespace pelmora {

// The four public enums of the library, nested in `scope` (the client class)
// with their members exported into it.
void register_enums(pybind11::handle scope);

}  // namespace pelmora
