// A caller built from the installed headers and libquorvel.so alone: if the
// exported surface misses a symbol, this program does not link.
#include <cstdio>
#include <string>
#include <vector>

#include "apps/quorvel.h"
#include "apps/server_query.h"
#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata_mutable_view.h"
#include "interfaces/read_metadata_view.h"

namespace {

// Counts the checks that failed; main turns any nonzero count into exit status 1.
int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "installed_consumer: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // By default nothing is expected to listen at this address, so every call that needs a server
    // must fail or time out in a known way.
    const std::string nowhere = argc > 1 ? argv[1] : "ipc:///tmp/quorvel-installed-consumer-nowhere";

    apps::Read read;
    read.set_read_tag(7);
    // 500 samples of the same value, moved into the raw data set.
    read.get_datasets()[dataset::raw_data].own(std::vector<int16_t>(500, 300));
    auto& metadata = read.get_metadata();
    metadata.read_id = "r7";
    metadata.daq_offset = 1.0f;
    metadata.daq_scaling = 1.0f;
    metadata.sampling_rate = 4000.0f;
    metadata.start_time = 1;

    // Built only so that the mutable view's symbols must resolve at link time.
    interfaces::ReadMetadataMutableView mutable_view(metadata);
    (void)mutable_view;
    interfaces::ReadMetadataView view(metadata);
    // A null result is accepted, since the view may not expose the field; the value is checked
    // only when present.
    const std::string* read_id = view.get_internal<std::string>(
        interfaces::metadata_field_hash("read_data::read_id"), "read_data::read_id");
    check(read_id == nullptr || *read_id == "r7", "metadata view");

    apps::Quorvel client(nowhere, "dna_config", "", false);
    plim::data_wrappers::v3::Metadata params;
    params.insert("client_name", std::string("installed"));
    check(client.set_params(params) == apps::Result::success, "set_params");
    std::string reason;
    check(client.validate_read(read, reason), "validate_read");
    // The client has not connected, so the read is refused rather than queued.
    check(client.pass_read(read, 0) == apps::PassReadResult::not_accepting_reads, "pass_read");
    check(apps::to_string(client.get_status()) == "disconnected", "get_status");
    check(client.get_internal_state().find("Client") != std::string::npos, "get_internal_state");
    check(apps::to_string(apps::Read::Priority::low) == "LOW_PRIORITY", "priority text");
    check(apps::Quorvel::get_software_version().text.rfind("7.13.6+", 0) == 0, "software version");

    std::vector<apps::server_query::BarcodeKitDefinition> kits;
    // With no server at the address, the query given 100 as its time-out must report timed_out.
    check(apps::server_query::get_barcode_kits(kits, nowhere, 100) == apps::Result::timed_out, "server query");
    apps::server_query::BarcodeKitDefinition kit("kit", 1, 12, false, true, "barcode%02i");
    // Kit with format "barcode%02i": number 12 gives "barcode12", and the check expects an "a"
    // appended for the second argument 0.
    check(kit.generate_barcode_name(12, 0) == "barcode12a", "barcode name");

    if (failures == 0) {
        std::printf("installed_consumer: ok\n");
    }
    // A failed check makes the exit status 1, as a test runner reads it.
    return failures == 0 ? 0 : 1;
}
