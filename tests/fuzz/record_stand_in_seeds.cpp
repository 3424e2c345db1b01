// Records seed inputs for the fuzz targets from the stand-in server's own
// request handling, run in-process: what it answers to a client that loads a
// configuration, an index and a BED file, connects, queries its state, sends
// reads and pulls the called reads back. Run by hand when the server or the
// schema changes:
//   fuzz_record_stand_in_seeds tests/fuzz/corpus
// It writes into the folders reply_decoding, server_info, connection_string,
// sam_line, bam_record and bgzf_block below the given folder.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/read_holder/read_holder.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/query_code.h"
#include "ipc_tools/read_block_builder.h"
#include "plim/bam/bam_record.h"
#include "plim/bam/sam_line_conversion.h"
#include "plim/bgzf/bgzf_blocks.h"
#include "tests/fuzz/alignment_references.h"
#include "tests/fuzz/input_chunks.h"
#include "tools/stand_in/basecall_service.h"
#include "tools/stand_in/fault_plan.h"
#include "tools/stand_in/request_log.h"
#include "tools/stand_in/server_settings.h"

namespace {

namespace fs = std::filesystem;

// Sent with LOAD_CONFIG and again as config_name in the connection string, so both must name the
// same file.
const std::string CONFIG = "si_dna_std_modbases.cfg";
// Absolute paths, because the connection-string fuzzer refuses to rewrite a relative align_ref or
// bed_file. Seeds built from these paths therefore complete its round trip.
const std::string INDEX = "/references/synthetic.mmi";
const std::string BED = "/references/regions.bed";
// The same reference list the BAM record fuzzer reads against, so records recorded here
// deserialise there.
const std::vector<plim::bam::RefSeq>& REFERENCES = fuzz::alignment_references();

// Binary mode keeps bytes unchanged. A failed write throws, and nothing catches it, so main ends.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// One client of an in-process stand-in: sends requests as bytes and keeps
// the replies as bytes, exactly as they would travel.
class StandInSession {
public:
    // m_service is built from m_settings, m_faults and m_log, which are declared above it and so
    // are constructed first. Reordering the fields would hand it unconstructed members. The stored
    // copy of settings is used, not the argument.
    explicit StandInSession(const stand_in::ServerSettings& settings)
            : m_settings(settings), m_log(""), m_service(m_settings, m_faults, m_log) {
        // Every session is one socket, which greets the server first.
        exchange(ipc_tools::Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""));
    }

    // transfer_to_zmq moves the request's buffer into wire. The reply is copied into a string so
    // it outlives the handler's outcome.
    std::string exchange(ipc_tools::Message request) {
        zmq::message_t wire;
        request.transfer_to_zmq(wire);
        auto outcome = m_service.handle(wire, "seed-session");
        return std::string(static_cast<const char*>(outcome.reply.data()), outcome.reply.size());
    }

    // Builds a Message from a ZeroMQ copy of the bytes. A reply that fails verification throws
    // from here.
    static ipc_tools::Message parse(const std::string& bytes) {
        return ipc_tools::Message(zmq::message_t(bytes.data(), bytes.size()));
    }

    // Gives an empty string when the reply is not a simple reply or carries no text.
    static std::string reply_text(const std::string& bytes) {
        auto reply = parse(bytes);
        const auto* simple = reply.get_message_data()->content_as_SimpleReplyData();
        return simple && simple->text() ? simple->text()->str() : std::string();
    }

    // Loads the files and connects; returns the text sent with CONNECT.
    std::string connect(bool with_options) {
        // The configuration is loaded in every case. The index and BED file are loaded only with
        // options, and before CONNECT, because align_ref and bed_file name them.
        expect(ipc_tools::SUCCESS, exchange(ipc_tools::Message(ipc_tools::LOAD_CONFIG, "", 0, CONFIG)));
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "fuzz-seed";
        info.connection_timeout_ms = 15000;
        if (with_options) {
            expect(ipc_tools::SUCCESS, exchange(ipc_tools::Message(ipc_tools::LOAD_INDEX, "", 0, INDEX)));
            expect(ipc_tools::SUCCESS, exchange(ipc_tools::Message(ipc_tools::LOAD_BED, "", 0, BED)));
            info.options.insert("barcode_kits", std::string("SI-BC12"));
            info.options.insert("enable_trim_barcodes", true);
            info.options.insert("estimate_poly_a", true);
            info.options.insert("align_ref", INDEX);
            info.options.insert("bed_file", BED);
            info.options.insert("chunk_size", std::uint64_t(2000));
        }
        const std::string text = info.build_connection_string();
        // The raw CONNECT reply is kept for connected_text.
        m_connected = exchange(ipc_tools::Message(ipc_tools::CONNECT, "", 2, text));
        const auto connected = ipc_tools::ConnectedInfo::parse(reply_text(m_connected));
        if (!connected) {
            throw std::runtime_error("the stand-in did not answer CONNECTED: " + reply_text(m_connected));
        }
        // This id is sent with every later request, so connect must run before pass_reads,
        // internal_state and pull.
        m_client_id = connected->client_uid;
        return text;
    }

    std::string connected_text() const { return reply_text(m_connected); }

    // The query code travels as the message value.
    std::string internal_state() {
        return reply_text(exchange(ipc_tools::Message(ipc_tools::QUERY, m_client_id,
                                                      unsigned(ipc_tools::QueryCode::internal_state), "")));
    }

    // Builds one ReadBatchData message by hand from all reads and expects BATCH_ACCEPTED, which
    // throws on any other reply.
    void pass_reads(const std::vector<common::ReadHolder>& reads) {
        flatbuffers::FlatBufferBuilder builder;
        std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
        for (const auto& read : reads) {
            blocks.push_back(ipc_tools::append_read_block_data(builder, read, read.metadata().duration, 0, 1, 0));
        }
        // Batch type 0: a batch the client passes.
        const auto batch = selvo_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
        // The root carries the current protocol version and the session's client id, with the
        // batch as the union content.
        selvo_ipc::FinishMessageDataBuffer(
                builder, selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(),
                                                      builder.CreateString(m_client_id),
                                                      selvo_ipc::Content_ReadBatchData, batch.Union()));
        expect(ipc_tools::BATCH_ACCEPTED, exchange(ipc_tools::Message(builder)));
    }

    // The reply to GET_FIRST_CALLED_BLOCK, then the further blocks of each
    // read it names in the order the client asks for them, as chunks. The
    // SAM lines of the alignments go to `sam_lines`.
    std::string pull(bool with_moves, std::vector<std::string>& sam_lines) {
        // The moves flag travels as the request value: 1 with moves, 0 without.
        const std::string first =
                exchange(ipc_tools::Message(ipc_tools::GET_FIRST_CALLED_BLOCK, m_client_id, with_moves ? 1 : 0, ""));
        // Replies are framed with append_chunk, the framing split_chunks reads back, with the
        // first reply as the first chunk.
        std::string input;
        fuzz::append_chunk(input, first);
        auto reply = parse(first);
        const auto* data = reply.get_message_data();
        std::vector<const selvo_ipc::ReadBlockData*> blocks;
        // The first reply is either a single block or a batch, and anything else throws. The block
        // pointers point into reply, which must stay alive while they are used.
        if (const auto* block = data->content_as_ReadBlockData()) {
            blocks.push_back(block);
        } else if (const auto* batch = data->content_as_ReadBatchData()) {
            blocks.assign(batch->reads()->begin(), batch->reads()->end());
        } else {
            throw std::runtime_error("no called read to pull");
        }
        for (const auto* block : blocks) {
            if (const auto* alignments = block->called_data()->alignments()) {
                for (const auto* alignment : *alignments) {
                    if (alignment->sam_record()) {
                        sam_lines.push_back(alignment->sam_record()->str());
                    }
                }
            }
            // Block 0 of each read came in the first reply, so requests start at index 1. For
            // num_blocks 3, indices 1 and 2 send two GET_NEXT_CALLED_BLOCK requests, keyed by read
            // tag and strand id.
            for (std::uint32_t index = 1; index < block->num_blocks(); ++index) {
                fuzz::append_chunk(input, exchange(ipc_tools::Message(ipc_tools::GET_NEXT_CALLED_BLOCK, m_client_id,
                                                                      block->read_tag(), block->strand_id()->str())));
            }
        }
        return input;
    }

private:
    // Throws with both type names and the reply text when the reply is of another type.
    static void expect(ipc_tools::MessageType type, const std::string& reply) {
        if (parse(reply).get_type() != type) {
            throw std::runtime_error("the stand-in answered " + ipc_tools::message_type_as_string(parse(reply).get_type()) +
                                     " where " + ipc_tools::message_type_as_string(type) + " was expected: " +
                                     reply_text(reply));
        }
    }

    stand_in::ServerSettings m_settings;
    stand_in::FaultPlan m_faults;
    stand_in::RequestLog m_log;
    stand_in::BasecallService m_service;
    // Empty until connect has run.
    std::string m_connected;
    std::string m_client_id;
};

// Reads with tags 1 to `count`, of `samples` samples each, with a signal that
// differs per read so that the stand-in calls different bases.
std::vector<common::ReadHolder> make_reads(std::uint64_t count, std::size_t samples) {
    // Sample i of read tag t is 400 + 90·sin(i(t+2)/7) + (31i+t) mod 23. For t=1 and i=7, this is
    // 400 + 12.7 + 11 = 423.7, which truncates to 423. Values stay within about 310 to 512, well
    // inside int16.
    std::vector<common::ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= count; ++tag) {
        auto read = common::ReadHolder::make_read();
        read.read_tag = tag;
        std::vector<std::int16_t> signal(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            signal[i] = std::int16_t(400 + 90 * std::sin(double(i * (tag + 2)) / 7.0) + double((i * 31 + tag) % 23));
        }
        read.datasets[dataset::raw_data].own(std::move(signal));
        auto& metadata = read.metadata();
        metadata.read_id = "read-" + std::to_string(tag);
        metadata.strand_id = metadata.read_id;
        // duration equals the sample count, and pass_reads sends it as each block's duration.
        metadata.duration = samples;
        metadata.daq_offset = 10.0f;
        metadata.daq_scaling = 0.25f;
        metadata.sampling_rate = 4000.0f;
        // Start times step by 1000 per tag: tag 1 starts at 1000, tag 2 at 2000.
        metadata.start_time = 1000 * tag;
        metadata.channel = 7;
        metadata.mux = 1;
        metadata.run_id = "run";
        reads.push_back(std::move(read));
    }
    return reads;
}

// name becomes the file name under connection_string, server_info and reply_decoding, so it must
// be unique among scenarios.
struct Scenario {
    const char* name;
    stand_in::ServerSettings settings;
    bool with_options;
    bool with_moves;
    std::uint64_t reads;
    std::size_t samples;
};

// Sets block size in bases, return batch size, split parts and the fast flag. All other settings
// keep their defaults.
stand_in::ServerSettings settings_with(std::size_t block_bases, std::size_t batch, unsigned split, bool fast) {
    stand_in::ServerSettings settings;
    settings.called_block_bases = block_bases;
    settings.return_batch = batch;
    settings.split_parts = split;
    settings.fast = fast;
    return settings;
}

}  // namespace

// Exits with status 2 unless exactly one corpus folder is given.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS_ROOT\n";
        return 2;
    }
    const fs::path root = argv[1];
    // create_directories succeeds when the folders already exist, so reruns overwrite seeds in
    // place.
    for (const char* folder : {"reply_decoding", "server_info", "connection_string", "sam_line", "bam_record",
                               "bgzf_block"}) {
        fs::create_directories(root / folder);
    }

    // Scenarios differ in block bases (10000, 40 or 30), return batch, split parts, the fast flag,
    // options, moves, read count and samples per read.
    const std::vector<Scenario> scenarios{
            {"single_block", settings_with(10000, 1, 1, false), true, true, 1, 1200},
            {"further_blocks", settings_with(40, 1, 1, false), true, true, 1, 1200},
            {"batch", settings_with(10000, 8, 1, false), true, true, 4, 800},
            {"batch_further_blocks", settings_with(30, 8, 1, false), true, false, 3, 900},
            {"split_reads", settings_with(10000, 8, 2, false), false, true, 2, 2400},
            {"plain", settings_with(10000, 1, 1, false), false, false, 1, 600},
            {"fast", settings_with(10000, 8, 1, true), false, true, 2, 500},
    };
    // Collects alignment lines across all sessions, to which one hand-written line is appended
    // below.
    std::vector<std::string> sam_lines;
    for (const auto& scenario : scenarios) {
        // A fresh session per scenario, so no service state carries over between scenarios.
        StandInSession session(scenario.settings);
        const std::string connect_text = session.connect(scenario.with_options);
        write_file(root / "connection_string" / scenario.name, connect_text);
        session.pass_reads(make_reads(scenario.reads, scenario.samples));
        write_file(root / "server_info" / scenario.name,
                   session.connected_text() + '\xff' + session.internal_state());
        write_file(root / "reply_decoding" / scenario.name, session.pull(scenario.with_moves, sam_lines));
    }

    // The alignment lines the stand-in wrote, and one line with a field of
    // every kind, as SAM text, as binary records and as those records in BGZF
    // blocks.
    sam_lines.push_back(
            "read-9\t16\tchr_standin_a\t100\t30\t5S10M2I3D4M\t=\t200\t0\tACGTACGTACGTACGTACGTA\t"
            "IIIIIIIIIIIIIIIIIIIII\tNM:i:3\tXf:f:1.5\tXa:A:c\tXz:Z:some text\tXh:H:1AE3\tXb:B:c,1,-2,3\t"
            "Xs:B:S,1,2\tXi:B:i,-70000\tXg:B:f,0.5\tMM:Z:C+m?,0,1;\tML:B:C,200,10");
    // Concatenated records make a seed of several records read one after another, as the BAM
    // record fuzzer does.
    std::string all_records;
    for (std::size_t i = 0; i < sam_lines.size(); ++i) {
        const std::string name = "alignment_" + std::to_string(i);
        // The SAM text is written before conversion, so a line that fails to convert still becomes
        // a sam_line seed.
        write_file(root / "sam_line" / name, sam_lines[i]);
        plim::bam::BamRecord record;
        std::string error;
        std::vector<std::uint8_t> bytes;
        // Lines that do not parse against REFERENCES or fail to serialise are reported and get no
        // binary or BGZF seed.
        if (!plim::bam::util::parse_sam_line_to_bam_record(sam_lines[i], record, REFERENCES, error) ||
            !record.serialise(bytes, error)) {
            std::cerr << "skipped a SAM line: " << error << "\n";
            continue;
        }
        const std::string binary(bytes.begin(), bytes.end());
        write_file(root / "bam_record" / name, binary);
        all_records += binary;
        std::vector<std::uint8_t> packed;
        // When packing fails, the BGZF seed for that line is left out without a message.
        if (plim::bgzf::pack_BGZF_blocks(packed, bytes, error)) {
            write_file(root / "bgzf_block" / name, std::string(packed.begin(), packed.end()));
        }
    }
    // Written even when no line converted, in which case the file is empty.
    write_file(root / "bam_record" / "several_records", all_records);
    std::vector<std::uint8_t> packed;
    std::string error;
    // All records packed together give a seed that may span several BGZF blocks.
    if (plim::bgzf::pack_BGZF_blocks(packed, std::vector<std::uint8_t>(all_records.begin(), all_records.end()),
                                     error)) {
        write_file(root / "bgzf_block" / "several_records", std::string(packed.begin(), packed.end()));
    }
    // Counts include every SAM line, skipped ones too.
    std::cout << "recorded " << scenarios.size() << " sessions and " << sam_lines.size() << " SAM lines\n";
    return 0;
}
