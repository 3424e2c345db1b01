#include "python/quorvel_py.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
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
    } catch (...) {
        // A notice that cannot be given must not cost the read.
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
py::dict completed_read_to_dict(const Read& read, pelmora::SharedRawData& shared_raw) {
    pelmora::ConversionFailures failures;
    py::dict dict = pelmora::read_to_dict(read, failures, &shared_raw);
    const auto& datasets = read.get_datasets();
    if (read.has_alignment_data() || datasets.find(dataset::base_mod_probs) != datasets.end()) {
        py::dict metadata = dict["metadata"];
        try {
            metadata["alignment_sam_record"] = pelmora::server_text(sam_text(read));
        } catch (const std::exception& error) {
            PyErr_Clear();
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
        // The id is what the caller needs most to tell the read: without it
        // the read goes the identity dict's way, or to a later call.
        const std::string& read_id = read.get_metadata().read_id;
        py::dict metadata = dict["metadata"];
        if (!read_id.empty() && !metadata.contains("read_id")) {
            metadata["read_id"] = pelmora::server_text(read_id);
        }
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

// One read converts on its own: a read that cannot be converted does not
// cost the others of its group. What escapes here (the identity itself could
// not be made) costs the group its turn, not its reads.
py::list group_to_list(const std::vector<Read>& group) {
    pelmora::SharedRawData shared_raw(group);
    py::list dicts(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Read& read = group[i];
        py::object dict;
        try {
            dict = completed_read_to_dict(read, shared_raw);
        } catch (const std::exception& error) {
            // pybind11's own failures leave the Python error standing.
            PyErr_Clear();
            warn_about_read(read, std::string("is returned with its identity only: ") + error.what());
            dict = identity_dict(read);
        }
        PyList_SET_ITEM(dicts.ptr(), static_cast<py::ssize_t>(i), dict.release().ptr());
    }
    return dicts;
}

void warn_about_kept_groups(std::size_t groups, const char* what) {
    try {
        py::module_::import("logging")
            .attr("getLogger")("pelmora")
            .attr("warning")("%d groups of completed reads could not be converted and are returned by the next "
                             "call: %s",
                             groups, pelmora::server_text(what));
    } catch (...) {
        // The groups are kept all the same; only the notice is lost.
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
    // Groups an earlier call could not convert come first. Whatever fails
    // from here on, every group not yet in the result goes back to
    // m_unconverted: the clients have handed their reads over, so nothing
    // else holds them. Moving batches between the lists cannot fail.
    std::list<ReadGroups> batches;
    batches.splice(batches.end(), m_unconverted);
    const auto keep_unconverted = [&] {
        for (auto& batch : batches) {
            batch.erase(std::remove_if(batch.begin(), batch.end(), [](const auto& group) { return group.empty(); }),
                        batch.end());
        }
        m_unconverted.splice(m_unconverted.begin(), batches);
    };
    try {
        batches.emplace_back();
        py::gil_scoped_release release;
        for (const auto& client : m_clients) {
            client->get_completed_reads(batches.back());
        }
    } catch (...) {
        keep_unconverted();
        throw;
    }

    std::optional<py::list> result;
    try {
        result.emplace();
    } catch (...) {
        keep_unconverted();
        throw;
    }
    // Nothing below throws: a group that fails stays for the next call, and
    // the groups before it reach the caller now.
    std::size_t kept = 0;
    char reason[512] = "";
    for (auto& batch : batches) {
        for (auto& group : batch) {
            if (group.empty()) {
                continue;
            }
            try {
                result->append(group_to_list(group));
            } catch (const std::exception& error) {
                PyErr_Clear();
                if (kept++ == 0) {
                    std::snprintf(reason, sizeof(reason), "%s", error.what());
                }
                continue;
            } catch (...) {
                PyErr_Clear();
                ++kept;
                continue;
            }
            // Released as soon as the caller has it: the engine's reads and
            // their dicts need not all be held at once.
            std::vector<Read>().swap(group);
        }
    }
    if (kept > 0) {
        keep_unconverted();
        warn_about_kept_groups(kept, reason);
    }
    return std::move(*result);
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
