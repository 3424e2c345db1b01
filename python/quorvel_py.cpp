#include "python/quorvel_py.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "python/params.h"
#include "python/read_dict_in.h"
#include "python/read_dict_out.h"

namespace py = pybind11;

namespace apps {

namespace {

// The SAM text handed out with a read: probabilities of 5 % and more count
// as modified bases.
constexpr float SAM_BASE_MOD_THRESHOLD_PERCENT = 5.0f;

void check_wait(int wait_duration_ms) {
    if (wait_duration_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
}

std::string sam_text(const Read& read) {
    std::string text;
    for (const auto& [sam_line, bed_lines] : read.extract_sam_and_bed_lines(SAM_BASE_MOD_THRESHOLD_PERCENT)) {
        (void)bed_lines;
        if (sam_line.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += sam_line;
    }
    return text;
}

py::dict completed_read_to_dict(const Read& read) {
    py::dict dict = pelmora::read_to_dict(read);
    const auto& datasets = read.get_datasets();
    if (read.has_alignment_data() || datasets.find(dataset::base_mod_probs) != datasets.end()) {
        py::dict metadata = dict["metadata"];
        metadata["alignment_sam_record"] = py::str(sam_text(read));
    }
    return dict;
}

void log_unconvertible_read(const Read& read, const char* reason) {
    // Through Python's logging, so the application decides where it goes.
    try {
        py::module_::import("logging")
            .attr("getLogger")("pelmora")
            .attr("error")("Completed read with tag %d could not be converted and is returned empty: %s",
                           read.get_read_tag(), reason);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

}  // namespace

QuorvelPy::QuorvelPy(const std::string& address, const std::string& config, int num_threads) {
    if (num_threads < 1 || num_threads > MAX_CLIENTS) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    m_clients.reserve(static_cast<std::size_t>(num_threads));
    for (int i = 0; i < num_threads; ++i) {
        m_clients.push_back(std::make_unique<Quorvel>(address, config, std::string(), true));
    }
}

QuorvelPy::~QuorvelPy() {
    // Destroying a client joins its worker, which can take the library's
    // time-outs when the server is gone. No library thread calls into Python,
    // so other Python threads may run meanwhile.
    if (PyGILState_Check() != 0) {
        py::gil_scoped_release release;
        m_clients.clear();
    } else {
        m_clients.clear();
    }
}

Quorvel& QuorvelPy::next_client() {
    Quorvel& client = *m_clients[m_next_client];
    m_next_client = (m_next_client + 1) % m_clients.size();
    return client;
}

Result QuorvelPy::set_params(py::dict params) { return pelmora::client_set_params(m_clients, params); }

ConnectionStatus QuorvelPy::get_status() const { return m_clients.front()->get_status(); }

std::string QuorvelPy::get_error_message() const {
    std::string text;
    for (const auto& client : m_clients) {
        const std::string message = client->get_error_message();
        if (message.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += message;
    }
    return text;
}

std::string QuorvelPy::get_internal_state() const {
    std::string text;
    for (const auto& client : m_clients) {
        if (!text.empty()) {
            text += '\n';
        }
        text += client->get_internal_state();
    }
    return text;
}

Result QuorvelPy::connect() {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        const Result result = m_clients[i]->connect();
        if (result != Result::success) {
            // One object, one connection: do not leave the others running.
            for (std::size_t j = 0; j < i; ++j) {
                m_clients[j]->disconnect();
            }
            return result;
        }
    }
    return Result::success;
}

std::string QuorvelPy::get_address() const { return m_clients.front()->get_address(); }

PassReadResult QuorvelPy::pass_read(py::dict read_dict, int wait_duration_ms) {
    Read read;
    if (!pelmora::dict_to_read(read_dict, read)) {
        return PassReadResult::bad_read;
    }
    check_wait(wait_duration_ms);
    Quorvel& client = next_client();
    py::gil_scoped_release release;
    return client.pass_read(read, static_cast<uint32_t>(wait_duration_ms));
}

PassReadResult QuorvelPy::pass_reads(py::list read_dicts, int wait_duration_ms) {
    std::vector<Read> reads;
    reads.reserve(read_dicts.size());
    for (const auto item : read_dicts) {
        reads.emplace_back();
        py::dict read_dict = PyDict_Check(item.ptr()) ? py::reinterpret_borrow<py::dict>(item)
                                                      : py::dict(py::reinterpret_borrow<py::object>(item));
        if (!pelmora::dict_to_read(read_dict, reads.back())) {
            return PassReadResult::bad_read;
        }
    }
    check_wait(wait_duration_ms);
    Quorvel& client = next_client();
    py::gil_scoped_release release;
    return client.pass_reads(reads, static_cast<uint32_t>(wait_duration_ms));
}

py::list QuorvelPy::get_completed_reads() {
    std::vector<std::vector<Read>> groups;
    {
        py::gil_scoped_release release;
        for (const auto& client : m_clients) {
            client->get_completed_reads(groups);
        }
    }
    // Each read converts on its own: one read that cannot be converted must
    // not lose the others of the call.
    py::list result;
    for (const auto& group : groups) {
        py::list dicts;
        for (const auto& read : group) {
            try {
                dicts.append(completed_read_to_dict(read));
            } catch (py::error_already_set& error) {
                log_unconvertible_read(read, error.what());
                dicts.append(py::dict());
            } catch (const std::exception& error) {
                log_unconvertible_read(read, error.what());
                dicts.append(py::dict());
            }
        }
        result.append(std::move(dicts));
    }
    return result;
}

Result QuorvelPy::finish(int timeout) {
    if (timeout < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    py::gil_scoped_release release;
    Result result = Result::success;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        const Result answer = m_clients[i]->finish(static_cast<uint64_t>(timeout));
        if (i == 0 || answer != Result::success) {
            result = answer;
        }
    }
    return result;
}

Result QuorvelPy::disconnect() {
    py::gil_scoped_release release;
    Result result = Result::success;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        const Result answer = m_clients[i]->disconnect();
        if (i == 0 || answer != Result::success) {
            result = answer;
        }
    }
    return result;
}

std::tuple<py::dict, Result> QuorvelPy::get_basecalling_config() const {
    plim::data_wrappers::v3::Metadata config;
    Result result;
    {
        py::gil_scoped_release release;
        result = m_clients.front()->get_basecalling_config(config);
    }
    if (result != Result::success) {
        return {py::dict(), result};
    }
    return {pelmora::config_details_to_dict(config), result};
}

std::tuple<std::string, Result> QuorvelPy::get_alignment_sam_header() const {
    std::string header;
    Result result;
    {
        py::gil_scoped_release release;
        result = m_clients.front()->get_alignment_sam_header(header);
    }
    return {std::move(header), result};
}

std::string QuorvelPy::repr() const {
    std::string text;
    for (const auto& client : m_clients) {
        if (!text.empty()) {
            text += '\n';
        }
        const ConnectionStatus status = client->get_status();
        text += "Quorvel(status=" + to_string(status);
        if (status == ConnectionStatus::error) {
            text += ", " + client->get_error_message();
        }
        text += ")";
    }
    return text;
}

std::tuple<int, int, int> QuorvelPy::get_software_version() {
    const VersionTag version = Quorvel::get_software_version();
    return {version.major, version.minor, version.patch};
}

std::tuple<int, int, int> QuorvelPy::get_protocol_version() {
    const VersionTag version = Quorvel::get_protocol_version();
    return {version.major, version.minor, version.patch};
}

}  // namespace apps
