// A server's answer to GET_FIRST_CALLED_BLOCK, and its answers to the
// GET_NEXT_CALLED_BLOCK requests that follow, taken apart the way the worker
// does: the reply is received and verified, a single called block or every
// entry of a completed batch is decoded into the submitted read it names, the
// results are moved into that read, and the read's SAM lines and FASTQ header
// are rendered as a caller would ask for them.
//
// Input: chunks as in input_chunks.h. The first chunk is the reply to
// GET_FIRST_CALLED_BLOCK; each later chunk answers the next
// GET_NEXT_CALLED_BLOCK request, in order. A bad reply must end in a refusal
// of the kind the code documents: the decoder answers it with no result, and
// receipt and SAM building throw the exception types their headers name. A
// crash, a leak, undefined behaviour or any other exception fails the run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/read_alignment/read_alignment_helper.h"
#include "common/read_holder/read_holder.h"
#include "interfaces/read_metadata.h"
#include "ipc_tools/message.h"
#include "quorvel/called_block_decoder.h"
#include "quorvel/reply_budget.h"
#include "tests/fuzz/input_chunks.h"

namespace {

// More samples than the longest read the seeds were called from: the decoder
// refuses results that a read of fewer samples could not have yielded, and
// would refuse the seeds before reaching the code behind them.
constexpr std::size_t SUBMITTED_SAMPLES = 4096;

// The reads the client has outstanding; the seeds name tags 1 to 4.
std::map<std::uint64_t, common::ReadHolder> make_submitted_reads() {
    std::map<std::uint64_t, common::ReadHolder> reads;
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        auto read = common::ReadHolder::make_read();
        read.read_tag = tag;
        read.datasets[dataset::raw_data].own(std::vector<std::int16_t>(SUBMITTED_SAMPLES, std::int16_t(tag)));
        auto& metadata = read.metadata();
        metadata.read_id = "read-" + std::to_string(tag);
        metadata.strand_id = metadata.read_id;
        metadata.duration = SUBMITTED_SAMPLES;
        metadata.sampling_rate = 4000.0f;
        metadata.start_time = 1000;
        metadata.time_stamp = "2026-01-02T03:04:05.000+00:00";
        metadata.channel = 7;
        metadata.mux = 1;
        metadata.run_id = "run";
        reads.emplace(tag, std::move(read));
    }
    return reads;
}

const std::map<std::uint64_t, common::ReadHolder>& submitted_reads() {
    static const auto reads = make_submitted_reads();
    return reads;
}

// Turns received bytes into a message as the request channel does; false for
// a reply the channel would refuse.
bool receive(const std::string& bytes, ipc_tools::Message& message) {
    try {
        message = ipc_tools::Message(zmq::message_t(bytes.data(), bytes.size()));
        return !message.empty() && message.get_message_data() != nullptr;
    } catch (const std::runtime_error&) {
        return false;  // failed verification
    } catch (const zmq::error_t&) {
        return false;  // the received message could not be taken over
    }
}

// SAM building's one documented std::out_of_range: a context motif holding a
// letter that has no IUPAC fragment, met while motif matchers are built, which
// happens only for a read without a call mask. Any other out-of-range access
// is a fault and must still fail the run.
bool has_motif_letter_without_fragment(const interfaces::ReadMetadata& metadata) {
    const auto& basecall = metadata.basecall_data;
    if (!basecall || !basecall->base_mod_mask.empty()) {
        return false;
    }
    constexpr std::string_view FRAGMENT_LETTERS = "ACGTRYSWKMBDHVN";
    std::string_view rest = basecall->base_mod_context;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string field(rest.substr(0, colon));
        if (field != "_") {
            // The first X stands for the called base; a second one is a letter.
            if (const std::size_t x = field.find('X'); x != std::string::npos) {
                field.erase(x, 1);
            }
            if (field.find_first_not_of(FRAGMENT_LETTERS) != std::string::npos) {
                return true;
            }
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(colon + 1);
    }
}

class ReplyReplay {
public:
    explicit ReplyReplay(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) {}

    void run() {
        if (m_chunks.empty()) {
            return;
        }
        ipc_tools::Message reply;
        if (!receive(m_chunks[0], reply)) {
            return;
        }
        const auto* data = reply.get_message_data();
        const auto type = reply.get_type();
        if (type == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
            if (const auto* block = data->content_as_ReadBlockData()) {
                commit(decode(*block));
            }
        } else if (type == ipc_tools::RETURN_COMPLETED_BATCH) {
            pull_batch(data->content_as_ReadBatchData());
        }
    }

private:
    void pull_batch(const selvo_ipc::ReadBatchData* batch) {
        if (!batch || batch->batch_type() != 1 || !batch->reads()) {
            return;
        }
        std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
        for (const auto* entry : *batch->reads()) {
            if (!entry || !seen.emplace(entry->read_tag(), entry->sub_tag()).second) {
                return;
            }
        }
        std::vector<quorvel::DecodedRead> decoded_reads;
        for (const auto* entry : *batch->reads()) {
            auto decoded = decode(*entry);
            if (!decoded) {
                return;
            }
            decoded_reads.push_back(std::move(*decoded));
        }
        for (auto& decoded : decoded_reads) {
            commit(std::move(decoded));
        }
    }

    std::optional<quorvel::DecodedRead> decode(const selvo_ipc::ReadBlockData& block) {
        const auto submitted = m_submitted.find(block.read_tag());
        if (submitted == m_submitted.end()) {
            return std::nullopt;
        }
        quorvel::CalledBlockDecoder decoder(
                [this](std::uint32_t, const std::string&, ipc_tools::Message& next, quorvel::ErrorState& error) {
                    error = {quorvel::ConnectionError::timed_out, "no further reply"};
                    if (m_next_chunk >= m_chunks.size() || !receive(m_chunks[m_next_chunk++], next)) {
                        return false;
                    }
                    return next.get_type() == ipc_tools::RETURN_NEXT_CALLED_BLOCK;
                });
        // The decoder refuses a bad reply by returning nothing; it documents no
        // exception. The worker would still turn one into bad_reply, but here
        // it is a finding and is let through. The bytes the replies may add
        // are those the engine would leave them: the budget of the submitted
        // reads, less what earlier reads of the same reply took.
        const std::uint64_t credit = block.sub_tag() == 0 ? quorvel::reply_bytes(submitted->second) : 0;
        auto decoded = decoder.decode(block, submitted->second, quorvel::samples_sent(submitted->second),
                                      m_bytes_left + credit);
        if (decoded) {
            m_bytes_left -= std::min(m_bytes_left, decoded->reply_bytes - std::min(credit, decoded->reply_bytes));
        }
        return decoded;
    }

    static std::uint64_t budget_of(const std::map<std::uint64_t, common::ReadHolder>& reads) {
        std::uint64_t samples = 0;
        for (const auto& entry : reads) {
            samples += quorvel::samples_sent(entry.second);
        }
        return quorvel::reply_budget(samples);
    }

    void commit(std::optional<quorvel::DecodedRead>&& decoded) {
        if (!decoded) {
            return;
        }
        auto target = common::ReadHolder::make_read();
        const auto& submitted = m_submitted.at(decoded->read_tag);
        for (const auto& entry : submitted.datasets) {
            target.datasets.emplace(entry.first, entry.second);
        }
        target.read_tag = decoded->read_tag;
        target.sub_tag = decoded->sub_tag;
        target.metadata() = std::move(decoded->metadata);
        bool has_alignments = false;
        for (auto& entry : decoded->datasets) {
            has_alignments = has_alignments || entry.first == dataset::align_results;
            target.datasets.try_emplace(entry.first, std::move(entry.second));
        }
        try {
            if (has_alignments) {
                common::ReadAlignmentHelper::copy_alignment_results_to_metadata(target);
            }
            const auto lines = common::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(target, 128, true);
            m_rendered += lines.size();
            m_rendered += common::ReadAlignmentHelper::extract_fastq_header_line(target.metadata()).size();
        } catch (const std::runtime_error&) {
            // Results the SAM text cannot carry are refused, not rendered.
        } catch (const std::out_of_range&) {
            if (!has_motif_letter_without_fragment(target.metadata())) {
                throw;
            }
        }
    }

    std::vector<std::string> m_chunks;
    std::size_t m_next_chunk = 1;
    const std::map<std::uint64_t, common::ReadHolder>& m_submitted = submitted_reads();
    std::uint64_t m_bytes_left = budget_of(m_submitted);
    std::size_t m_rendered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReplyReplay(fuzz::split_chunks(data, size)).run();
    return 0;
}
