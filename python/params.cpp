/*
 * Converts between Python values and the Metadata maps the client works with. client_set_params
 * first checks that every client is disconnected. It then converts each entry of a Python dict by
 * the type its key has in one of two tables, with priority handled apart, and only after that
 * applies the map and the priority to each client in turn. Any unknown key or conversion error
 * returns failed before any client changes. In the other direction, config_details_to_dict turns
 * every key of a Metadata map into a Python value, by the type the map records for it.
 */
#include "python/params.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "python/python_text.h"

namespace py = pybind11;
using plim::data_wrappers::v3::Metadata;

namespace pelmora {

namespace {

// The keys the client itself reads, with the types it reads them as.
const std::map<std::string, std::type_index> param_type_table = {
    {"client_name", typeid(std::string)},
    {"query_timeout", typeid(uint32_t)},
    {"pass_read_timeout", typeid(uint32_t)},
    {"server_file_load_timeout", typeid(uint32_t)},
    {"connection_timeout", typeid(uint32_t)},
    {"reconnect_timeout", typeid(uint32_t)},
    {"max_reads_queued", typeid(uint64_t)},
    {"max_message_size", typeid(uint64_t)},
    {"max_server_read_failures", typeid(uint64_t)},
};

// Options the client passes on to the server when it connects.
const std::map<std::string, std::type_index> client_option_types = {
    {"bed_file", typeid(std::string)},
    {"barcode_kits", typeid(std::string)},
    {"require_barcodes_both_ends", typeid(bool)},
    {"enable_trim_barcodes", typeid(bool)},
    {"trim_adapters", typeid(bool)},
    {"trim_primers", typeid(bool)},
    {"align_ref", typeid(std::string)},
    {"minimap_opt_string", typeid(std::string)},
    {"move_enabled", typeid(bool)},
    {"barcode_list", typeid(std::string)},
    {"pair_by_channel", typeid(bool)},
    {"estimate_poly_a", typeid(bool)},
    {"poly_a_config", typeid(std::string)},
    {"chunk_size", typeid(uint64_t)},
};

// Casts through pybind11, so a non-integer or a value outside T, such as -1 or 2**32 for a
// uint32_t, throws, and client_set_params then returns failed.
template <typename T>
T integer_value(py::handle value) {
    // A float would be truncated silently: settings are whole numbers.
    if (PyFloat_Check(value.ptr())) {
        throw std::runtime_error("Expected an integer, got a float.");
    }
    return value.cast<T>();
}

// Stricter than Python's bool(): None is false and the two singletons map directly. Any other
// object needs a number-protocol truth test, so 0 or 2.5 work, but a str or a list throws
// cast_error.
bool bool_value(py::handle value) {
    if (value.is_none()) {
        return false;
    }
    if (value.ptr() == Py_True || value.ptr() == Py_False) {
        return value.ptr() == Py_True;
    }
    const auto* number = Py_TYPE(value.ptr())->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
        throw py::cast_error("Unable to convert " + std::string(Py_TYPE(value.ptr())->tp_name) + " to bool");
    }
    const int truth = PyObject_IsTrue(value.ptr());
    // PyObject_IsTrue returns -1 with a Python error set, which error_already_set captures.
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

// Accepts a str as it is, or a list of str joined by single spaces, e.g. ["k1", "k2"] gives "k1
// k2"; this is how barcode_kits and barcode_list reach the client.
std::string string_value(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        return value.cast<std::string>();
    }
    if (PyList_Check(value.ptr())) {
        std::string text;
        if (!str_list_to_std_string(py::reinterpret_borrow<py::list>(value), text)) {
            throw std::runtime_error("Could not convert python list to string.");
        }
        return text;
    }
    throw std::runtime_error("Unrecognised type.");
}

template <typename T>
T real_value(py::handle value) {
    // PyFloat_AsDouble also takes ints and objects with __float__; -1.0 is a valid result, so only
    // PyErr_Occurred tells a failure apart.
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return static_cast<T>(number);
}

// A value that casts to the enum but is none of its three members gives nullopt, which the caller
// turns into failed; a non-enum object throws instead.
std::optional<apps::Read::Priority> priority_value(py::handle value) {
    const auto priority = value.cast<apps::Read::Priority>();
    switch (priority) {
    case apps::Read::Priority::high:
    case apps::Read::Priority::medium:
    case apps::Read::Priority::low: return priority;
    default: return std::nullopt;
    }
}

}  // namespace

// The two tables above use only string, bool, uint32_t and uint64_t; the other branches are not
// reached through them.
void param_value_to_metadata(Metadata& map, const std::string& key, py::handle value, std::type_index type) {
    if (type == typeid(std::string)) {
        map.insert(key, string_value(value));
    } else if (type == typeid(bool)) {
        map.insert(key, bool_value(value));
    } else if (type == typeid(int32_t)) {
        map.insert(key, integer_value<int32_t>(value));
    } else if (type == typeid(uint32_t)) {
        map.insert(key, integer_value<uint32_t>(value));
    } else if (type == typeid(int64_t)) {
        map.insert(key, integer_value<int64_t>(value));
    } else if (type == typeid(uint64_t)) {
        map.insert(key, integer_value<uint64_t>(value));
    } else if (type == typeid(float)) {
        map.insert(key, real_value<float>(value));
    } else if (type == typeid(double)) {
        map.insert(key, real_value<double>(value));
    } else {
        throw std::runtime_error("Unrecognised type.");
    }
}

// Appends to text, adding a space only when text is already non-empty, so an empty first item adds
// no separator. The first item that is not a str returns false with text partly filled, and an
// empty list returns true with text unchanged.
bool str_list_to_std_string(py::list list, std::string& text) {
    for (const auto item : list) {
        if (!PyUnicode_Check(item.ptr())) {
            return false;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += item.cast<std::string>();
    }
    return true;
}

apps::Result client_set_params(const std::vector<std::unique_ptr<apps::Quorvel>>& clients, py::dict params) {
    // Any client but disconnected would refuse part of the change.
    for (const auto& client : clients) {
        if (client->get_status() != apps::ConnectionStatus::disconnected) {
            return apps::Result::already_connected;
        }
    }

    Metadata map;
    // Kept out of map because it is applied through set_priority, not set_params.
    std::optional<apps::Read::Priority> priority;
    try {
        for (const auto& item : params) {
            const std::string key = key_text(item.first);
            if (key == "priority") {
                priority = priority_value(item.second);
                if (!priority) {
                    return apps::Result::failed;
                }
                continue;
            }
            // param_type_table is searched first, then client_option_types; a key found in neither
            // fails the whole call.
            auto known = param_type_table.find(key);
            if (known == param_type_table.end()) {
                known = client_option_types.find(key);
                if (known == client_option_types.end()) {
                    return apps::Result::failed;
                }
            }
            param_value_to_metadata(map, key, item.second, known->second);
        }
    } catch (py::error_already_set&) {
        return apps::Result::failed;
    } catch (const std::exception&) {
        return apps::Result::failed;
    }

    // The map is the part a client can refuse (a value it cannot use), so it
    // goes first; identical clients answer alike, so a refusal comes from the
    // first client, before anything changed.
    apps::Result result = apps::Result::success;
    // Each client gets the map, then the priority. At the first answer that is not success the
    // loop stops, and earlier clients keep their changes. An empty dict calls nothing and returns
    // success.
    for (const auto& client : clients) {
        if (!map.empty()) {
            const apps::Result answer = client->set_params(map);
            if (answer != apps::Result::success) {
                result = answer;
                break;
            }
        }
        if (priority) {
            const apps::Result answer = client->set_priority(*priority);
            if (answer != apps::Result::success) {
                result = answer;
                break;
            }
        }
    }
    return result;
}

// take uses its null pointer argument only to name T; it throws out_of_range when extract fails or
// yields no value.
void config_value_to_python(py::dict& dict, const Metadata& map, const std::string& key, std::type_index type) {
    auto take = [&](auto* typed) -> decltype(auto) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
        const T* value = nullptr;
        if (!map.extract(key, value) || value == nullptr) {
            throw std::out_of_range("Could not find key '" + key + "' in map.");
        }
        return *value;
    };
    if (type == typeid(bool)) {
        dict[py::str(key)] = py::bool_(take(static_cast<bool*>(nullptr)));
    } else if (type == typeid(int8_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<int8_t*>(nullptr)));
    } else if (type == typeid(uint8_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<uint8_t*>(nullptr)));
    } else if (type == typeid(int16_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<int16_t*>(nullptr)));
    } else if (type == typeid(uint16_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<uint16_t*>(nullptr)));
    } else if (type == typeid(int32_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<int32_t*>(nullptr)));
    } else if (type == typeid(uint32_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<uint32_t*>(nullptr)));
    } else if (type == typeid(int64_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<int64_t*>(nullptr)));
    } else if (type == typeid(uint64_t)) {
        dict[py::str(key)] = py::int_(take(static_cast<uint64_t*>(nullptr)));
    } else if (type == typeid(float)) {
        // The float is widened to double for py::float_.
        dict[py::str(key)] = py::float_(static_cast<double>(take(static_cast<float*>(nullptr))));
    } else if (type == typeid(double)) {
        dict[py::str(key)] = py::float_(take(static_cast<double*>(nullptr)));
    } else if (type == typeid(std::string)) {
        dict[py::str(key)] = server_text(take(static_cast<std::string*>(nullptr)));
    } else {
        // A type with no branch throws the same message as a missing key.
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
}

// Walks every key with the type the map records for it; a single key of an unhandled type, or with
// a missing value, throws, and then no dict is returned.
py::dict config_details_to_dict(const Metadata& map) {
    py::dict dict;
    for (const auto& key : map.get_keys()) {
        config_value_to_python(dict, map, key.name, key.type);
    }
    return dict;
}

}  // namespace pelmora
