#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>

#include "apps/quorvel.h"

namespace apps {

// The object behind one Python `Quorvel`: 1 to 100 library clients of one
// server and configuration. Reads go to the clients in turn; everything else
// acts on all of them, or reports the first. The interpreter lock guards the
// wrapper itself; every call that can wait on a server or a worker thread
// runs with the lock released.
class QuorvelPy {
public:
    static constexpr int MAX_CLIENTS = 100;

    QuorvelPy(const std::string& address, const std::string& config, int num_threads);
    ~QuorvelPy();
    QuorvelPy(const QuorvelPy&) = delete;
    QuorvelPy& operator=(const QuorvelPy&) = delete;

    Result set_params(pybind11::dict params);
    ConnectionStatus get_status() const;
    // Texts that carry what a server sent are decoded with replacement
    // characters, as every server text is.
    pybind11::str get_error_message() const;
    pybind11::str get_internal_state() const;
    Result connect();
    std::string get_address() const;
    PassReadResult pass_read(pybind11::dict read, int wait_duration_ms);
    PassReadResult pass_reads(pybind11::list reads, int wait_duration_ms);
    pybind11::list get_completed_reads();
    Result finish(int timeout);
    Result disconnect();
    std::tuple<pybind11::dict, Result> get_basecalling_config() const;
    std::tuple<pybind11::str, Result> get_alignment_sam_header() const;
    pybind11::str repr() const;

    static std::tuple<int, int, int> get_software_version();
    static std::tuple<int, int, int> get_protocol_version();

private:
    using ReadGroups = std::vector<std::vector<Read>>;

    Quorvel& next_client();

    std::vector<std::unique_ptr<Quorvel>> m_clients;
    uint64_t m_next_client = 0;
    // Groups collected from the clients that a call could not convert, for
    // the next call: the clients no longer hold them.
    std::list<ReadGroups> m_unconverted;
};

}  // namespace apps
