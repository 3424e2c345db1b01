/*
 * Converts text in both directions between Python and C++: dict keys become byte strings, and
 * server bytes become str objects that never fail to decode.
 */
#include "python/python_text.h"

#include <stdexcept>

namespace py = pybind11;

namespace pelmora {

std::string key_text(py::handle key) {
    if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) {
        return key.cast<std::string>();
    }
    if (PyByteArray_Check(key.ptr())) {
        // Read by pointer and size, so embedded zero bytes are kept.
        const char* bytes = PyByteArray_AsString(key.ptr());
        return std::string(bytes, static_cast<std::size_t>(PyByteArray_Size(key.ptr())));
    }
    throw std::runtime_error("Unable to convert a dict key of type " +
                             std::string(Py_TYPE(key.ptr())->tp_name) + " to text");
}

py::str server_text(std::string_view text) {
    // The "replace" handler turns each invalid sequence into U+FFFD instead of raising.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    // The decoder returns a new reference, so it is stolen, not borrowed.
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace pelmora
