/*
 * Tests the text form a client sends when connecting, "config:>key=value>key=value", and the reply
 * the server sends back. ConnectionInfo::build_connection_string writes the string and
 * ConnectionInfo::parse reads it. find_unsafe_text decides which texts must be refused before
 * building, since values on the wire are not escaped. connection_string::get_kvps splits the
 * ">key=value" item list that parse relies on. ConnectedInfo covers the reply text, from its own
 * reader and writer. The info_of helper gives each test the same starting ConnectionInfo.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/connection_string.h"

namespace {

using ipc_tools::ConnectedInfo;
using ipc_tools::ConnectionInfo;
using plim::data_wrappers::v3::Metadata;
using KeyValues = std::map<std::string, std::string>;

// Sets the three plain fields, then lets the caller insert options into the Metadata; a
// default-constructed std::function is empty and is skipped, so a case with no fill has no options
// at all.
ConnectionInfo info_of(const std::string& config, std::uint32_t timeout, const std::string& client,
                       std::function<void(Metadata&)> fill = {}) {
    ConnectionInfo info;
    info.config_name = config;
    info.connection_timeout_ms = timeout;
    info.client_name = client;
    if (fill) {
        fill(info.options);
    }
    return info;
}

// The first case inserts options in a scrambled order, yet the expected text lists barcode_kits,
// align_ref, move_enabled and chunk_size in that order, so the output order comes from the
// builder's own table; "other" is absent from the expected text because it is not in that table.
TEST(ConnectionStringTest, BuildWritesTableOptionsInTableOrder) {
    struct Case {
        const char* name;
        ConnectionInfo info;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"example, options inserted out of order, unknown key dropped",
                     info_of("cfg", 15000, "c1",
                             [](Metadata& m) {
                                 m.insert("chunk_size", std::int32_t{2000});
                                 m.insert("other", std::string("x"));
                                 m.insert("move_enabled", true);
                                 m.insert("align_ref", std::string("/ref/x.mmi"));
                                 m.insert("barcode_kits", std::string("k1"));
                             }),
                     "cfg:>timeout_interval=15000>client_name=c1>barcode_kits=k1>align_ref=/ref/x.mmi"
                     ">move_enabled=1>chunk_size=2000"});
    // With no options, only the two fixed items follow the configuration name, and an empty client
    // name still writes "client_name=" with nothing after it.
    cases.push_back({"nothing set", info_of("n", 0, ""), "n:>timeout_interval=0>client_name="});
    // 4294967295 is the largest std::uint32_t, so the time-out is written in full; false is
    // written as 0, spaces in a value pass through unchanged, and the float 1.5f comes out with
    // six decimals as 1.500000.
    cases.push_back({"largest time-out, false flag, spaces and a float",
                     info_of("c", 4294967295u, "me",
                             [](Metadata& m) {
                                 m.insert("trim_adapters", false);
                                 m.insert("minimap_opt_string", std::string("-k 15 -w 10"));
                                 m.insert("poly_a_config", 1.5f);
                             }),
                     "c:>timeout_interval=4294967295>client_name=me>trim_adapters=0"
                     ">minimap_opt_string=-k 15 -w 10>poly_a_config=1.500000"});
    // Streaming the case name labels any failure with the case that produced it.
    for (auto& c : cases) {
        EXPECT_EQ(c.info.build_connection_string(), c.expected) << c.name;
    }
}

// Nothing is escaped on the wire, so these would inject or override options.
TEST(ConnectionStringTest, TextsThatWouldInjectAreRefused) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<void(ConnectionInfo&)> change;
        bool refused;
    };
    // The accepted rows mark the edges of the check: a configuration name is refused only for the
    // pair ":>", so "a:b>c" passes; a lone ">" is refused in a client name but allowed in an index
    // path; and an unknown option may hold ">" because unknown options are not written.
    const std::vector<Case> cases = {
            {"client name with >", [](auto& i) { i.client_name = "c>barcode_kits=evil"; }, true},
            {"client name with NUL", [](auto& i) { i.client_name = "c\0x"s; }, true},
            {"option value with >",
             [](auto& i) { i.options.insert("barcode_kits", "k1>timeout_interval=1"s); }, true},
            {"option value with NUL", [](auto& i) { i.options.insert("barcode_list", "a\0b"s); }, true},
            {"configuration name with :>", [](auto& i) { i.config_name = "cfg:>client_name=x"; }, true},
            {"configuration name with NUL", [](auto& i) { i.config_name = "cfg\0"s; }, true},
            {"index path with :>", [](auto& i) { i.align_ref = "/ref/a:>b.mmi"; }, true},
            {"aligner options with >", [](auto& i) { i.minimap_opt_string = "-k 15>x=1"; }, true},
            {"BED path with NUL", [](auto& i) { i.bed_file = "/ref/a\0.bed"s; }, true},
            {"configuration name with : and > apart", [](auto& i) { i.config_name = "a:b>c"; }, false},
            {"client name with :", [](auto& i) { i.client_name = "host:1"; }, false},
            {"index path with >", [](auto& i) { i.align_ref = "/ref/a>b.mmi"; }, false},
            {"unknown option with >", [](auto& i) { i.options.insert("other", "a>b"s); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same valid info, so each result depends only on its own
        // change.
        auto info = info_of("cfg", 1, "c");
        c.change(info);
        // find_unsafe_text and build_connection_string have to agree: a case with unsafe text must
        // also make the build throw std::invalid_argument, and any other case must build without
        // throwing.
        EXPECT_EQ(info.find_unsafe_text().has_value(), c.refused);
        if (c.refused) {
            EXPECT_THROW(info.build_connection_string(), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(info.build_connection_string());
        }
    }
}

// The process id goes into the file name so that parallel runs do not share a file; a real file is
// needed because the build turns align_ref into a canonical path.
TEST(ConnectionStringTest, PathsAreMadeCanonical) {
    const std::string name = "quorvel-connection-string-test-" + std::to_string(::getpid()) + ".mmi";
    std::ofstream(name) << "x";
    auto info = info_of("cfg", 1, "c");
    info.align_ref = name;
    info.bed_file = "/abs/x.bed";
    // The build rewrites info.align_ref in place to the canonical absolute path, while an absolute
    // bed_file path is left exactly as it was given.
    info.build_connection_string();
    EXPECT_EQ(info.align_ref, std::filesystem::canonical(name).string());
    EXPECT_EQ(info.bed_file, "/abs/x.bed");
    std::remove(name.c_str());

    // Once the index file cannot be found, the build throws std::runtime_error instead of writing
    // a string.
    info.align_ref = "no-such-file-here.mmi";
    EXPECT_THROW(info.build_connection_string(), std::runtime_error);
}

// Expected results: an empty text gives an empty map, not nullopt; the text must start with ">";
// an empty item (">>"), an empty key (">=1") or an item without "=" (">a=1>b") rejects the whole
// list; a repeated key keeps its last value; only the first "=" splits an item, so ">a=b=c" gives
// a to "b=c"; a trailing ">" is allowed; empty values and surrounding spaces are kept.
TEST(ConnectionStringTest, ItemLists) {
    const std::vector<std::pair<std::string, std::optional<KeyValues>>> cases = {
            {"", KeyValues{}},
            {"a=1", std::nullopt},
            {">abc", std::nullopt},
            {">a=1>>b=2", std::nullopt},
            {">=1", std::nullopt},
            {">a=1>b", std::nullopt},
            {">a=1>a=2", KeyValues{{"a", "2"}}},
            {">a=b=c", KeyValues{{"a", "b=c"}}},
            {">a=1>", KeyValues{{"a", "1"}}},
            {">a=>b= x ", KeyValues{{"a", ""}, {"b", " x "}}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ipc_tools::connection_string::get_kvps(text), expected) << text;
    }
}

TEST(ConnectionStringTest, Parse) {
    const std::string prefix = "Failed to parse barcoding options in connection string: ";
    // The error starts as "stale" so the test shows that a successful parse clears it.
    std::string error = "stale";

    auto plain = ConnectionInfo::parse("cfg", error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config_name, "cfg");
    EXPECT_TRUE(plain->options.empty());
    EXPECT_EQ(plain->priority, 2);
    EXPECT_EQ(error, "");

    // Without the pair ":>" the whole text is the configuration name, so the trailing colon stays
    // in "cfg:".
    auto colon = ConnectionInfo::parse("cfg:", error);
    ASSERT_TRUE(colon);
    EXPECT_EQ(colon->config_name, "cfg:");

    // Once ":>" is present the rest must be a valid item list; on failure parse returns nothing
    // and the error is the fixed prefix followed by the text after the colon.
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>", error));
    EXPECT_EQ(error, prefix + ">");
    // A time-out that is not a number fails the whole parse, unlike chunk_size further down.
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>timeout_interval=abc", error));
    EXPECT_EQ(error, prefix + ">timeout_interval=abc");

    // One string holding known flags, a size, an unknown key and a barcode list; the named fields
    // are filled and the default priority of 2 is kept.
    auto full = ConnectionInfo::parse(
            "cfg:>timeout_interval=15000>client_name=c1>move_enabled=1>chunk_size=2000>other=5"
            ">trim_primers=true>pair_by_channel=7>barcode_list=abc",
            error);
    ASSERT_TRUE(full);
    EXPECT_EQ(error, "");
    EXPECT_EQ(full->config_name, "cfg");
    EXPECT_EQ(full->client_name, "c1");
    EXPECT_EQ(full->connection_timeout_ms, 15000u);
    EXPECT_EQ(full->priority, 2);
    // extract hands back a pointer to the stored value, which shows the stored types: flags are
    // bool and chunk_size is std::uint64_t.
    bool* flag = nullptr;
    ASSERT_TRUE(full->options.extract("move_enabled", flag));
    EXPECT_TRUE(*flag);
    ASSERT_TRUE(full->options.extract("trim_primers", flag));
    EXPECT_FALSE(*flag) << "flags are numbers on the wire; the text true reads as false";
    ASSERT_TRUE(full->options.extract("pair_by_channel", flag));
    EXPECT_TRUE(*flag);
    std::uint64_t* chunk = nullptr;
    ASSERT_TRUE(full->options.extract("chunk_size", chunk));
    EXPECT_EQ(*chunk, 2000u);
    // Keys the parser does not know are dropped rather than kept in options.
    EXPECT_FALSE(full->options.exists("other"));

    // A chunk_size that is not a number does not fail the parse; it is stored as 0.
    auto not_a_number = ConnectionInfo::parse("cfg:>chunk_size=abc", error);
    ASSERT_TRUE(not_a_number);
    ASSERT_TRUE(not_a_number->options.extract("chunk_size", chunk));
    EXPECT_EQ(*chunk, 0u);
}

// Builds a string with spaces in the client name and kit list and parses it back; options given as
// Metadata come back as named fields, and the true flag and the size come back as the texts "1"
// and "4000".
TEST(ConnectionStringTest, BuiltStringParsesBack) {
    auto info = info_of("si_dna_std.cfg", 15000, "client 1", [](Metadata& m) {
        m.insert("barcode_kits", std::string("SI-BC12 SI-BC24-DUAL"));
        m.insert("align_ref", std::string("/ref/x.mmi"));
        m.insert("bed_file", std::string("/ref/x.bed"));
        m.insert("minimap_opt_string", std::string("-k 15"));
        m.insert("require_barcodes_both_ends", true);
        m.insert("chunk_size", std::uint64_t{4000});
    });
    std::string error;
    const auto parsed = ConnectionInfo::parse(info.build_connection_string(), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->config_name, "si_dna_std.cfg");
    EXPECT_EQ(parsed->client_name, "client 1");
    EXPECT_EQ(parsed->connection_timeout_ms, 15000u);
    EXPECT_EQ(parsed->barcode_kits, "SI-BC12 SI-BC24-DUAL");
    EXPECT_EQ(parsed->align_ref, "/ref/x.mmi");
    EXPECT_EQ(parsed->bed_file, "/ref/x.bed");
    EXPECT_EQ(parsed->minimap_opt_string, "-k 15");
    EXPECT_EQ(parsed->options.get_as_string("require_barcodes_both_ends"), "1");
    EXPECT_EQ(parsed->options.get_as_string("chunk_size"), "4000");
}

// A reply must hold client_uid, server_version and minimap_version in any order, and extra keys
// are ignored; gpu_names is never read from the text and stays empty.
TEST(ConnectedInfoTest, ReplyText) {
    const auto info = ConnectedInfo::parse(">client_uid=7>server_version=1.2.3>minimap_version=2.26");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->client_uid, "7");
    EXPECT_EQ(info->server_version, "1.2.3");
    EXPECT_EQ(info->minimap_version, "2.26");
    EXPECT_EQ(info->gpu_names, "");

    const auto reordered = ConnectedInfo::parse(">minimap_version=2.26>extra=1>client_uid=7>server_version=1.2.3");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->client_uid, "7");
    EXPECT_EQ(reordered->server_version, "1.2.3");

    // Each of these fails: a missing minimap_version, an empty item, no leading ">", and an empty
    // string.
    for (const char* bad : {">client_uid=7>server_version=1.2.3", ">client_uid=7>>server_version=1>minimap_version=2",
                            "client_uid=7>server_version=1>minimap_version=2", ""}) {
        EXPECT_FALSE(ConnectedInfo::parse(bad)) << bad;
    }

    // The aggregate order is server_version, minimap_version, gpu_names, client_uid; the written
    // text puts client_uid first and leaves gpu_names out, so "g" does not come back after the
    // round trip.
    const ConnectedInfo written{"s", "m", "g", "u"};
    EXPECT_EQ(written.create_message_string(), ">client_uid=u>server_version=s>minimap_version=m");
    const auto back = ConnectedInfo::parse(written.create_message_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->server_version, "s");
    EXPECT_EQ(back->minimap_version, "m");
    EXPECT_EQ(back->gpu_names, "");
    EXPECT_EQ(back->client_uid, "u");
}

}  // namespace
