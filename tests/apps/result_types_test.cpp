/*
 * Checks that every Result, ConnectionStatus and PassReadResult value has fixed text through both
 * to_string and operator<<. Out-of-range values throw std::runtime_error with a fixed message and
 * write nothing to the stream. Priority text falls back to a placeholder instead of throwing. The
 * version tags the library reports must carry matching numbers and text.
 */
#include "apps/connection_status.h"
#include "apps/pass_read_result.h"
#include "apps/quorvel.h"
#include "apps/read.h"
#include "apps/result.h"
#include "apps/version_tag.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Casts each index to the enum, so the texts must be listed in numeric order from 0 with no gaps.
template <typename Enum>
void expect_texts(const std::vector<const char*>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto value = static_cast<Enum>(i);
        EXPECT_EQ(apps::to_string(value), texts[i]) << i;
        std::ostringstream stream;
        stream << value;
        EXPECT_EQ(stream.str(), texts[i]) << i;
    }
}

// Tries the first number past the last valid value, and also -1. Each must throw from to_string
// and from streaming.
template <typename Enum>
void expect_refused(int32_t number, const std::string& text) {
    for (const int32_t value : {number, int32_t(-1)}) {
        try {
            (void)apps::to_string(static_cast<Enum>(value));
            ADD_FAILURE() << "no exception for " << value;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), text);
        }
        std::ostringstream stream;
        EXPECT_THROW(stream << static_cast<Enum>(value), std::runtime_error);
        // The stream must stay empty after the throw, so no partial text is written first.
        EXPECT_EQ(stream.str(), "");
    }
}

TEST(ResultTypes, EveryValueHasItsTextAndOthersAreRefused) {
    expect_texts<apps::Result>({"success", "no_connection", "already_connected", "not_ready", "timed_out",
                                "invalid_response", "basecall_config_unavailable", "barcode_kit_unavailable",
                                "align_index_unavailable", "bed_file_unavailable", "file_load_timeout", "failed",
                                "bad_request", "bad_reply", "invalid_aligner_options"});
    // 15 is one past the fifteen texts listed above, so it is the smallest refused positive value.
    expect_refused<apps::Result>(15, "unrecognised Result value");

    expect_texts<apps::ConnectionStatus>({"disconnected", "preparing_connection", "loading_config",
                                          "loading_alignment_index", "loading_bed_file", "connecting", "connected",
                                          "error"});
    expect_refused<apps::ConnectionStatus>(8, "unrecognised connection status");

    expect_texts<apps::PassReadResult>({"success", "not_accepting_reads", "queue_full", "bad_read"});
    expect_refused<apps::PassReadResult>(4, "unrecognised PassReadResult");
}

TEST(ResultTypes, PriorityTextNeverThrows) {
    using P = apps::Read::Priority;
    EXPECT_EQ(apps::to_string(P::high), "HIGH_PRIORITY");
    EXPECT_EQ(apps::to_string(P::medium), "MEDIUM_PRIORITY");
    EXPECT_EQ(apps::to_string(P::low), "LOW_PRIORITY");
    // -1, 3, 7 and -5 all give the placeholder text, so no priority number makes to_string throw.
    for (const int32_t other : {-1, 3, 7, -5}) {
        EXPECT_EQ(apps::to_string(static_cast<P>(other)), "invalid_priority_value") << other;
    }
}

TEST(ResultTypes, VersionTags) {
    struct Case {
        apps::VersionTag tag;
        int major;
        int minor;
        int patch;
        const char* text;
    };
    // The three library versions are checked against fixed numbers. The constructed tag checks
    // that the three numbers are joined with dots into its text.
    const Case cases[] = {
        {apps::Quorvel::get_data_wrappers_version(), 3, 0, 0, "3.0.0"},
        {apps::Quorvel::get_api_version(), 11, 0, 0, "11.0.0"},
        {apps::Quorvel::get_protocol_version(), 26, 0, 0, "26.0.0"},
        {apps::VersionTag(1, 22, 333), 1, 22, 333, "1.22.333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tag.major, c.major) << c.text;
        EXPECT_EQ(c.tag.minor, c.minor) << c.text;
        EXPECT_EQ(c.tag.patch, c.patch) << c.text;
        EXPECT_EQ(c.tag.text, c.text);
    }

    const auto software = apps::Quorvel::get_software_version();
    EXPECT_EQ(software.major, 7);
    EXPECT_EQ(software.minor, 13);
    EXPECT_EQ(software.patch, 6);
    // The software text is major.minor.patch, then "+" and exactly nine lowercase hex digits.
    EXPECT_TRUE(std::regex_match(software.text, std::regex("7\\.13\\.6\\+[0-9a-f]{9}"))) << software.text;
    // application_version_string gives that same text for either argument.
    EXPECT_EQ(software.text, apps::application_version_string(true));
    EXPECT_EQ(software.text, apps::application_version_string(false));
}

}  // namespace
