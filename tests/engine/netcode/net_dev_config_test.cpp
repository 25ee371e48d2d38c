// The development configuration: files read and refused with their messages, cooked blobs checked
// whole, the top-level profile in force at init and each player's own entries applied when that
// player joins a host; and the reader under seeded mutations.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_runtime_rig.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

// Builds configuration texts in memory, or small files, and follows them through the reader:
// accepted texts are checked as blobs and resolved profiles, refused ones by the error lines they
// log. A host is then started with a parsed blob, and each joined player's connection is asked for
// the profile it ended up with. The mutation loop passes its texts to this function, which has no
// header and is therefore declared here; it returns 1 for an accepted text and aborts the process
// when an accepted blob breaks one of its checks.
int net_dev_config_fuzz_one(const uint8_t* data, size_t size);

using net_runtime_test::run_until;
using net_runtime_test::Runtime;
using net_runtime_test::sim_preset;
using net_runtime_test::sim_same;

namespace {

const char k_head[] = "type NetcodeDevConfigBlobAsset\n---\n";

// Returns null for a refused text. The blob is built with the arena's allocator, so keep the arena
// alive for as long as the result is used.
NetcodeDevConfigBlobAsset* parse(const std::string& text, TestArena* arena) {
    return netcode_dev_config_parse(text.data(), (u32)text.size(), arena->get());
}

// Only the field is passed, so nothing here can check bounds against the blob's size as the fuzz
// entry does. Check the count with blob_ptr_count before indexing the result.
const NetcodeDevClientSim* entries(const NetcodeDevConfigBlobAsset* c) {
    return (const NetcodeDevClientSim*)blob_rel_resolve(&c->client_sims);
}

TEST(NetDevConfig, files_cook_into_checked_blobs) {
    TestArena arena;
    TestLogCapture log;
    // The blank line ends one entry and begins the next. The first entry carries a profile of its
    // own, the second only a preset name, so both ways of describing a link are read.
    const std::string text = std::string(k_head) +
                             "clients 3\n"
                             "preset LAN\n"
                             "client_sims 2\n"
                             "  preset \"\"\n"
                             "  sim\n"
                             "    send\n"
                             "      lag_ms 40\n"
                             "    recv_mtu 1200\n"
                             "  client 2\n"
                             "\n"
                             "  preset Hell\n"
                             "  client 0\n";
    const NetcodeDevConfigBlobAsset* c = parse(text, &arena);
    ASSERT_NE(c, nullptr) << log.last();
    EXPECT_EQ(c->clients, 3u);
    EXPECT_EQ(c->header.asset_size >= sizeof *c, true);
    NetSimProfile p;
    ASSERT_EQ(netcode_dev_config_sim(c, &p), 1u);
    EXPECT_TRUE(sim_same(p, sim_preset("lan"))) << "preset names ignore ASCII case";
    // Fatal on a mismatch, because the lines below index two entries through an unchecked pointer.
    ASSERT_EQ(blob_ptr_count(&c->client_sims), 2u);
    EXPECT_EQ(entries(c)[0].client, 2u);
    EXPECT_EQ(entries(c)[0].sim.send.lag_ms, 40u);
    EXPECT_EQ(entries(c)[0].sim.recv_mtu, 1200u);
    ASSERT_EQ(netcode_sim_resolve(&entries(c)[1].preset, &entries(c)[1].sim, &p), 1u);
    EXPECT_TRUE(sim_same(p, sim_preset("hell")));
    EXPECT_TRUE(log.lines.empty()) << log.last();

    // Only the type line: nothing to launch, no simulation.
    c = parse(k_head, &arena);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->clients, 0u);
    // A file that sets nothing still resolves with 1. No simulation is a valid result, told apart
    // from a refusal by netcode_sim_is_none.
    ASSERT_EQ(netcode_dev_config_sim(c, &p), 1u);
    EXPECT_EQ(netcode_sim_is_none(&p), 1u);
}

TEST(NetDevConfig, malformed_files_are_refused_with_their_messages) {
    // Texts parsed from memory have no file name, so the prefix is the bare option; the loading
    // test below expects the name after it.
    const std::string type_line = "netcode: --netcode: the file's type line must be `type NetcodeDevConfigBlobAsset`";
    const std::string not_one = "netcode: --netcode: not a NetcodeDevConfigBlobAsset .qvt";
    // An empty first leaves the first error uncompared; an empty last demands that exactly one
    // error was logged.
    struct Case {
        std::string name;
        std::string text;
        std::string first;  // the first ERROR line
        std::string last;   // the last one ("" when there is only the first)
    };
    const Case cases[] = {
        {"another type", "type NetSimProfile\n---\n", type_line, ""},
        {"no type line", "---\nclients 2\n", type_line, ""},
        {"an empty file", "", type_line, ""},
        {"no separator", "type NetcodeDevConfigBlobAsset\nclients 2\n", "", not_one},
        {"an unknown preset", std::string(k_head) + "preset fast\n",
         "netcode: --netcode: 'fast' is not a network profile (net_sim_profile_name)", ""},
        {"an unknown preset in the second entry",
         std::string(k_head) + "client_sims 2\n  preset wifi\n  client 1\n\n  preset lann\n  client 2\n",
         "netcode: --netcode: 'lann' is not a network profile (net_sim_profile_name)", ""},
        // The typed-text reader would wrap these into other numbers.
        {"a count past 32 bits", std::string(k_head) + "clients 4294967297\n",
         "netcode: --netcode: line 3: '4294967297' is not a whole number from 0 to 4294967295", not_one},
        {"a negative count", std::string(k_head) + "clients -1\n",
         "netcode: --netcode: line 3: '-1' is not a whole number from 0 to 4294967295", not_one},
        {"a fraction in a profile", std::string(k_head) + "sim\n  send\n    loss_ppm 0.5\n",
         "netcode: --netcode: line 5: '0.5' is not a whole number from 0 to 4294967295", not_one},
        {"a player number past 32 bits", std::string(k_head) + "client_sims 1\n  client 99999999999\n",
         "netcode: --netcode: line 4: '99999999999' is not a whole number from 0 to 4294967295", not_one},
        // The typed-text reader would take these as 0, or ignore what follows the number.
        {"a count that is a word", std::string(k_head) + "clients abc\n",
         "netcode: --netcode: line 3: 'abc' is not a whole number from 0 to 4294967295", not_one},
        {"a quoted count", std::string(k_head) + "clients \"3\"\n",
         "netcode: --netcode: line 3: '\"3\"' is not a whole number from 0 to 4294967295", not_one},
        {"a count without its value", std::string(k_head) + "clients\n",
         "netcode: --netcode: line 3: '' is not a whole number from 0 to 4294967295", not_one},
        {"a count with more after it", std::string(k_head) + "clients 3 4\n",
         "netcode: --netcode: line 3: '3 4' is not a whole number from 0 to 4294967295", not_one},
        {"a profile field that is a word", std::string(k_head) + "sim\n  send\n    lag_ms fast\n",
         "netcode: --netcode: line 5: 'fast' is not a whole number from 0 to 4294967295", not_one},
        {"a player number that is a word", std::string(k_head) + "client_sims 1\n  preset lan\n  client two\n",
         "netcode: --netcode: line 5: 'two' is not a whole number from 0 to 4294967295", not_one},
        {"fields out of order", std::string(k_head) + "preset lan\nclients 2\n", "", not_one},
        {"entries the text does not hold", std::string(k_head) + "client_sims 900\n", "", not_one},
    };
    // Each case has its own arena and log capture, so errors from one case cannot count towards
    // the next.
    for (const Case& c : cases) {
        TestArena arena;
        TestLogCapture log;
        EXPECT_EQ(parse(c.text, &arena), nullptr) << c.name;
        std::vector<std::string> errors;
        for (const auto& l : log.lines)
            if (l.level == OS_LOG_ERROR && l.tag == "netcode") errors.push_back(l.message);
        // Has to be fatal: front() and back() below are undefined on an empty vector.
        ASSERT_FALSE(errors.empty()) << c.name;
        if (!c.first.empty()) {
            EXPECT_EQ(errors.front(), c.first) << c.name;
        }
        if (!c.last.empty()) {
            EXPECT_EQ(errors.back(), c.last) << c.name;
        } else {
            EXPECT_EQ(errors.size(), 1u) << c.name;
        }
    }
}

TEST(NetDevConfig, loading_names_the_file_in_its_refusals) {
    TestTempCwd cwd;
    cwd.enter("qv_dev_config");
    TestArena arena;
    const std::string good = std::string(k_head) + "clients 2\npreset wifi\n";
    ASSERT_EQ(os_write_file("dev.qvt", good.data(), good.size()), 1u);
    // 15 is the byte length of this literal, counted by hand; change both together.
    ASSERT_EQ(os_write_file("bad.qvt", "type Other\n---\n", 15), 1u);
    const NetcodeDevConfigBlobAsset* c = netcode_dev_config_load("dev.qvt", arena.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->clients, 2u);
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_dev_config_load("missing.qvt", arena.get()), nullptr);
        // A file that cannot be read never reaches the parser, so there is one line only.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, "netcode: --netcode missing.qvt: cannot read it");
    }
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_dev_config_load("bad.qvt", arena.get()), nullptr);
        // A refused file logs two lines: the reason first, then the one that names the file and
        // points back to it.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1].message, "netcode: --netcode bad.qvt: see the error above");
    }
    cwd.leave();
}

// A host whose configuration simulates "lan" for everybody, "wifi" for its own player and two
// entries in order for the second launched client; the first launched client and a join-line
// player have none of their own.
TEST(NetDevConfig, a_host_applies_each_players_entries_when_it_joins) {
    // Declared before the runtimes and so destroyed after them, which keeps the configuration
    // valid until the last one has shut down.
    TestArena arena;
    // Entry number 0 is the host's own player, and number n from 1 up is player
    // NETCODE_CLIENT_PLAYER + n - 1. Number 2 is therefore the second client, number 3 the third,
    // and number 1 has no entry.
    const std::string text = std::string(k_head) +
                             "clients 3\n"
                             "preset lan\n"
                             "client_sims 4\n"
                             "  preset wifi\n  client 0\n\n"
                             "  preset hell\n  client 2\n\n"
                             "  sim\n    send\n      lag_ms 77\n  client 2\n\n"
                             "  preset jitter\n  client 3\n";
    const NetcodeDevConfigBlobAsset* config = parse(text, &arena);
    ASSERT_NE(config, nullptr);
    Runtime host;
    NetcodeDesc d = host.desc(NETCODE_HOST);
    d.dev_config = config;
    d.server.desc.max_connections = 8;
    // Capturing starts before the host does, so the line logged for the host's own player is
    // counted too.
    TestLogCapture log;
    ASSERT_TRUE(host.start(d));
    // This count, not the file's "clients 3", decides which entries apply, so it is set before any
    // client joins.
    host.rt->launched_clients = 2;  // as launching two client processes leaves it
    NetSimProfile out;
    // Row -1 asks for the profile that holds for everybody instead of one connection's.
    ASSERT_EQ(netcode_get_sim(host.rt, -1, &out), 1u);
    EXPECT_TRUE(sim_same(out, sim_preset("lan")));
    ASSERT_TRUE(run_until({&host}, [&] { return host.rt->joined == 1; }));
    std::vector<u8> first = host.ticket(NETCODE_CLIENT_PLAYER), second = host.ticket(NETCODE_CLIENT_PLAYER + 1);
    std::vector<u8> line = host.ticket(NETCODE_LINE_PLAYER), third = host.ticket(NETCODE_CLIENT_PLAYER + 2);
    Runtime a, b, c;
    ASSERT_TRUE(a.start(a.client_desc(first)));
    ASSERT_TRUE(b.start(b.client_desc(second)));
    ASSERT_TRUE(c.start(c.client_desc(line)));
    // The host's own player counts as a join, so three clients make 4.
    ASSERT_TRUE(run_until({&host, &a, &b, &c}, [&] { return host.rt->joined == 4; }));
    // All fields but the lag stay zero, so a match shows that the later entry replaced the "hell"
    // one as a whole and was not merged into it.
    NetSimProfile own_lag = {};
    own_lag.send.lag_ms = 77;
    struct Want {
        u64 player;
        NetSimProfile sim;
    };
    const Want wants[] = {
        {NETCODE_HOST_PLAYER, sim_preset("wifi")},
        {NETCODE_CLIENT_PLAYER, sim_preset("lan")},
        {NETCODE_CLIENT_PLAYER + 1, own_lag},  // the later entry stays in force
        {NETCODE_LINE_PLAYER, sim_preset("lan")},
    };
    for (const Want& w : wants) {
        // The order of joining does not fix the rows, so each row is looked up by its player.
        i32 row = -1;
        for (u32 n = 0; n < host.rt->max_connections; n++)
            if (host.rt->conn_entities[n] && host.rt->conn_players[n] == w.player) row = (i32)n;
        // Stops on a missing player. A row of -1 passed on to netcode_get_sim would read the
        // profile for everybody and could match "lan" by mistake.
        ASSERT_GE(row, 0) << w.player;
        ASSERT_EQ(netcode_get_sim(host.rt, row, &out), 1u);
        EXPECT_TRUE(sim_same(out, w.sim)) << std::hex << w.player;
    }
    u32 infos = 0;
    for (const auto& l : log.lines) infos += l.message.find("has its own simulated link") != std::string::npos;
    EXPECT_EQ(infos, 3u) << "the host's player once, the second client twice";
    // Beyond the launched clients a player has no entry, even when the file names one.
    Runtime extra;
    // This player's number is 3 and launched_clients is 2, so the "jitter" entry is passed over
    // and "lan" holds.
    ASSERT_TRUE(extra.start(extra.client_desc(third)));
    ASSERT_TRUE(run_until({&host, &a, &b, &c, &extra}, [&] { return host.rt->joined == 5; }));
    for (u32 n = 0; n < host.rt->max_connections; n++)
        if (host.rt->conn_entities[n] && host.rt->conn_players[n] == NETCODE_CLIENT_PLAYER + 2) {
            ASSERT_EQ(netcode_get_sim(host.rt, (i32)n, &out), 1u);
            EXPECT_TRUE(sim_same(out, sim_preset("lan")));
        }
}

TEST(NetDevConfigFuzz, seeded_mutations_never_trap_and_returned_configurations_resolve) {
    const std::string seeds[] = {
        std::string(k_head) +
            "clients 3\npreset lan\nsim\n  send\n    lag_ms 5\n  recv_mtu 900\n"
            "client_sims 2\n  preset wifi\n  client 1\n\n  sim\n    recv\n      dup_ppm 3\n  client 2\n",
        std::string(k_head) + "client_sims 1\n  preset \"hell\"\n  sim\n    send\n      loss_ppm 10\n  client 0\n",
    };
    TestLogCapture quiet;
    const char alphabet[] = "\n 0123456789-\"`abcdefghijklmnopqrstuvwxyz_";
    Pcg32 g;
    // The fixed seed repeats the same mutants on every run, so a failure can be reproduced.
    pcg32_seed(&g, 0xdefc0u, 140);
    u32 accepted = 0;
    for (const std::string& seed : seeds) {
        // Mostly the body alone is mutated, so that the reader gets past the type line.
        const std::string head = k_head;
        std::string body = seed.substr(head.size());
        for (u32 i = 0; i <= 3000; i++) {
            const std::string text = (i % 4 ? head : std::string()) + body;
            // Adds 1 for an accepted text and 0 for a refused one. A broken blob aborts inside the
            // call instead of failing an expectation.
            accepted += net_dev_config_fuzz_one((const uint8_t*)text.data(), text.size());
            // Mutations pile up in body, so it goes back to the seed now and then; otherwise the
            // texts would drift too far from the format to be accepted.
            if (pcg32_range_u32(&g, 0, 30) == 0) body = seed.substr(head.size());
            // The size leaves out the alphabet's terminating zero.
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 14);
        }
    }
    // Each seed gives 3001 texts, 751 of them without the head (i = 0, 4, up to 3000), which
    // leaves 4500 over both seeds that can get past the type line.
    EXPECT_GT(accepted, 300u) << "the mutants reach the checks past the cook";
}

}  // namespace
