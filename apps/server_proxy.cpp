#include "apps/server_proxy.h"

#include "apps/barcode_kit_definition.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/logging/loggers.h"
#include "ipc_tools/descriptor_room.h"
#include "ipc_tools/broker_errors.h"
#include "ipc_tools/decoded_reply_limit.h"
#include "ipc_tools/query_code.h"
#include "ipc_tools/request_broker.h"

namespace quorvel::server_proxy {

namespace {

using Domain = common::diagnostics::tracing::TraceDomainHelper<Trace>;

std::string text_of(const flatbuffers::String* text) { return text == nullptr ? std::string() : text->str(); }

// What a kit holds besides its texts: the kit read out here, the caller's
// definition made from it (apps::server_query) with its place in the
// caller's list (twice while the list grows), the definition's control block
// and what the allocator adds to the definition and to each text.
constexpr std::size_t KIT_ENTRY_BYTES = 256;
static_assert(sizeof(BarcodeKit) + sizeof(apps::server_query::KitDefinitionImpl) +
                              2 * sizeof(apps::server_query::BarcodeKitDefinition) + 64 <=
                      KIT_ENTRY_BYTES,
              "a kit holds more than KIT_ENTRY_BYTES besides its texts");

// Opens the channel, sends the request and checks the kind of the reply. The
// broker, with its socket and context, goes when the caller's scope ends.
void exchange(ipc_tools::RequestBroker& broker,
              const std::string& address,
              unsigned timeout_ms,
              ipc_tools::Message& request,
              ipc_tools::Message& reply,
              ipc_tools::MessageType expected,
              const std::string& invalid_prefix,
              common::diagnostics::tracing::Trace* trace_invalid) {
    // The query's channel draws on what the clients leave the caller.
    if (const std::string no_room = ipc_tools::make_room_for_channel(0); !no_room.empty()) {
        QUORVEL_LOG_ERROR << no_room;
        throw ipc_tools::SocketUnavailable(no_room);
    }
    try {
        broker.prepare_connection(address, timeout_ms);
    } catch (const ipc_tools::SocketUnavailable&) {
        throw;
    } catch (const std::exception&) {
        throw ipc_tools::TimeoutError("Failed to establish connection with address: " + address);
    }
    broker.send_request(request, reply);
    if (reply.get_type() != expected) {
        const std::string text = invalid_prefix + ipc_tools::message_type_as_string(reply.get_type());
        if (trace_invalid != nullptr) {
            trace_invalid->message(text);
        }
        throw ipc_tools::InvalidResponse(text);
    }
}

}  // namespace

std::vector<BarcodeKit> get_barcode_kits(const std::string& address, unsigned timeout_ms) {
    auto trace = Domain::create_trace("get_barcode_kits");
    ipc_tools::RequestBroker broker;
    ipc_tools::Message request(ipc_tools::GET_BARCODE_KITS, "", 0, "");
    ipc_tools::Message reply;
    exchange(broker, address, timeout_ms, request, reply, ipc_tools::RETURN_CONFIGS,
             "Could not retrieve barcode kits from server, invalid reply: ", nullptr);
    return extract_barcoding_arrangements(reply);
}

Statistics get_server_statistics(const std::string& address, unsigned timeout_ms) {
    auto trace = Domain::create_trace("get_server_statistics");
    ipc_tools::RequestBroker broker;
    ipc_tools::Message request(ipc_tools::GET_STATISTICS, "", 0, "");
    ipc_tools::Message reply;
    exchange(broker, address, timeout_ms, request, reply, ipc_tools::RETURN_STATISTICS,
             "Could not retrieve statistics from server, invalid reply: ", &trace);
    const auto* stats = reply.get_message_data()->content_as_ServerStats();
    if (stats == nullptr) {
        throw ipc_tools::BadReply("Statistics reply without statistics");
    }
    return get_stats_from_message(*stats);
}

std::string get_server_internal_state(const std::string& address, unsigned timeout_ms) {
    auto trace = Domain::create_trace("get_server_internal_state");
    ipc_tools::RequestBroker broker;
    ipc_tools::Message request = ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state);
    ipc_tools::Message reply;
    exchange(broker, address, timeout_ms, request, reply, ipc_tools::RESPONSE,
             "Could not retrieve state from server, invalid reply: ", &trace);
    const auto* simple = reply.get_message_data()->content_as_SimpleReplyData();
    return simple == nullptr ? std::string() : text_of(simple->text());
}

std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& reply) {
    auto trace = Domain::create_trace("extract_barcoding_arrangements");
    const auto* config = reply.get_message_data()->content_as_ConfigData();
    // Without the list there is no telling "no kits" from a reply of another
    // shape, so it counts as unreadable rather than as an empty answer.
    if (config == nullptr || config->barcode_kits() == nullptr) {
        throw ipc_tools::BadReply("Barcode kit reply without a kit list");
    }
    // Entries may share one kit, and kits one name: what they read out to is
    // counted before it is held.
    ipc_tools::DecodedReplyLimit limit(reply.size());
    const auto* definitions = config->barcode_kits();
    const auto over_limit = [] {
        return ipc_tools::BadReply("Barcode kit reply with kits that take more than the reply carries");
    };
    if (!limit.take(std::size_t(definitions->size()) * KIT_ENTRY_BYTES)) {
        throw over_limit();
    }
    std::vector<BarcodeKit> kits;
    kits.reserve(definitions->size());
    for (const auto* definition : *definitions) {
        if (definition == nullptr) {
            throw ipc_tools::BadReply("Barcode kit reply with an empty entry");
        }
        const auto* name = definition->kit_name();
        const auto* pattern = definition->name_pattern();
        if (!limit.take((name ? name->size() : 0) + (pattern ? pattern->size() : 0))) {
            throw over_limit();
        }
        kits.push_back(create_barcode_kit(*definition));
    }
    return kits;
}

BarcodeKit create_barcode_kit(const selvo_ipc::BarcodeKitDefinition& definition) {
    auto trace = Domain::create_trace("create_barcode_kit");
    // A kit cannot be named or its barcodes formed without these two.
    if (definition.kit_name() == nullptr || definition.name_pattern() == nullptr) {
        throw ipc_tools::BadReply("Barcode kit without a name or a name pattern");
    }
    BarcodeKit kit;
    kit.kit_name = definition.kit_name()->str();
    kit.is_both_ends = definition.is_both_ends();
    kit.barcode_12a = definition.barcode_12a();
    kit.first_index = definition.first_index();
    kit.last_index = definition.last_index();
    kit.name_pattern = definition.name_pattern()->str();
    return kit;
}

Statistics get_stats_from_message(const selvo_ipc::ServerStats& stats) {
    auto trace = Domain::create_trace("get_stats_from_message");
    Statistics result;
    result.lifetime_reads_in = stats.lifetime_reads_in();
    result.lifetime_reads_out = stats.lifetime_reads_out();
    result.period_reads_in = stats.period_reads_in();
    result.period_reads_out = stats.period_reads_out();
    if (const auto* clients = stats.client_statistics()) {
        result.client_statistics.reserve(clients->size());
        for (const auto* client : *clients) {
            if (client == nullptr) {
                result.client_statistics.emplace_back(0, 0);
                continue;
            }
            result.client_statistics.emplace_back(client->input_read_count(), client->output_read_count());
        }
    }
    return result;
}

}  // namespace quorvel::server_proxy
