#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include <pybind11/pybind11.h>

#include "apps/quorvel.h"
#include "apps/result.h"
#include "plim/data_wrappers/v3/metadata.h"

namespace pelmora {

// Converts a settings dict and hands it to every client. All or nothing: a
// dict that does not convert, or that a client refuses, changes no client.
apps::Result client_set_params(const std::vector<std::unique_ptr<apps::Quorvel>>& clients, pybind11::dict params);

// Inserts `value` under `key` as the alternative `type`; throws when the value
// has no such form.
void param_value_to_metadata(plim::data_wrappers::v3::Metadata& map,
                             const std::string& key,
                             pybind11::handle value,
                             std::type_index type);

// Appends the items of `list`, separated by single spaces, to `text`. False at
// the first item that is not a str, with the text joined so far.
bool str_list_to_std_string(pybind11::list list, std::string& text);

pybind11::dict config_details_to_dict(const plim::data_wrappers::v3::Metadata& map);

void config_value_to_python(pybind11::dict& dict,
                            const plim::data_wrappers::v3::Metadata& map,
                            const std::string& key,
                            std::type_index type);

}  // namespace pelmora
