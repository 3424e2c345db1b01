/*
 * Builds the pelmora Python extension module, whose main content is the class Quorvel backed by
 * apps::QuorvelPy. It sets the documentation options first, then registers the alignment results
 * dtype, then binds the constructor, instance methods and static server queries with their
 * docstrings. The enums, the read dict setup and the test helpers are added last, after the class
 * object exists.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/docstrings.h"
#include "python/enums.h"
#include "python/quorvel_py.h"
#include "python/read_dict_out.h"
#include "python/server_queries.h"
#include "python/test_helpers.h"

namespace py = pybind11;
namespace doc = pelmora::docstrings;

// The interpreter-version gate of the entry point refuses any interpreter
// other than the one the module was built for.
PYBIND11_MODULE(pelmora, module) {
    // The registered texts are the whole documentation: no generated
    // signatures, and no member lists on the enums.
    py::options options;
    // Each binding's docstring comes from the docstrings header alone, so those texts must state
    // the call signatures themselves.
    options.disable_function_signatures();
    options.disable_enum_members_docstring();

    // Called before any binding, so the dtype is already registered when the class is built.
    pelmora::register_align_results_dtype();

    // Kept in a named variable because register_enums needs the finished class object.
    py::class_<apps::QuorvelPy> quorvel(module, "Quorvel");
    // The defaults are num_threads 1 and a wait or timeout of 0; the C++ side throws for a thread
    // count outside 1 to 100 and for negative waits and timeouts, and pass_reads reuses the
    // pass_read docstring.
    quorvel
        .def(py::init<const std::string&, const std::string&, int>(), py::arg("address"), py::arg("config"),
             py::arg("num_threads") = 1, doc::INIT)
        .def("set_params", &apps::QuorvelPy::set_params, py::arg("params"), doc::SET_PARAMS)
        .def("get_status", &apps::QuorvelPy::get_status, doc::GET_STATUS)
        .def("get_error_message", &apps::QuorvelPy::get_error_message, doc::GET_ERROR_MESSAGE)
        .def("get_internal_state", &apps::QuorvelPy::get_internal_state, doc::GET_INTERNAL_STATE)
        .def("connect", &apps::QuorvelPy::connect, doc::CONNECT)
        .def("get_address", &apps::QuorvelPy::get_address, doc::GET_ADDRESS)
        .def("pass_read", &apps::QuorvelPy::pass_read, py::arg("read"), py::arg("wait_duration_ms") = 0,
             doc::PASS_READ)
        .def("pass_reads", &apps::QuorvelPy::pass_reads, py::arg("reads"), py::arg("wait_duration_ms") = 0,
             doc::PASS_READ)
        .def("get_completed_reads", &apps::QuorvelPy::get_completed_reads, doc::GET_COMPLETED_READS)
        .def("finish", &apps::QuorvelPy::finish, py::arg("timeout") = 0, doc::FINISH)
        .def("disconnect", &apps::QuorvelPy::disconnect, doc::DISCONNECT)
        .def("get_basecalling_config", &apps::QuorvelPy::get_basecalling_config, doc::GET_BASECALLING_CONFIG)
        .def("get_alignment_sam_header", &apps::QuorvelPy::get_alignment_sam_header, doc::GET_ALIGNMENT_SAM_HEADER)
        .def("__repr__", &apps::QuorvelPy::repr)
        .def_static("get_barcode_kits", &pelmora::query_barcode_kits, doc::GET_BARCODE_KITS)
        .def_static("get_server_stats", &pelmora::query_server_stats, doc::GET_SERVER_STATS)
        .def_static("get_server_information", &pelmora::query_server_information, doc::GET_SERVER_INFORMATION)
        .def_static("get_server_internal_state", &pelmora::query_server_internal_state,
                    doc::GET_SERVER_INTERNAL_STATE)
        .def_static("get_software_version", &apps::QuorvelPy::get_software_version, doc::GET_SOFTWARE_VERSION)
        .def_static("get_protocol_version", &apps::QuorvelPy::get_protocol_version, doc::GET_PROTOCOL_VERSION);

    // Hands over the class object rather than the module, so the enums are registered against
    // Quorvel.
    pelmora::register_enums(quorvel);
    pelmora::prepare_read_dicts();
    pelmora::register_test_helpers(module);
}
