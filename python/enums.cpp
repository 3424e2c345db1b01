/*
 * Binds four C++ enums to Python through pybind11. Each is nested in the scope it is given, with
 * its members also exported there, under the names the help texts in docstrings.h use.
 */
#include "python/enums.h"

#include "apps/connection_status.h"
#include "apps/pass_read_result.h"
#include "apps/read.h"
#include "apps/result.h"

namespace py = pybind11;

namespace pelmora {

void register_enums(py::handle scope) {
    // Exported members share one namespace, so every Python name across the four enums must be
    // unique; ConnectionStatus::error is exposed as error_state.
    py::enum_<apps::ConnectionStatus>(scope, "status")
        .value("disconnected", apps::ConnectionStatus::disconnected)
        .value("preparing_connection", apps::ConnectionStatus::preparing_connection)
        .value("loading_config", apps::ConnectionStatus::loading_config)
        .value("loading_alignment_index", apps::ConnectionStatus::loading_alignment_index)
        .value("loading_bed_file", apps::ConnectionStatus::loading_bed_file)
        .value("connecting", apps::ConnectionStatus::connecting)
        .value("connected", apps::ConnectionStatus::connected)
        .value("error_state", apps::ConnectionStatus::error)
        .export_values();

    // Members are bound by enumerator, not by position, so this order need not follow the C++
    // declaration.
    py::enum_<apps::Result>(scope, "result")
        .value("success", apps::Result::success)
        .value("no_connection", apps::Result::no_connection)
        .value("already_connected", apps::Result::already_connected)
        .value("not_ready", apps::Result::not_ready)
        .value("timed_out", apps::Result::timed_out)
        .value("invalid_response", apps::Result::invalid_response)
        .value("basecall_config_unavailable", apps::Result::basecall_config_unavailable)
        .value("barcode_kit_unavailable", apps::Result::barcode_kit_unavailable)
        .value("align_index_unavailable", apps::Result::align_index_unavailable)
        .value("bed_file_unavailable", apps::Result::bed_file_unavailable)
        .value("file_load_timeout", apps::Result::file_load_timeout)
        .value("failed", apps::Result::failed)
        .value("bad_request", apps::Result::bad_request)
        .value("bad_reply", apps::Result::bad_reply)
        .value("invalid_aligner_options", apps::Result::invalid_aligner_options)
        .export_values();

    // PassReadResult::success becomes read_accepted, which keeps it apart from result's success in
    // the shared scope.
    py::enum_<apps::PassReadResult>(scope, "pass_read_result")
        .value("read_accepted", apps::PassReadResult::success)
        .value("not_accepting_reads", apps::PassReadResult::not_accepting_reads)
        .value("queue_full", apps::PassReadResult::queue_full)
        .value("bad_read", apps::PassReadResult::bad_read)
        .export_values();

    // These names are what Python code passes as the priority parameter; priority_value in
    // params.cpp casts them back through this registration.
    py::enum_<apps::Read::Priority>(scope, "read_priority")
        .value("high_priority", apps::Read::Priority::high)
        .value("medium_priority", apps::Read::Priority::medium)
        .value("low_priority", apps::Read::Priority::low)
        .export_values();
}

}  // namespace pelmora
