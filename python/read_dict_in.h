#pragma once

#include <pybind11/pybind11.h>

#include "apps/read.h"

namespace pelmora {

// Fills `read`, created empty by the caller, from a read dict. False when the
// dict does not describe a complete read; values written before the refusal
// stay in the read, which the caller then drops. Throws for keys that are not
// text and for numbers outside their field's native range.
bool dict_to_read(pybind11::dict dict, apps::Read& read);

}  // namespace pelmora
