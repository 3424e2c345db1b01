#pragma once

#include <flatbuffers/flatbuffers.h>

#include "common/read_holder/read_holder.h"
#include "ipc_tools/selvo_ipc_generated.h"

namespace ipc_tools {

// The writer side of a called read's results: each function writes one
// nested table (or vector) of selvo_ipc::CalledBlockData from what `read`
// holds and returns its offset, or the null offset when the read holds
// nothing of that kind. The builder must not be inside another table or
// vector. The mirror of the client's decoding of called blocks.

// Null without the read's barcode group.
flatbuffers::Offset<selvo_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const common::ReadHolder& read);

// Null without the read's trim pair.
flatbuffers::Offset<selvo_ipc::TrimResults> append_trim_results(flatbuffers::FlatBufferBuilder& builder,
                                                                const common::ReadHolder& read);

// The model's texts only; the probabilities and the mask are written by the
// caller. Null without base-modification probabilities.
flatbuffers::Offset<selvo_ipc::BaseModData> append_modbase_results(flatbuffers::FlatBufferBuilder& builder,
                                                                   const common::ReadHolder& read);

// One entry per alignment row, with that row's SAM line and its BED lines
// cut out of the read's alignment texts. Null without alignment results.
// Throws std::out_of_range or std::runtime_error when the results table lacks
// a column or holds one of another width.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const common::ReadHolder& read);

}  // namespace ipc_tools
