#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace pelmora {

// One-shot questions to a server, each answered as (answer or None, result).
pybind11::tuple query_barcode_kits(std::string address, unsigned int timeout_ms);
pybind11::tuple query_server_stats(std::string address, unsigned int timeout_ms);
pybind11::tuple query_server_information(std::string address, unsigned int timeout_ms);
pybind11::tuple query_server_internal_state(std::string address, unsigned int timeout_ms);

}  // namespace pelmora
