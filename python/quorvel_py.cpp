#include "python/quorvel_py.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "python/params.h"
#include "python/python_text.h"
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

void warn_about_read(const Read& read, const std::string& what) {
    // Through Python's logging, so the application decides where it goes.
    // The reasons may quote server text, so they are decoded like it.
    try {
        py::module_::import("logging")
            .attr("getLogger")("pelmora")
            .attr("warning")("Completed read with tag %d (sub tag %d) %s", read.get_read_tag(), read.get_sub_tag(),
                             pelmora::server_text(what));
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

std::string joined(const pelmora::ConversionFailures& failures) {
    std::string text;
    for (const auto& failure : failures) {
        text += (text.empty() ? "" : "; ") + failure;
    }
    return text;
}

// A part that cannot be converted costs the read that part only: the caller
// still learns which read it was, and gets all the rest of it.
py::dict completed_read_to_dict(const Read& read) {
    pelmora::ConversionFailures failures;
    py::dict dict = pelmora::read_to_dict(read, failures);
    const auto& datasets = read.get_datasets();
    if (read.has_alignment_data() || datasets.find(dataset::base_mod_probs) != datasets.end()) {
        py::dict metadata = dict["metadata"];
        try {
            metadata["alignment_sam_record"] = pelmora::server_text(sam_text(read));
        } catch (const std::exception& error) {
            // The server's alignment lines may stand under the key already,
            // without the fields the record adds: base modifications, moves,
            // read tags. Taken for the record, they would lose those silently.
            if (metadata.contains("alignment_sam_record")) {
                metadata.attr("pop")("alignment_sam_record");
            }
            failures.push_back(std::string("alignment_sam_record: ") + error.what());
        }
    }
    if (!failures.empty()) {
        warn_about_read(read, "is returned without what could not be converted: " + joined(failures));
    }
    return dict;
}

// The last resort when even the dict cannot be built: the read's identity.
py::dict identity_dict(const Read& read) {
    py::dict metadata;
    metadata["read_id"] = pelmora::server_text(read.get_metadata().read_id);
    py::dict dict;
    dict["read_tag"] = py::int_(read.get_read_tag());
    dict["sub_tag"] = py::int_(read.get_sub_tag());
    dict["metadata"] = std::move(metadata);
    dict["datasets"] = py::dict();
    return dict;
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

py::str QuorvelPy::get_error_message() const {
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
    return pelmora::server_text(text);
}

py::str QuorvelPy::get_internal_state() const {
    std::string text;
    for (const auto& client : m_clients) {
        if (!text.empty()) {
            text += '\n';
        }
        text += client->get_internal_state();
    }
    return pelmora::server_text(text);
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
            } catch (const std::exception& error) {
                warn_about_read(read, std::string("is returned with its identity only: ") + error.what());
                dicts.append(identity_dict(read));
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

std::tuple<py::str, Result> QuorvelPy::get_alignment_sam_header() const {
    std::string header;
    Result result;
    {
        py::gil_scoped_release release;
        result = m_clients.front()->get_alignment_sam_header(header);
    }
    return {pelmora::server_text(header), result};
}

py::str QuorvelPy::repr() const {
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
    return pelmora::server_text(text);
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
