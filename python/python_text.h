#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace pelmora {

// The bytes of a dict key: a str as UTF-8, a bytes or bytearray object byte
// for byte. Anything else throws std::runtime_error.
std::string key_text(pybind11::handle key);

// A str of text that came from a server, or was made from it. Bytes that are
// not UTF-8 become replacement characters: one bad byte in an id must not
// cost the caller the read, or the answer, that it came with.
pybind11::str server_text(std::string_view text);

}  // namespace pelmora
