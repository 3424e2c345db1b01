/*
 * Tests for CalledBlockDecoder, which turns a first called block, plus any further blocks it pulls
 * through a fetch callback, into one DecodedRead. build_block writes a whole MessageData buffer
 * from a BlockShape, where any field can be left out or given a wrong value. Server hands further
 * blocks out by index through the decoder's fetch callback and records each request. Each test
 * builds a first block, decodes it against a read from submitted_read, then checks the joined
 * datasets and metadata, or the error code and how many fetches happened before the refusal. Later
 * tests check the sample and byte limits that decode takes as optional arguments.
 */
#include "quorvel/called_block_decoder.h"

#include "common/utilities/time_utilities.h"
#include "ipc_tools/protocol_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// One called block as a server could send it; every field can be left out or
// made wrong.
struct BlockShape {
    // Defaults fit submitted_read: tag 7, and a duration of 10500 equal to its 10500 samples, so
    // an unchanged shape decodes as one whole block.
    uint32_t read_tag{7};
    uint32_t sub_tag{0};
    uint32_t block_index{0};
    uint32_t num_blocks{1};
    // Together with trimmed_samples this gives the trimmed duration: 10500 - 500 = 10000 samples.
    uint32_t duration{10500};
    uint64_t start_time{5000};
    std::optional<std::string> strand_id{"strand-7"};
    bool called{true};
    std::optional<std::string> sequence{"ACG"};
    std::optional<std::string> qstring{"!!#"};
    std::optional<std::string> model_version_id{"model-1"};
    // Divides samples into events: 10500 / 5 = 2100 events, and 10000 / 5 = 2000 trimmed events.
    uint32_t model_stride{5};
    uint32_t trimmed_samples{500};
    int32_t orientation{1};
    uint32_t sequence_length{6};
    uint32_t num_moves{8};
    // Four moves for the three bases "ACG". An empty vector leaves the field out of the buffer.
    std::vector<uint8_t> moves{1, 0, 1, 1};
    // Set, even to an empty string, to add a BaseModData table. Unset, the block has no base-mod
    // model.
    std::optional<std::string> alphabet;
    std::vector<uint8_t> probs;
    std::optional<std::vector<uint8_t>> mask;
    std::vector<std::string> genomes;
    // More than 0: one more alignment record, named this many times over.
    uint32_t shared_alignment_rows{0};
    // Text given to every shared row. Empty by default, so only the row count grows the reply.
    std::string shared_sam;
    std::string shared_bed;
};

// Writes the fields in a fixed order, and leaves out every optional field that is absent or empty.
// A missing field is therefore unwritten, not empty, and the decoder must tell the two apart.
ipc_tools::Message build_block(const BlockShape& shape, bool next_block = false) {
    flatbuffers::FlatBufferBuilder builder(1024);
    flatbuffers::Offset<selvo_ipc::CalledBlockData> called;
    if (shape.called) {
        // A zero offset stands for "not written". The IsNull checks further down then skip the
        // matching add_ call.
        auto sequence = shape.sequence ? builder.CreateString(*shape.sequence) : 0;
        auto qstring = shape.qstring ? builder.CreateString(*shape.qstring) : 0;
        auto model = shape.model_version_id ? builder.CreateString(*shape.model_version_id) : 0;
        auto moves = shape.moves.empty() ? 0 : builder.CreateVector(shape.moves);
        auto probs = shape.probs.empty() ? 0 : builder.CreateVector(shape.probs);
        auto mask = shape.mask ? builder.CreateVector(*shape.mask) : 0;
        flatbuffers::Offset<selvo_ipc::BaseModData> base_mod;
        if (shape.alphabet) {
            // Strings are created before any table builder starts, because FlatBuffers does not
            // allow nested objects to be built while a table is being built.
            base_mod = selvo_ipc::CreateBaseModData(builder, builder.CreateString(*shape.alphabet),
                                                    builder.CreateString("long"),
                                                    builder.CreateString("CG"));
        }
        std::vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>> alignments;
        for (const auto& genome : shape.genomes) {
            auto name = builder.CreateString(genome);
            // The SAM text is "sam-" plus the first three characters of the genome name, so a
            // 252-character name of 'g' yields "sam-ggg".
            auto sam = builder.CreateString("sam-" + genome.substr(0, 3));
            selvo_ipc::AlignmentResultsBuilder alignment(builder);
            alignment.add_genome(name);
            alignment.add_genome_start(11);
            alignment.add_sam_record(sam);
            alignment.add_direction(uint8_t('+'));
            alignment.add_is_secondary(true);
            alignments.push_back(alignment.Finish());
        }
        // One table is finished once and its offset is inserted shared_alignment_rows times. The
        // buffer stays small while the vector names the same record thousands of times, which the
        // byte-limit test relies on.
        if (shape.shared_alignment_rows > 0) {
            auto name = builder.CreateString("chr_shared");
            auto sam = builder.CreateString(shape.shared_sam);
            auto bed = builder.CreateString(shape.shared_bed);
            selvo_ipc::AlignmentResultsBuilder alignment(builder);
            alignment.add_genome(name);
            alignment.add_sam_record(sam);
            alignment.add_bed_lines(bed);
            alignment.add_bed_hits(1);
            alignments.insert(alignments.end(), shape.shared_alignment_rows, alignment.Finish());
        }
        // With no rows the alignments field is left out rather than written as an empty vector.
        auto alignment_vector = alignments.empty() ? 0 : builder.CreateVector(alignments);
        selvo_ipc::CalledBlockDataBuilder data(builder);
        data.add_num_moves(shape.num_moves);
        data.add_sequence_length(shape.sequence_length);
        data.add_model_stride(shape.model_stride);
        data.add_trimmed_samples(shape.trimmed_samples);
        data.add_strand_orientation(shape.orientation);
        if (!sequence.IsNull()) data.add_sequence(sequence);
        if (!qstring.IsNull()) data.add_qstring(qstring);
        if (!model.IsNull()) data.add_model_version_id(model);
        if (!moves.IsNull()) data.add_moves(moves);
        if (!probs.IsNull()) data.add_base_mod_probs(probs);
        if (!mask.IsNull()) data.add_base_mod_mask(mask);
        if (!base_mod.IsNull()) data.add_base_mod(base_mod);
        if (!alignment_vector.IsNull()) data.add_alignments(alignment_vector);
        called = data.Finish();
    }
    auto strand = shape.strand_id ? builder.CreateString(*shape.strand_id) : 0;
    selvo_ipc::ReadBlockDataBuilder block(builder);
    // The first block is written with block type 2. Blocks that the fetcher serves are written
    // with 3.
    block.add_block_type(next_block ? 3 : 2);
    block.add_read_tag(shape.read_tag);
    block.add_sub_tag(shape.sub_tag);
    block.add_block_index(shape.block_index);
    block.add_num_blocks(shape.num_blocks);
    block.add_duration(shape.duration);
    block.add_start_time(shape.start_time);
    if (!strand.IsNull()) block.add_strand_id(strand);
    if (!called.IsNull()) block.add_called_data(called);
    auto block_offset = block.Finish();
    // The root carries the current protocol version, so only the block content can make the
    // decoder refuse the message.
    const selvo_ipc::ProtocolVersion version = ipc_tools::current_version();
    auto root = selvo_ipc::CreateMessageData(builder, &version, 0, selvo_ipc::Content_ReadBlockData,
                                             block_offset.Union());
    selvo_ipc::FinishMessageDataBuffer(builder, root);
    return ipc_tools::Message(builder);
}

const std::string TIME_STAMP = "2024-03-01T10:00:00Z";

// The read as the client sent it: 10500 samples, as the blocks claim.
common::ReadHolder submitted_read(uint64_t samples = 10500) {
    // The read as passed in. JoinsFurtherBlocksIntoOneRead checks that decode leaves it unchanged.
    auto read = common::ReadHolder::make_read();
    read.read_tag = 7;
    // Every sample holds 300. Only the count matters here: it bounds what the blocks may claim.
    read.datasets[dataset::raw_data].own(std::vector<int16_t>(samples, 300));
    // With start_time 1000 and a rate of 4000, a block starting at sample 5000 lies (5000 - 1000)
    // / 4000 = 1 second later, which is the one-second shift of the time stamp.
    read.metadata().start_time = 1000;
    read.metadata().sampling_rate = 4000.0f;
    read.metadata().time_stamp = TIME_STAMP;
    read.metadata().strand_id = "original";
    return read;
}

// Serves further blocks from a list and records what was asked for.
struct Server {
    std::vector<BlockShape> further;
    std::vector<uint32_t> asked;
    std::optional<ErrorState> failure;
    // The strand id each request named.
    std::vector<std::string> named;

    CalledBlockDecoder::FetchNextBlock fetcher() {
        // Index 1 is the first further block, so it maps to further[0]. at() throws if the decoder
        // asks beyond the list.
        return [this](uint32_t index, const std::string& strand_id, ipc_tools::Message& reply, ErrorState& error) {
            asked.push_back(index);
            named.push_back(strand_id);
            // A set failure is copied into the decoder's error and the fetch reports false, so
            // FetchFailureKeepsItsCode can check that the code survives.
            if (failure) {
                error = *failure;
                return false;
            }
            reply = build_block(further.at(index - 1), true);
            return true;
        };
    }
};

std::string data_text(const DecodedRead& read, dataset id) {
    const auto& data = read.datasets.at(id);
    // Reads element_size - 1 bytes, leaving out the last byte the dataset counts.
    return std::string(static_cast<const char*>(data.data), data.element_size - 1);
}

// Three blocks of 3, 2 and 1 bases must join in index order into one six-base read, with the
// strand id of the first block.
TEST(CalledBlockDecoder, JoinsFurtherBlocksIntoOneRead) {
    BlockShape first;
    first.num_blocks = 3;
    first.alphabet = "a m";  // two probability columns
    first.probs = {1, 2, 3, 4};
    first.mask = std::vector<uint8_t>{0b101};
    BlockShape second = first;
    second.block_index = 1;
    second.sequence = "TT";
    second.qstring = "##";
    second.moves = {0, 1};
    second.probs = {5, 6, 7, 8};
    second.mask = std::vector<uint8_t>{0b10};
    BlockShape third = second;
    third.block_index = 2;
    third.sequence = "A";
    third.qstring = "$";
    third.moves = {1, 1};
    third.probs = {9, 10, 11, 12};
    third.mask = std::vector<uint8_t>{0b1};

    // Each aggregate gives further, asked, failure and named in that order. Here only the two
    // further blocks are given.
    Server server{{second, third}, {}, {}, {}};
    CalledBlockDecoder decoder(server.fetcher());
    auto message = build_block(first);
    const auto read = submitted_read();
    const auto decoded = decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), read);
    ASSERT_TRUE(decoded) << to_string(decoder.error_state());
    // Only indices 1 and 2 are pulled. The first block came with the message and is never fetched.
    EXPECT_EQ(server.asked, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(server.named, (std::vector<std::string>{"strand-7", "strand-7"}));
    EXPECT_EQ(data_text(*decoded, dataset::sequence), "ACGTTA");
    EXPECT_EQ(data_text(*decoded, dataset::qstring), "!!###$");
    // Moves join as 4 + 2 + 2 = 8.
    EXPECT_EQ(decoded->datasets.at(dataset::movement).count, 8u);
    const auto& probs = decoded->datasets.at(dataset::base_mod_probs);
    // Six rows, one per base of the joined sequence. Two columns, from the alphabet "a m".
    EXPECT_EQ(probs.rows, 6u);
    EXPECT_EQ(probs.columns, 2u);
    const auto& metadata = decoded->metadata;
    // Each mask byte is read low bit first, one bit per base of its block: 0b101 over 3 bases
    // gives true,false,true, 0b10 over 2 gives false,true, and 0b1 over 1 gives true.
    EXPECT_EQ(metadata.basecall_data->base_mod_mask,
              (std::vector<bool>{true, false, true, false, true, true}));
    EXPECT_EQ(metadata.strand_id, "strand-7");
    // An orientation of 1 reads as "+".
    EXPECT_EQ(metadata.strand_orientation, "+");
    // 10500 - 500.
    EXPECT_EQ(metadata.trimmed_duration, 10000u);
    EXPECT_EQ(metadata.basecall_data->num_events, 2100u);
    EXPECT_EQ(metadata.basecall_data->trimmed_events, 2000u);
    // (5000 - 1000) / 4000 = 1 second after the read's own stamp.
    EXPECT_EQ(metadata.time_stamp, common::adjust_time(TIME_STAMP, 1));
    EXPECT_EQ(metadata.model_version_id, "model-1");
    EXPECT_EQ(read.metadata().strand_id, "original");
}

TEST(CalledBlockDecoder, FillsTheAlignmentTable) {
    BlockShape shape;
    // 252 characters is accepted. RefusesWhatCannotBeRight shows that 253 is refused.
    shape.genomes = {std::string(252, 'g'), "chr2"};
    Server server;
    CalledBlockDecoder decoder(server.fetcher());
    auto message = build_block(shape);
    const auto decoded =
            decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), submitted_read());
    ASSERT_TRUE(decoded) << to_string(decoder.error_state());
    const auto& table = decoded->datasets.at(dataset::align_results);
    EXPECT_EQ(table.count, 2u);
    // SAM records are joined with newlines, in row order.
    EXPECT_EQ(decoded->metadata.sam_record, "sam-ggg\nsam-chr");
}

TEST(CalledBlockDecoder, RefusesWhatCannotBeRight) {
    struct Case {
        const char* name;
        void (*mutate)(BlockShape& first, BlockShape& next);
        // The refusal code. A zero duration gives failed rather than bad_reply.
        ConnectionError expected;
        // How many further blocks were fetched before the refusal. Zero means the first block
        // alone was refused.
        size_t fetches;
    };
    const Case cases[] = {
            {"no strand id", [](BlockShape& f, BlockShape&) { f.strand_id.reset(); },
             ConnectionError::bad_reply, 0},
            {"no duration", [](BlockShape& f, BlockShape&) { f.duration = 0; }, ConnectionError::failed, 0},
            {"no called data", [](BlockShape& f, BlockShape&) { f.called = false; },
             ConnectionError::bad_reply, 0},
            {"no sequence", [](BlockShape& f, BlockShape&) { f.sequence.reset(); },
             ConnectionError::bad_reply, 0},
            {"no model id", [](BlockShape& f, BlockShape&) { f.model_version_id.reset(); },
             ConnectionError::bad_reply, 0},
            {"orientation off the table", [](BlockShape& f, BlockShape&) { f.orientation = 5; },
             ConnectionError::bad_reply, 0},
            {"more trimmed than samples", [](BlockShape& f, BlockShape&) { f.trimmed_samples = 20000; },
             ConnectionError::bad_reply, 0},
            {"empty alphabet", [](BlockShape& f, BlockShape&) { f.alphabet = ""; },
             ConnectionError::bad_reply, 0},
            {"probabilities of the wrong size",
             [](BlockShape& f, BlockShape&) {
                 // Three bases with one value each is the wrong size for this alphabet.
                 f.alphabet = "a";
                 f.probs = {1, 2, 3};
             },
             ConnectionError::bad_reply, 0},
            {"probabilities without a model", [](BlockShape& f, BlockShape&) { f.probs = {1, 2, 3, 4, 5, 6}; },
             ConnectionError::bad_reply, 0},
            {"mask shorter than the sequence",
             [](BlockShape& f, BlockShape&) {
                 // Nine bases need nine mask bits, but one byte holds eight.
                 f.sequence = std::string(9, 'A');
                 f.qstring = std::string(9, '!');
                 f.mask = std::vector<uint8_t>{0xff};
             },
             ConnectionError::bad_reply, 0},
            {"genome name too long", [](BlockShape& f, BlockShape&) { f.genomes = {std::string(253, 'g')}; },
             ConnectionError::bad_reply, 0},
            {"block count beyond the samples", [](BlockShape& f, BlockShape&) { f.num_blocks = 4000000000u; },
             ConnectionError::bad_reply, 0},
            {"further block of another read",
             [](BlockShape& f, BlockShape& n) {
                 // The first further block is fetched, then refused for naming tag 8 instead of 7.
                 f.num_blocks = 2;
                 n.read_tag = 8;
             },
             ConnectionError::bad_reply, 1},
            {"further block out of order",
             [](BlockShape& f, BlockShape& n) {
                 // Block index 1 is expected after the first block, but the block says 2.
                 f.num_blocks = 3;
                 n.block_index = 2;
             },
             ConnectionError::bad_reply, 1},
            {"further block without sequence",
             [](BlockShape& f, BlockShape& n) {
                 f.num_blocks = 2;
                 n.sequence.reset();
             },
             ConnectionError::bad_reply, 1},
    };
    // Each case starts from a valid first block and a valid next block at index 1, so the refusal
    // comes from the one mutation alone.
    for (const auto& c : cases) {
        BlockShape first;
        BlockShape next;
        next.block_index = 1;
        c.mutate(first, next);
        // Two copies of next, so that a case that gets past its first fetch is not stopped by the
        // list running out.
        Server server{{next, next}, {}, {}, {}};
        CalledBlockDecoder decoder(server.fetcher());
        auto message = build_block(first);
        const auto decoded =
                decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), submitted_read());
        EXPECT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoder.error_state().code, c.expected) << c.name << ": " << to_string(decoder.error_state());
        EXPECT_EQ(server.asked.size(), c.fetches) << c.name;
    }
}

TEST(CalledBlockDecoder, FurtherBlockMayLeaveItsTagAndIndexUnwritten) {
    struct Case {
        const char* name;
        uint32_t read_tag;
        uint32_t block_index;
    };
    // 0 is what a reader sees for a field the server did not write.
    const Case cases[] = {{"no tag", 0, 1}, {"no index", 7, 0}, {"neither", 0, 0}};
    for (const auto& c : cases) {
        BlockShape first;
        first.num_blocks = 2;
        BlockShape next = first;
        // add_read_tag(0) and add_block_index(0) store nothing, because FlatBuffers skips a scalar
        // equal to its default.
        next.read_tag = c.read_tag;
        next.block_index = c.block_index;
        next.sequence = "TT";
        next.qstring = "##";
        Server server{{next}, {}, {}, {}};
        CalledBlockDecoder decoder(server.fetcher());
        auto message = build_block(first);
        const auto decoded =
                decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), submitted_read());
        ASSERT_TRUE(decoded) << c.name << ": " << to_string(decoder.error_state());
        EXPECT_EQ(data_text(*decoded, dataset::sequence), "ACGTT") << c.name;
    }
}

// Whatever the blocks claim, the read the client sent bounds what they can
// make it hold: 20 samples yield at most 20 bases, qualities and moves, and
// 20 rows of probabilities, in at most 20 blocks.
TEST(CalledBlockDecoder, ReadSentBoundsWhatTheRepliesAdd) {
    struct Case {
        const char* name;
        void (*mutate)(BlockShape& first, BlockShape& next);
        size_t fetches;
    };
    const Case cases[] = {
            {"endless blocks claiming a huge read",
             [](BlockShape& f, BlockShape&) {
                 // Both at the largest 32-bit value. The first block alone is refused, with no
                 // fetch.
                 f.duration = 4294967295u;
                 f.num_blocks = 4294967295u;
             },
             0},
            {"more blocks than samples", [](BlockShape& f, BlockShape&) { f.num_blocks = 21; }, 0},
            {"bases", [](BlockShape&, BlockShape& n) {
                 // Bases run 3, 9, 15, then 21 after the third further block, which is more than
                 // 20. So three fetches happen before the refusal.
                 n.sequence = std::string(6, 'A');
                 n.qstring = std::string(6, '!');
             },
             3},
            {"qualities", [](BlockShape&, BlockShape& n) { n.qstring = std::string(9, '!'); }, 2},
            {"moves", [](BlockShape&, BlockShape& n) { n.moves = std::vector<uint8_t>(6, 1); }, 3},
            {"probabilities",
             [](BlockShape& f, BlockShape& n) {
                 f.alphabet = "a";
                 f.probs = {1, 2, 3};
                 n.probs = std::vector<uint8_t>(6, 1);
             },
             3},
            {"bases of the first block", [](BlockShape& f, BlockShape&) {
                 // 21 bases in the first block exceed the 20 samples before any fetch.
                 f.sequence = std::string(21, 'A');
                 f.qstring = std::string(21, '!');
             },
             0},
    };
    for (const auto& c : cases) {
        BlockShape first;
        // Every case starts from a read of 20 samples in 8 blocks, none of them trimmed. Each
        // further block adds 5 bases, 5 qualities and 5 moves.
        first.duration = 20;
        first.trimmed_samples = 0;
        first.num_blocks = 8;
        BlockShape next = first;
        next.sequence = "AAAAA";
        next.qstring = "!!!!!";
        next.moves = {1, 1, 1, 1, 1};
        c.mutate(first, next);
        Server server;
        // Further blocks 1 to 7, each with its own index, so only the mutated counts can cause a
        // refusal.
        for (uint32_t index = 1; index < 8; ++index) {
            server.further.push_back(next);
            server.further.back().block_index = index;
        }
        CalledBlockDecoder decoder(server.fetcher());
        auto message = build_block(first);
        const auto decoded = decoder.decode(*message.get_message_data()->content_as_ReadBlockData(),
                                            submitted_read(20));
        EXPECT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoder.error_state().code, ConnectionError::bad_reply)
                << c.name << ": " << to_string(decoder.error_state());
        EXPECT_EQ(server.asked.size(), c.fetches) << c.name;
    }

    // A sub-read gets only what its siblings left of the read.
    BlockShape first;
    first.duration = 20;
    first.trimmed_samples = 0;
    Server server;
    CalledBlockDecoder decoder(server.fetcher());
    auto message = build_block(first);
    const auto& block = *message.get_message_data()->content_as_ReadBlockData();
    // The third argument limits what this part may add. The first block adds 4 moves, the most of
    // its counts, so 4 passes and 3 does not.
    EXPECT_TRUE(decoder.decode(block, submitted_read(20), 4));
    EXPECT_FALSE(decoder.decode(block, submitted_read(20), 3));
    EXPECT_EQ(decoder.error_state().code, ConnectionError::bad_reply);
}

// The byte limit counts every field a reply adds, a field named many times
// over once for each time, before the client allocates for it.
TEST(CalledBlockDecoder, ByteLimitCountsEveryFieldEachTimeItIsNamed) {
    // 1 MiB.
    constexpr uint64_t LIMIT = 1 << 20;
    struct Case {
        const char* name;
        void (*mutate)(BlockShape& first);
    };
    const Case cases[] = {
            {"strand id", [](BlockShape& f) { f.strand_id = std::string(LIMIT, 's'); }},
            {"strand id, again in the request for a further block",
             [](BlockShape& f) {
                 // Three fifths of the limit, counted once in the reply and once more in the
                 // request for block 1, comes to six fifths of the limit. The decoder refuses
                 // before it fetches.
                 f.strand_id = std::string(LIMIT / 5 * 3, 's');
                 f.num_blocks = 2;
             }},
            {"model id", [](BlockShape& f) { f.model_version_id = std::string(LIMIT, 'm'); }},
            {"alignment rows naming one record", [](BlockShape& f) { f.shared_alignment_rows = 10000; }},
            {"SAM text in every row",
             [](BlockShape& f) {
                 // 300 rows times 4096 bytes of SAM is 1,228,800 bytes, which is over 1,048,576.
                 f.shared_alignment_rows = 300;
                 f.shared_sam = std::string(4096, 'q');
             }},
            {"BED lines in every row",
             [](BlockShape& f) {
                 f.shared_alignment_rows = 300;
                 f.shared_bed = std::string(4096, 'b');
             }},
            {"probability columns",
             [](BlockShape& f) {
                 // 400 bases times 3001 columns is 1,200,400 probability bytes, over the limit.
                 f.alphabet = std::string(3000, ' ');
                 f.sequence = std::string(400, 'C');
                 f.qstring = std::string(400, '!');
                 f.sequence_length = 400;
                 f.probs = std::vector<uint8_t>(400 * 3001, 1);
             }},
    };
    for (const auto& c : cases) {
        BlockShape first;
        first.duration = 20000;
        c.mutate(first);
        BlockShape next;
        next.block_index = 1;
        Server server{{next}, {}, {}, {}};
        CalledBlockDecoder decoder(server.fetcher());
        auto message = build_block(first);
        const auto& block = *message.get_message_data()->content_as_ReadBlockData();
        // Arguments after the read: a sample budget equal to the read's 20000 samples, so only the
        // byte limit can refuse.
        EXPECT_FALSE(decoder.decode(block, submitted_read(20000), 20000, LIMIT)) << c.name;
        // The limit is checked before any further block is requested, so the fetcher is never
        // called.
        EXPECT_TRUE(server.asked.empty()) << c.name;
        EXPECT_EQ(decoder.error_state().code, ConnectionError::bad_reply) << c.name;
        EXPECT_NE(decoder.error_state().message.find("bytes that the reads in flight leave room for"),
                  std::string::npos)
                << c.name << ": " << decoder.error_state().message;
    }

    // The limit is exact: a read whose results cost it passes, one byte less
    // does not, for a whole read and for a part (which costs its own record
    // and PART_COST more).
    for (uint32_t sub_tag : {0u, 3u}) {
        BlockShape first;
        first.sub_tag = sub_tag;
        first.genomes = {"chr_a", "chr_b"};
        first.alphabet = "a";
        first.probs = {1, 2, 3, 4, 5, 6};
        Server server;
        CalledBlockDecoder decoder(server.fetcher());
        auto message = build_block(first);
        const auto& block = *message.get_message_data()->content_as_ReadBlockData();
        const auto unlimited = decoder.decode(block, submitted_read());
        ASSERT_TRUE(unlimited) << to_string(decoder.error_state());
        // The cost that decode reports when no limit is given. It becomes the exact limit for the
        // two decodes below.
        const uint64_t cost = unlimited->reply_bytes;
        // The reported cost breaks down into metadata bytes, dataset bytes,
        // ALIGNMENT_METADATA_BYTES because genomes are present, and PART_COST for a part.
        EXPECT_EQ(cost, reply_bytes(unlimited->metadata) + reply_bytes(unlimited->datasets) +
                                ALIGNMENT_METADATA_BYTES + (sub_tag ? PART_COST : 0));
        EXPECT_TRUE(decoder.decode(block, submitted_read(), 10500, cost)) << sub_tag;
        EXPECT_FALSE(decoder.decode(block, submitted_read(), 10500, cost - 1)) << sub_tag;
    }
}

TEST(CalledBlockDecoder, FetchFailureKeepsItsCode) {
    BlockShape first;
    first.num_blocks = 2;
    // The only further block fails with timed_out, so the fetch is tried once and decode fails.
    Server server{{first}, {}, ErrorState{ConnectionError::timed_out, "gone"}, {}};
    CalledBlockDecoder decoder(server.fetcher());
    auto message = build_block(first);
    EXPECT_FALSE(decoder.decode(*message.get_message_data()->content_as_ReadBlockData(), submitted_read()));
    // The code from the fetch is passed on as it was given, not replaced by bad_reply.
    EXPECT_EQ(decoder.error_state().code, ConnectionError::timed_out);
}

}  // namespace
}  // namespace quorvel
