#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace pelmora {

// The bytes of a dict key: a str as UTF-8, a bytes or bytearray object byte
// for byte. Anything else throws std::runtime_error.
std::string key_text(pybind11::handle key);

}  // namespace pelmora
