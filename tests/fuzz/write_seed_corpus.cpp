// Writes one well-formed message of each content kind into the folder given
// as the first argument, as seeds for the message-receipt fuzzer:
//   fuzz_write_seed_corpus tests/fuzz/corpus/message_receipt

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/read_alignment/read_alignment_helper.h"
#include "ipc_tools/bit_vector.h"
#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/read_block_builder.h"
#include "ipc_tools/result_block_writers.h"

namespace {

// Moves the message's bytes into a zmq message and writes them unchanged to folder/name in binary
// mode, so each seed file holds exactly the bytes a receiver would take in. Opening the stream
// without a mode beyond binary truncates any file of the same name.
void write(const std::string& folder, const std::string& name, ipc_tools::Message message) {
    zmq::message_t wire;
    message.transfer_to_zmq(wire);
    std::ofstream(folder + "/" + name, std::ios::binary)
            .write(static_cast<const char*>(wire.data()), static_cast<std::streamsize>(wire.size()));
}

// Wraps an already built content table in a MessageData root that carries the current protocol
// version and the client name "client-1", then turns the finished builder into a Message. The
// content offset must come from this same builder, because an offset is only meaningful inside the
// buffer it was made in.
ipc_tools::Message finish(flatbuffers::FlatBufferBuilder& builder, selvo_ipc::Content kind,
                          flatbuffers::Offset<void> content) {
    selvo_ipc::FinishMessageDataBuffer(builder,
                                       selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(),
                                                                    builder.CreateString("client-1"), kind, content));
    return ipc_tools::Message(builder);
}

// The base read every seed is built from: six raw samples, with a metadata duration of 6 to match
// them and read tag 3.
common::ReadHolder make_read() {
    auto read = common::ReadHolder::make_read();
    read.read_tag = 3;
    read.datasets[dataset::raw_data].own(std::vector<std::int16_t>{1, -1, 2, -2, 3, -3});
    auto& metadata = read.metadata();
    metadata.read_id = "read-1";
    metadata.strand_id = "strand-1";
    metadata.duration = 6;
    metadata.daq_offset = 1.5f;
    metadata.daq_scaling = 0.5f;
    metadata.channel = 4;
    metadata.mux = 2;
    metadata.run_id = "run";
    metadata.sequencing_kit = "kit";
    return read;
}

// Adds barcode, trim, base-mod, alignment and basecall results to the base read, serialises each
// one with the result-block writers, and nests them in a called block under a read block that
// names tag 3.
ipc_tools::Message called_block() {
    auto read = make_read();
    auto& metadata = read.metadata();
    auto& barcode = metadata.barcode_data.emplace();
    barcode.kit = "kit";
    barcode.arrangement = "barcode01";
    barcode.front_score = 1.0f;
    // Barcode trims and the base-mod alphabet and context are set before the writers run, because
    // the writers read them from the read.
    metadata.barcode_trims = interfaces::ReadMetadata::BarcodeTrims{3, 4};
    auto& basecall = metadata.basecall_data.emplace();
    basecall.base_mod_alphabet = "m";
    basecall.base_mod_context = "CG";
    read.datasets[dataset::base_mod_probs].own(std::vector<std::uint8_t>(4), 4, 1);
    read.datasets[dataset::align_results].own(common::ReadAlignmentHelper::create_alignment_table(1));
    metadata.sam_record = "sam";

    // FlatBuffers needs every child string, vector and table finished before the parent that
    // points to it is started, so all offsets are created first.
    flatbuffers::FlatBufferBuilder builder;
    const auto barcoding = ipc_tools::append_barcoding_arrangements(builder, read);
    const auto trimming = ipc_tools::append_trim_results(builder, read);
    const auto base_mod = ipc_tools::append_modbase_results(builder, read);
    const auto alignments = ipc_tools::append_alignment_results(builder, read);
    // The called parts agree in length. The mask has four entries, the sequence "ACGT" has four
    // bases, the quality string has four characters and there are four probabilities. The six move
    // entries match the six samples, and the four 1s among them match the four bases.
    const auto mask = ipc_tools::pack_vector("mask", builder, {true, false, true, true}, 0, 4);
    const auto sequence = builder.CreateString("ACGT");
    const auto qstring = builder.CreateString("!!!!");
    const auto moves = builder.CreateVector(std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1});
    const auto probs = builder.CreateVector(std::vector<std::uint8_t>{10, 20, 30, 40});
    const auto model = builder.CreateString("model");
    const auto called = selvo_ipc::CreateCalledBlockData(
            builder, 6, 4, 12.5f, 0.0f, 0.0f, 1, 0, sequence, qstring, 0, moves, base_mod, probs, barcoding, trimming,
            alignments, model, 0, 1, 0, 0, mask);
    // These strings are created before ReadBlockDataBuilder starts. A builder cannot create
    // strings while a table is open.
    const auto read_id = builder.CreateString("read-1");
    const auto strand_id = builder.CreateString("strand-1");
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(2);
    block.add_read_tag(3);
    block.add_num_blocks(1);
    block.add_duration(6);
    block.add_read_id(read_id);
    block.add_strand_id(strand_id);
    block.add_called_data(called);
    const auto block_offset = block.Finish();
    return finish(builder, selvo_ipc::Content_ReadBlockData, block_offset.Union());
}

}  // namespace

// Exits with status 2 and a usage line unless exactly one folder argument is given; the folder
// must already exist, since nothing here creates it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];

    write(folder, "heartbeat_ping", ipc_tools::Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""));
    // The CONNECTED body uses the >key=value form, with the client uid, server version and minimap
    // version keys that the connection-string reader looks for.
    write(folder, "connected", ipc_tools::Message(ipc_tools::CONNECTED, "", 0,
                                                  ">client_uid=7>server_version=1.2.3>minimap_version=2.26"));
    write(folder, "bad_request", ipc_tools::Message(ipc_tools::BAD_REQUEST, "", 0, "no such config"));
    write(folder, "query", ipc_tools::Message(ipc_tools::QUERY, "", 1, ""));

    {
        flatbuffers::FlatBufferBuilder builder;
        const auto read = make_read();
        const auto block = ipc_tools::append_read_block_data(builder, read, 6, 0, 1, 0);
        write(folder, "raw_block", finish(builder, selvo_ipc::Content_ReadBlockData, block.Union()));
    }
    {
        flatbuffers::FlatBufferBuilder builder;
        const auto first = make_read();
        const auto second = make_read();
        // A batch of two blocks made from separate copies of the same base read, built in one
        // builder and collected into one vector of offsets.
        std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks = {
                ipc_tools::append_read_block_data(builder, first, 6, 0, 1, 0),
                ipc_tools::append_read_block_data(builder, second, 3, 0, 1, 3)};
        const auto batch = selvo_ipc::CreateReadBatchData(builder, 1, builder.CreateVector(blocks));
        write(folder, "read_batch", finish(builder, selvo_ipc::Content_ReadBatchData, batch.Union()));
    }
    write(folder, "called_block", called_block());
    {
        flatbuffers::FlatBufferBuilder builder;
        // One basecall config, one alignment index whose header text is a single @SQ line, and one
        // barcode kit, all created before CreateConfigData refers to them.
        const std::vector<flatbuffers::Offset<selvo_ipc::BasecallConfigData>> configs = {
                selvo_ipc::CreateBasecallConfigData(builder, builder.CreateString("cfg"),
                                                    builder.CreateString("model"), builder.CreateString(""), true)};
        const std::vector<flatbuffers::Offset<selvo_ipc::AlignmentIndexData>> indices = {
                selvo_ipc::CreateAlignmentIndexData(builder, builder.CreateString("/ref/x.mmi"),
                                                    builder.CreateString("@SQ\tSN:chr1\tLN:100"))};
        const std::vector<flatbuffers::Offset<selvo_ipc::BarcodeKitDefinition>> kits = {
                selvo_ipc::CreateBarcodeKitDefinition(builder, builder.CreateString("SI-BC24-DUAL"), true, true, 1, 24,
                                                      builder.CreateString("barcode%02i"))};
        const auto config = selvo_ipc::CreateConfigData(builder, builder.CreateVector(configs),
                                                        builder.CreateVector(indices), 0, builder.CreateVector(kits));
        write(folder, "config_data", finish(builder, selvo_ipc::Content_ConfigData, config.Union()));
    }
    {
        flatbuffers::FlatBufferBuilder builder;
        // Server statistics carrying a single per-client entry, so the nested vector path is
        // exercised.
        const std::vector<flatbuffers::Offset<selvo_ipc::ClientStatistics>> clients = {
                selvo_ipc::CreateClientStatistics(builder, 5, 4)};
        const auto stats = selvo_ipc::CreateServerStats(builder, 10, 9, 2, 1, builder.CreateVector(clients));
        write(folder, "server_stats", finish(builder, selvo_ipc::Content_ServerStats, stats.Union()));
    }
    return 0;
}
