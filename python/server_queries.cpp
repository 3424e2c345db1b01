/*
 * Runs four blocking server queries for Python. Each one releases the GIL while apps::server_query
 * waits on the network, then takes the GIL back and builds Python objects from the answer. Each
 * returns a tuple of (answer, result). When a query fails, three of them put None in the answer
 * slot, while the information query returns its default text instead.
 */
#include "python/server_queries.h"

#include <utility>
#include <vector>

#include "apps/server_query.h"
#include "python/python_text.h"

namespace py = pybind11;

namespace pelmora {

py::tuple query_barcode_kits(std::string address, unsigned int timeout_ms) {
    std::vector<apps::server_query::BarcodeKitDefinition> kits;
    apps::Result result;
    {
        // Other Python threads can run while this call waits, for up to timeout_ms. Nothing inside
        // this block may touch a Python object, so the answer is first gathered into plain C++
        // values.
        py::gil_scoped_release release;
        result = apps::server_query::get_barcode_kits(kits, std::move(address), timeout_ms);
    }
    // The Python list and dicts are built only after the release object has gone out of scope and
    // the GIL is held again.
    if (result != apps::Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::list list;
    for (const auto& kit : kits) {
        py::dict entry;
        entry["kit_name"] = server_text(kit.kit_name());
        entry["first_index"] = py::int_(kit.first_index());
        entry["last_index"] = py::int_(kit.last_index());
        entry["is_both_ends"] = py::bool_(kit.is_both_ends());
        list.append(std::move(entry));
    }
    return py::make_tuple(std::move(list), result);
}

py::tuple query_server_stats(std::string address, unsigned int timeout_ms) {
    apps::server_query::ServerStatistics statistics;
    apps::Result result;
    {
        py::gil_scoped_release release;
        result = apps::server_query::get_server_statistics(statistics, std::move(address), timeout_ms);
    }
    if (result != apps::Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::dict dict;
    dict["lifetime_reads_in"] = py::int_(statistics.lifetime_reads_in);
    dict["lifetime_reads_out"] = py::int_(statistics.lifetime_reads_out);
    dict["period_reads_in"] = py::int_(statistics.period_reads_in);
    dict["period_reads_out"] = py::int_(statistics.period_reads_out);
    py::list clients;
    // Each client entry is a pair of (input count, output count). The order of the list follows
    // client_statistics.
    for (const auto& [input_count, output_count] : statistics.client_statistics) {
        py::dict entry;
        entry["input_read_count"] = py::int_(input_count);
        entry["output_read_count"] = py::int_(output_count);
        clients.append(std::move(entry));
    }
    dict["client_statistics"] = std::move(clients);
    return py::make_tuple(std::move(dict), result);
}

py::tuple query_server_information(std::string address, unsigned int timeout_ms) {
    // Left as it is by a failed query.
    std::string information = "No information available";
    apps::Result result;
    {
        py::gil_scoped_release release;
        result = apps::server_query::get_server_information(information, std::move(address), timeout_ms);
    }
    // Unlike the other three queries, this one returns text even on failure. In that case the text
    // is whatever get_server_information left in `information`.
    return py::make_tuple(server_text(information), result);
}

py::tuple query_server_internal_state(std::string address, unsigned int timeout_ms) {
    std::string state;
    apps::Result result;
    {
        py::gil_scoped_release release;
        result = apps::server_query::get_server_internal_state(state, std::move(address), timeout_ms);
    }
    // An empty state string from a successful query still comes back as text, not None.
    if (result != apps::Result::success) {
        return py::make_tuple(py::none(), result);
    }
    return py::make_tuple(server_text(state), result);
}

}  // namespace pelmora
