// Feeds arbitrary bytes to message receipt and verification, then reads every
// field the client reads on a reply, the way the client reads it. Whatever a
// peer sends, this must end in a refusal or in values, never in a crash or an
// out-of-bounds read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ipc_tools/connection_string.h"
#include "ipc_tools/message.h"

namespace {

// Every value read is folded into this volatile global, so the compiler cannot drop accessor calls
// whose results are otherwise unused, and each read really touches the received buffer.
volatile std::uint64_t g_sink = 0;

// Copies at most eight bytes of the value's object representation into a zeroed 64-bit word and
// adds it to the sink. For a 4-byte float, only the low four bytes are filled and the rest stay
// zero.
template <typename T>
void use(const T& value) {
    std::uint64_t bits = 0;
    // The smaller of the two sizes keeps memcpy from reading past a value shorter than eight
    // bytes. A longer value contributes only its first eight bytes.
    std::memcpy(&bits, &value, sizeof(value) < sizeof(bits) ? sizeof(value) : sizeof(bits));
    g_sink = g_sink + bits;
}

// Overload for text fields: str() copies the whole string, so every byte up to the stored length
// is read. A null pointer is an absent field and adds nothing.
void use(const flatbuffers::String* text) {
    if (text) {
        const std::string copy = text->str();
        use(copy.size());
        if (!copy.empty()) {
            use(copy.back());
        }
    }
}

// Each element is read through Get. A null vector is an absent field and is skipped, so only
// present vectors are walked.
template <typename T>
void use_all(const flatbuffers::Vector<T>* values) {
    if (values) {
        for (flatbuffers::uoffset_t i = 0; i < values->size(); ++i) {
            use(values->Get(i));
        }
    }
}

// Null when the barcoding table has no front or rear result.
void walk(const selvo_ipc::BarcodeResults* end) {
    if (end) {
        use(end->score());
        use(end->index());
        use(end->foundseq_length());
    }
}

void walk(const selvo_ipc::AlignmentResults* alignment) {
    if (!alignment) {
        return;
    }
    use(alignment->genome());
    use(alignment->genome_start());
    use(alignment->genome_end());
    use(alignment->strand_start());
    use(alignment->strand_end());
    use(alignment->num_events());
    use(alignment->num_insertions());
    use(alignment->num_deletions());
    use(alignment->num_aligned());
    use(alignment->num_correct());
    use(alignment->coverage());
    use(alignment->identity());
    use(alignment->accuracy());
    use(alignment->strand_score());
    use(alignment->sam_record());
    use(alignment->bed_hits());
    use(alignment->bed_lines());
    use(alignment->direction());
    use(alignment->mapping_quality());
    use(alignment->is_secondary());
    use(alignment->is_supplementary());
}

// Nested tables arrive as pointers that are null when absent, so each one is tested before its
// fields are read. Scalar and string accessors are called directly.
void walk(const selvo_ipc::CalledBlockData* called) {
    if (!called) {
        return;
    }
    use(called->num_moves());
    use(called->sequence_length());
    use(called->mean_qscore());
    use(called->median());
    use(called->med_abs_dev());
    use(called->model_stride());
    use(called->trimmed_samples());
    use(called->sequence());
    use(called->qstring());
    if (const auto* scaling = called->scaling()) {
        use(scaling->scaling_median());
        use(scaling->scaling_med_abs_dev());
        use(scaling->scaling_version());
    }
    use_all(called->moves());
    if (const auto* base_mod = called->base_mod()) {
        use(base_mod->base_mod_alphabet());
        use(base_mod->base_mod_long_names());
        use(base_mod->base_mod_context());
    }
    use_all(called->base_mod_probs());
    if (const auto* barcoding = called->barcoding()) {
        use(barcoding->arrangement());
        use(barcoding->kit());
        use(barcoding->variant());
        use(barcoding->score());
        walk(barcoding->front());
        walk(barcoding->rear());
    }
    if (const auto* trimming = called->trimming()) {
        use(trimming->trim_front());
        use(trimming->trim_rear());
    }
    // Every alignment of the block is walked, in stored order.
    if (const auto* alignments = called->alignments()) {
        for (flatbuffers::uoffset_t i = 0; i < alignments->size(); ++i) {
            walk(alignments->Get(i));
        }
    }
    use(called->model_version_id());
    use(called->modbase_model_version_id());
    use(called->strand_orientation());
    use(called->umi_tag_sequence());
    if (const auto* tail = called->poly_tail()) {
        use(tail->poly_tail_length());
        use(tail->poly_tail_anchor());
        use(tail->poly_tail_start_1());
        use(tail->poly_tail_end_1());
        use(tail->poly_tail_start_2());
        use(tail->poly_tail_end_2());
    }
    use_all(called->base_mod_mask());
}

// Reads every field of one read block, then descends into its called data.
void walk(const selvo_ipc::ReadBlockData* block) {
    if (!block) {
        return;
    }
    use(block->block_type());
    use(block->read_tag());
    use(block->block_index());
    use(block->num_blocks());
    use(block->duration());
    use(block->daq_offset());
    use(block->daq_scaling());
    use(block->read_id());
    use_all(block->raw_data());
    walk(block->called_data());
    use(block->sub_tag());
    use(block->strand_id());
    use(block->start_time());
    use(block->num_tubrin_events());
    use(block->sampling_rate());
    if (const auto* pairing = block->duplex_pairing()) {
        use(pairing->channel());
        use(pairing->mux());
        use(pairing->run_id());
    }
    use(block->duplex_strand_1());
    use(block->duplex_strand_2());
    use(block->is_duplex_parent());
    use(block->sequencing_kit());
    use(block->flow_cell_product_code());
    use(block->end_reason());
    use(block->split_point());
    // open_pore_level comes back as an optional, and an absent value feeds 0.0f into the sink.
    use(block->open_pore_level().value_or(0.0f));
}

// Entries of the table vectors are dereferenced straight from Get(i). Only the vectors themselves
// are tested for null.
void walk(const selvo_ipc::ConfigData* config) {
    if (!config) {
        return;
    }
    if (const auto* configs = config->configs()) {
        for (flatbuffers::uoffset_t i = 0; i < configs->size(); ++i) {
            const auto* entry = configs->Get(i);
            use(entry->config_name());
            use(entry->model_version_id());
            use(entry->modbase_model_version_id());
            use(entry->duplex());
        }
    }
    if (const auto* indices = config->indices()) {
        for (flatbuffers::uoffset_t i = 0; i < indices->size(); ++i) {
            use(indices->Get(i)->index_file());
            use(indices->Get(i)->sam_header());
        }
    }
    if (const auto* texts = config->string_list()) {
        for (flatbuffers::uoffset_t i = 0; i < texts->size(); ++i) {
            use(texts->Get(i));
        }
    }
    if (const auto* kits = config->barcode_kits()) {
        for (flatbuffers::uoffset_t i = 0; i < kits->size(); ++i) {
            const auto* kit = kits->Get(i);
            use(kit->kit_name());
            use(kit->is_both_ends());
            use(kit->barcode_12a());
            use(kit->first_index());
            use(kit->last_index());
            use(kit->name_pattern());
        }
    }
}

void walk(const selvo_ipc::ServerStats* stats) {
    if (!stats) {
        return;
    }
    use(stats->lifetime_reads_in());
    use(stats->lifetime_reads_out());
    use(stats->period_reads_in());
    use(stats->period_reads_out());
    if (const auto* clients = stats->client_statistics()) {
        for (flatbuffers::uoffset_t i = 0; i < clients->size(); ++i) {
            use(clients->Get(i)->input_read_count());
            use(clients->Get(i)->output_read_count());
        }
    }
}

// Type and protocol version are read for every message. The root table is read only once
// message.empty() is false.
void walk(const ipc_tools::Message& message) {
    use(message.get_type());
    const auto version = message.get_protocol_version();
    use(version.major());
    if (message.empty()) {
        return;
    }
    const auto* root = message.get_message_data();
    use(ipc_tools::Message::check_message_type(root));
    use(root->client_id());
    // Each content_as_ accessor returns null when the union holds another type, and every case
    // tests for that before reading.
    switch (root->content_type()) {
    case selvo_ipc::Content_SimpleRequestData:
        if (const auto* request = root->content_as_SimpleRequestData()) {
            use(request->value());
            use(request->text());
        }
        break;
    case selvo_ipc::Content_SimpleReplyData:
        if (const auto* reply = root->content_as_SimpleReplyData()) {
            use(reply->value());
            use(reply->text());
            if (reply->text()) {
                // CONNECTED's text is an item list.
                const auto items = ipc_tools::connection_string::get_kvps(reply->text()->str());
                // Only whether the reply text parses as an item list is kept.
                use(items.has_value());
            }
        }
        break;
    case selvo_ipc::Content_ReadBlockData:
        walk(root->content_as_ReadBlockData());
        break;
    case selvo_ipc::Content_ReadBatchData:
        if (const auto* batch = root->content_as_ReadBatchData()) {
            use(batch->batch_type());
            if (const auto* reads = batch->reads()) {
                for (flatbuffers::uoffset_t i = 0; i < reads->size(); ++i) {
                    walk(reads->Get(i));
                }
            }
        }
        break;
    case selvo_ipc::Content_ConfigData:
        walk(root->content_as_ConfigData());
        break;
    case selvo_ipc::Content_ServerStats:
        walk(root->content_as_ServerStats());
        break;
    // Content types not listed here, including none, are left unread.
    default:
        break;
    }
}

// The wire message is moved into Message. A runtime_error is the refusal path, and a zmq::error_t
// comes from the ZeroMQ side. copy() runs only on a message that was accepted.
void receive(zmq::message_t&& wire) {
    try {
        ipc_tools::Message message(std::move(wire));
        walk(message);
        const auto copy = message.copy();
        use(copy.get_type());
    } catch (const std::runtime_error&) {
        // Refused: the buffer failed verification.
    } catch (const zmq::error_t&) {
        // The ZeroMQ message could not be taken over.
    }
}

}  // namespace

// Each input is received twice, once from a buffer ZeroMQ allocates and once from a misaligned
// one, so both read paths run on the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As ZeroMQ hands it over: a buffer of its own, suitably aligned.
    receive(zmq::message_t(data, size));

    // At an odd address, so that the aligned copy is read instead.
    std::vector<std::uint8_t> shifted(size + 1);
    // With size 0, data may be null, and memcpy from a null pointer is undefined, so the copy is
    // skipped.
    if (size > 0) {
        std::memcpy(shifted.data() + 1, data, size);
    }
    // The four-argument constructor with no free function wraps shifted's storage without copying
    // it. shifted must therefore outlive the message, which holds because receive returns before
    // shifted is destroyed.
    receive(zmq::message_t(shifted.data() + 1, size, nullptr, nullptr));
    return 0;
}
