#include "apps/server_query.h"

#include <stdexcept>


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

std::string extract_server_information(const std::string& state) {
    std::string information;
    if (!quorvel::parse_info_from_full_server_state(state, information)) {
        throw std::runtime_error("ServerInformation field not found in internal state json.");
    }
    return information;
}

}  // namespace

Result get_server_statistics(ServerStatistics& statistics, std::string address, unsigned timeout_ms) {
    return run_query("get_server_statistics", address, timeout_ms, [&] {
        auto answer = quorvel::server_proxy::get_server_statistics(address, timeout_ms);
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
        const auto answer = quorvel::server_proxy::get_barcode_kits(address, timeout_ms);
        std::vector<BarcodeKitDefinition> converted;
        converted.reserve(answer.size());
        for (const auto& kit : answer) {
            converted.push_back(create_barcode_kit_definition(kit));
        }
        kits.insert(kits.end(), converted.begin(), converted.end());
    });
}

BarcodeKitDefinition create_barcode_kit_definition(const quorvel::server_proxy::BarcodeKit& kit) {
    return BarcodeKitDefinition(kit.kit_name, kit.first_index, kit.last_index, kit.is_both_ends, kit.barcode_12a,
                                kit.name_pattern);
}

}  // namespace apps::server_query
