/*
 * Each public query hands a lambda to run_query, which traces the address and timeout, runs one
 * exchange through server_proxy and maps the exception types raised to Result codes. The lambdas
 * write the caller's outputs only after the proxy call has returned. The information query also
 * picks the ServerInformation object out of the internal-state text.
 */
#include "apps/server_query.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "apps/server_proxy.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/broker_errors.h"
#include "quorvel/connection_protocol.h"

namespace apps::server_query {

namespace {

using Domain = common::diagnostics::tracing::TraceDomainHelper<Trace>;

// Runs one query; the transport's exceptions become result codes here and
// go no further.
template <typename Query>
Result run_query(const char* name, const std::string& address, unsigned timeout_ms, Query&& query) {
    auto trace = Domain::create_trace(name);
    trace.message("address: " + address);
    trace.message("timeout: " + std::to_string(timeout_ms));
    try {
        query();
        return Result::success;
    } catch (const ipc_tools::TimeoutError&) {
        return Result::timed_out;
    } catch (const ipc_tools::BadRequest&) {
        return Result::bad_request;
    } catch (const ipc_tools::BadReply&) {
        return Result::bad_reply;
    } catch (const ipc_tools::InvalidResponse&) {
        return Result::invalid_response;
    } catch (const std::exception&) {
        return Result::failed;
    }
}

std::string extract_server_information(std::string state) {
    std::string information;
    switch (quorvel::read_server_information(std::move(state), information)) {
    // found returns the text; too_large becomes BadReply and so bad_reply; missing falls through
    // to the throw below, which run_query turns into failed.
    case quorvel::InformationRead::found: return information;
    case quorvel::InformationRead::too_large:
        throw ipc_tools::BadReply("ServerInformation of the internal state prints longer than the reply allows.");
    case quorvel::InformationRead::missing: break;
    }
    throw std::runtime_error("ServerInformation field not found in internal state json.");
}

}  // namespace

Result get_server_statistics(ServerStatistics& statistics, std::string address, unsigned timeout_ms) {
    return run_query("get_server_statistics", address, timeout_ms, [&] {
        auto answer = quorvel::server_proxy::get_server_statistics(address, timeout_ms);
        // Entries are appended, not replaced, so a caller reusing the same statistics across calls
        // gathers every call's clients.
        statistics.client_statistics.insert(statistics.client_statistics.end(), answer.client_statistics.begin(),
                                            answer.client_statistics.end());
        statistics.lifetime_reads_in = answer.lifetime_reads_in;
        statistics.lifetime_reads_out = answer.lifetime_reads_out;
        statistics.period_reads_in = answer.period_reads_in;
        statistics.period_reads_out = answer.period_reads_out;
    });
}

Result get_server_internal_state(std::string& state, std::string address, unsigned timeout_ms) {
    return run_query("get_server_internal_state", address, timeout_ms,
                     [&] { state = quorvel::server_proxy::get_server_internal_state(address, timeout_ms); });
}

Result get_server_information(std::string& information, std::string address, unsigned timeout_ms) {
    return run_query("get_server_information", address, timeout_ms, [&] {
        information =
            extract_server_information(quorvel::server_proxy::get_server_internal_state(address, timeout_ms));
    });
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, unsigned timeout_ms) {
    return run_query("get_barcode_kits", address, timeout_ms, [&] {
        auto answer = quorvel::server_proxy::get_barcode_kits(address, timeout_ms);
        // The texts move from the answer into the kits, so that they are
        // held once; a failure takes back what was appended.
        const std::size_t before = kits.size();
        try {
            // Reserving first means, e.g. for three kits added to a list of two, one growth to
            // five instead of regrowth inside the loop.
            kits.reserve(before + answer.size());
            for (auto& kit : answer) {
                kits.push_back(create_barcode_kit_definition(std::move(kit)));
            }
        } catch (...) {
            // Trims back to the size before the call: with two entries before, a failure on the
            // third new kit leaves exactly those two.
            kits.erase(kits.begin() + static_cast<std::ptrdiff_t>(before), kits.end());
            // Rethrown so that run_query still maps the failure to a Result.
            throw;
        }
    });
}

// Taken by value so both texts are moved into the definition, not copied.
BarcodeKitDefinition create_barcode_kit_definition(quorvel::server_proxy::BarcodeKit kit) {
    return BarcodeKitDefinition(std::move(kit.kit_name), kit.first_index, kit.last_index, kit.is_both_ends,
                                kit.barcode_12a, std::move(kit.name_pattern));
}

}  // namespace apps::server_query
