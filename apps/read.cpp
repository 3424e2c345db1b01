/*
 * Read keeps its data in one heap-held ReadHolder. Every accessor forwards to it, priorities are
 * translated between the public enumeration and the holder's own, and ReadAlignmentHelper produces
 * the FASTQ header and SAM/BED lines from the holder, with the percentage threshold first turned
 * into a byte.
 */
#include "apps/read.h"

#include <cmath>

#include "common/read_alignment/read_alignment_helper.h"

namespace apps {

namespace {

// The byte the base-modification fields compare probabilities against: 256
// steps over 0..100 percent. Out-of-range and NaN percentages are clamped
// first, as the byte cannot hold them.
uint8_t threshold_byte(float percent) {
    const float fraction = percent / 100.0f;
    const float scaled = fraction * 256.0f;
    // NaN fails every comparison, so this negated test sends NaN, zero and negative percentages
    // alike to 0.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    // 100 percent scales to 256, past what the byte holds; anything from 255 up, e.g. 99.7 percent
    // giving 255.2, becomes 255.
    if (scaled >= 255.0f) {
        return 255;
    }
    // Truncates: 50 percent gives 128, and 99 percent gives 253.44 and so 253.
    return static_cast<uint8_t>(scaled);
}

}  // namespace

Read::Read() : m_holder(std::make_unique<common::ReadHolder>(common::ReadHolder::make_read())) {}

Read::Read(common::ReadHolder holder) : m_holder(std::make_unique<common::ReadHolder>(std::move(holder))) {}

Read::Read(Read&& other) noexcept = default;

Read& Read::operator=(Read&& other) noexcept = default;

Read::~Read() = default;

void Read::set_readholder(common::ReadHolder holder) {
    // The new holder is built before the old one is released, so a failed allocation leaves the
    // read as it was.
    auto replacement = std::make_unique<common::ReadHolder>(std::move(holder));
    m_holder = std::move(replacement);
}

common::ReadHolder& Read::get_readholder() { return *m_holder; }

const common::ReadHolder& Read::get_readholder() const { return *m_holder; }

// Assigns into the existing holder instead of allocating a new one, so the read must hold one.
void Read::clear() { *m_holder = common::ReadHolder::make_read(); }

uint64_t Read::get_read_tag() const { return m_holder->read_tag; }

void Read::set_read_tag(uint64_t tag) { m_holder->read_tag = tag; }

uint64_t Read::get_sub_tag() const { return m_holder->sub_tag; }

Read::Priority Read::get_priority() const {
    // Going through an unsigned number lets the single test also reject negative values, which
    // wrap far above 2; 0, 1 and 2 map to high, medium and low by number.
    const auto number = static_cast<uint32_t>(m_holder->priority);
    return number <= 2 ? static_cast<Priority>(number) : Priority::invalid;
}

void Read::set_priority(Priority priority) {
    switch (priority) {
    case Priority::high: m_holder->priority = common::ReadPriority::high; break;
    case Priority::medium:
    case Priority::invalid: m_holder->priority = common::ReadPriority::medium; break;
    case Priority::low: m_holder->priority = common::ReadPriority::low; break;
    }
}

interfaces::ReadMetadata& Read::get_metadata() { return m_holder->metadata(); }

const interfaces::ReadMetadata& Read::get_metadata() const { return m_holder->metadata(); }

Read::DataSets& Read::get_datasets() { return m_holder->datasets; }

const Read::DataSets& Read::get_datasets() const { return m_holder->datasets; }

bool Read::has_alignment_data() const {
    return common::ReadAlignmentHelper::read_holder_contains_alignment_data(*m_holder);
}

std::string Read::extract_fastq_header_line(bool include_moves) const {
    std::string header = common::ReadAlignmentHelper::extract_fastq_header_line(m_holder->metadata());
    // The helper is asked for a move table only when the read carries a movement dataset.
    if (include_moves && m_holder->datasets.count(dataset::movement) != 0) {
        std::string moves = common::ReadAlignmentHelper::create_move_table_string_from_read_holder(*m_holder);
        // A read whose moves cannot be rendered gets no empty trailing field.
        if (!moves.empty()) {
            header += '\t';
            header += moves;
        }
    }
    return header;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Read::extract_sam_and_bed_lines(
    float threshold_percent) const {
    // Moves are always requested when the movement dataset exists.
    const bool wants_moves = m_holder->datasets.count(dataset::movement) != 0;
    auto lines = common::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
        *m_holder, threshold_byte(threshold_percent), wants_moves);
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    result.reserve(lines.size());
    for (auto& line : lines) {
        result.emplace_back(std::move(line.sam_line), std::move(line.bed_lines));
    }
    return result;
}

std::string to_string(Read::Priority priority) {
    switch (priority) {
    case Read::Priority::high: return "HIGH_PRIORITY";
    case Read::Priority::medium: return "MEDIUM_PRIORITY";
    case Read::Priority::low: return "LOW_PRIORITY";
    default: return "invalid_priority_value";
    }
}

}  // namespace apps
