// Bots: the configuration a server fills for its bot process (address, key, pin, build, the ids
// after its launched clients, trust bytes), a bots runtime in this process whose 32 players join a
// server runtime over loopback UDP and are known there by their trust bytes, and the refusals of
// the bots initialisation and of the configuration field by field.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/netcode/net_ticket.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/crypto/crypto_util.h"
#include "net_loadgen_types.h"
#include "net_runtime_rig.h"
#include "os/os_net.h"
#include "support/test_log_capture.h"

using namespace net_runtime_test;

namespace {

// Goes by the stored length, so the result doesn't depend on a terminator after the text.
std::string text_of(const String128Bytes& t) {
    return std::string(t.value, t.len);
}

bool all_zero(const void* p, size_t n) {
    const u8* b = (const u8*)p;
    return std::all_of(b, b + n, [](u8 v) { return v == 0; });
}

// Follows one server through its states: asked before it runs, asked while running, then prepared
// for 5, 2 and 0 bots. Each expected value comes from a second source (the key array, a parsed
// join ticket, the schema hash), so the configuration isn't compared with itself.
TEST(NetBotsConfig, a_server_fills_its_address_key_pin_build_and_the_ids_after_its_clients) {
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.server.bind_address = "0.0.0.0";
    u8 key[32];
    // Bytes 0xA0 to 0xBF, all different, so a shifted or reordered copy of the key would show in
    // the hex text.
    for (u32 i = 0; i < 32; i++) key[i] = (u8)(0xA0 + i);
    d.server.token_key = key;
    ASSERT_TRUE(server.start(d));
    NetcodeBotsConfig c;
    // Filled with a non-zero pattern first, so the zero check below proves that the refused call
    // cleared the struct itself.
    memset(&c, 0x5A, sizeof c);
    EXPECT_EQ(netcode_bots_config(server.rt, &c), 0u) << "not open yet";
    EXPECT_TRUE(all_zero(&c, sizeof c));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    // Set directly, without launching anything: three ids from NETCODE_CLIENT_PLAYER on count as
    // taken, so the first bot id is NETCODE_CLIENT_PLAYER + 3.
    server.rt->launched_clients = 3;
    ASSERT_EQ(netcode_bots_config(server.rt, &c), 1u);
    const std::vector<u8> ticket = server.ticket(1);
    NetcodeTicket t;
    ASSERT_TRUE(netcode_ticket_parse(ticket.data(), (u32)ticket.size(), &t));
    EXPECT_EQ(std::string(c.server.value, c.server.len), "127.0.0.1:" + std::to_string(t.udp_port));
    // Two digits for each of 32 bytes, plus the terminator.
    char hex[65];
    netcode_hex_encode(key, 32, hex, sizeof hex);
    EXPECT_EQ(text_of(c.key), hex);
    netcode_hex_encode(t.fingerprints, 32, hex, sizeof hex);
    EXPECT_EQ(text_of(c.pin), hex);
    // The plain configuration carries no trust bytes; netcode_bots_prepare below is what adds
    // them.
    EXPECT_EQ(c.trust.len, 0u);
    EXPECT_EQ(c.protocol_id, 0x5156u);
    EXPECT_EQ(c.registry_hash, netcode_schema_hash(&k_registry));
    EXPECT_EQ(c.first_id, NETCODE_CLIENT_PLAYER + 3);
    // Bots: fresh trust bytes each time, kept with the range; no bots, nothing.
    NetcodeBotsConfig first, second;
    ASSERT_EQ(netcode_bots_prepare(server.rt, 5, &first), 1u);
    EXPECT_EQ(first.trust.len, 64u);
    u8 trust[32];
    ASSERT_EQ(netcode_hex_decode_exact(std::string(first.trust.value, 64).c_str(), trust, 32), 1u);
    EXPECT_EQ(memcmp(trust, server.rt->bots_trust, 32), 0);
    EXPECT_EQ(server.rt->bots_first_id, NETCODE_CLIENT_PLAYER + 3);
    EXPECT_EQ(server.rt->bots_count, 5u);
    // A second preparation replaces the first: the count becomes 2, not 7, and the trust text
    // differs.
    ASSERT_EQ(netcode_bots_prepare(server.rt, 2, &second), 1u);
    EXPECT_NE(text_of(first.trust), text_of(second.trust));
    EXPECT_EQ(server.rt->bots_count, 2u);
    // c still holds the filled configuration from above, so this also shows that a count of 0
    // clears what was there.
    EXPECT_EQ(netcode_bots_prepare(server.rt, 0, &c), 0u);
    EXPECT_TRUE(all_zero(&c, sizeof c));
    EXPECT_EQ(netcode_loadgen(server.rt), nullptr);
}

// A bots runtime: no world, one wide item, idle state; its players connect, own their ghosts,
// receive snapshots and are named as the server's own bots.
TEST(NetBotsRuntime, thirty_two_bots_join_a_server_and_are_known_by_their_trust_bytes) {
    const u32 bots = 32;
    Runtime server;
    NetcodeDesc sd = server.desc(NETCODE_SERVER);
    sd.registry = &net_loadgen_test::k_bot_registry;  // ghosts with an input: their owners learn them
    sd.server.desc.max_connections = bots + 4;
    ASSERT_TRUE(server.start(sd));
    WallPaced paced{&server};
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    NetcodeBotsConfig config;
    // Prepared before any bot connects, because the server must already hold the trust bytes and
    // id range by which it names the joining players.
    ASSERT_EQ(netcode_bots_prepare(server.rt, bots, &config), 1u);
    Runtime player;
    NetcodeDesc d = player.desc(NETCODE_BOTS);
    d.world = nullptr;
    d.registry = sd.registry;
    d.bots = bots;
    d.bots_config = &config;
    ASSERT_TRUE(player.start(d));
    // Wiping the caller's copy right after the start shows that the bots runtime works from its
    // own: if it still read this struct, the frames below would find zeros instead of an address
    // and key.
    crypto_wipe(&config, sizeof config);
    const NetPhaseItem* items = nullptr;
    ASSERT_EQ(netcode_phase_list(player.rt, 0, &items), 1u);
    EXPECT_STREQ(items[0].name, "bots");
    EXPECT_EQ(items[0].wide, 1u);
    EXPECT_EQ(netcode_phase_list(player.rt, 1, &items), 0u);
    NetLoadgenStats s = {};
    // Sixty seconds in nanoseconds. Passing it doesn't fail by itself; the loop ends and the
    // checks below report the last counts seen.
    const u64 deadline = os_now_ns() + 60000000000ull;
    while (os_now_ns() < deadline) {
        paced.frame();
        player.frame();
        // The load generator doesn't exist until the runtime has set it up during its frames, so
        // there may be no statistics to read yet.
        if (!netcode_loadgen(player.rt)) continue;
        net_loadgen_stats(&s, netcode_loadgen(player.rt));
        // All three counts must reach 32 in the same reading: being connected doesn't yet mean
        // that a bot owns a ghost or receives snapshots.
        if (s.connected == bots && s.own_ghost == bots && s.receiving == bots) break;
    }
    EXPECT_EQ(s.connected, bots);
    EXPECT_EQ(s.own_ghost, bots);
    EXPECT_EQ(s.receiving, bots);
    EXPECT_EQ(s.resyncs, 0u);
    EXPECT_EQ(netcode_state(player.rt), (u32)NETCODE_IDLE);
    EXPECT_GT(netcode_bots_ticks(player.rt), 0u);
    EXPECT_EQ(net_loadgen_client_id(netcode_loadgen(player.rt), 0), NETCODE_CLIENT_PLAYER);
    EXPECT_TRUE(all_zero(player.rt->bot_key, 32)) << "the key is wiped once the tokens are minted";
    EXPECT_TRUE(all_zero(&player.rt->bots_config->key, sizeof config.key));
    EXPECT_TRUE(all_zero(&player.rt->bots_config->trust, sizeof config.trust));
    std::vector<std::string> names = player_names(server);
    std::vector<std::string> want;
    for (u32 k = 1; k <= bots; k++) want.push_back("dev-bot-" + std::to_string(k));
    // Joining order isn't fixed, so both lists are sorted. They sort as text, which puts
    // dev-bot-10 before dev-bot-2, and that is harmless because both sides do the same.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    NetcodeStats st;
    netcode_stats(&st, server.rt);
    // Walks a range of the counter enum, so it relies on the order of the values between these two
    // names.
    for (u32 k = NET_LINK_CLOSED_MALFORMED; k <= NET_LINK_SERVER_FULL; k++) EXPECT_EQ(st.link.counters[k], 0u) << k;
}

// Every row must fail in the start itself and log its exact line. The first row shows that a
// launched count doesn't stand in for the missing bot count and configuration; the last is
// complete except for a sight one above the limit.
TEST(NetBotsRuntime, the_initialisation_refuses_a_count_or_source_missing_and_too_wide_a_sight) {
    NetcodeBotsConfig config = {};
    struct Case {
        u32 bots, launched, sight;
        const NetcodeBotsConfig* config;
        const char* line;
    };
    const Case cases[] = {
        {0, 1, 0, nullptr, "netcode_init: NETCODE_BOTS needs --bots N and a server"},
        {0, 0, 0, &config, "netcode_init: NETCODE_BOTS needs --bots N and a server"},
        {3, 0, 0, nullptr, "netcode_init: NETCODE_BOTS needs --bots N and a server"},
        {3, 0, 65535, &config, "netcode_init: bot_sight 65535 above 65534"},
    };
    for (const Case& c : cases) {
        Runtime r;
        NetcodeDesc d = r.desc(NETCODE_BOTS);
        d.bots = c.bots;
        d.bots_launched = c.launched;
        d.bot_sight = c.sight;
        d.bots_config = c.config;
        TestLogCapture log;
        EXPECT_FALSE(r.start(d)) << c.line;
        EXPECT_TRUE(has_line(log, c.line)) << c.line << ": " << log.last();
    }
}

// Each configuration field checked on its own; nothing listens at the addresses, so the bots that
// start only open their sockets.
TEST(NetBotsRuntime, a_configuration_is_checked_field_by_field) {
    // 64 hex digits stand for 32 bytes. The three use different digits, so the key's text can be
    // searched for in the log later.
    const std::string key(64, 'a'), pin(64, 'c'), trust(64, '7');
    const u64 schema = netcode_schema_hash(&k_registry);
    // One row holds the configuration's fields, then what must follow: the error line, whether the
    // bots play, whether a quit is requested, whether they join as trusted, and the address family
    // and port parsed.
    struct Case {
        const char* what;
        const char* server;
        std::string key, pin, trust;
        u64 protocol, hash, first;
        const char* line;  // null: no ERROR
        bool plays, quits, trusted;
        u16 family, port;
    };
    const char* k_build = "netcode: bots: the server runs another build";
    const char* k_key_pin = "netcode: bots: the config's key or pin is not hex of its length";
    const char* k_trust = "netcode: bots: the config's trust is not hex of its length; the bots join as untrusted";
    // A protocol or hash of 0 means not given and isn't compared. The "other registry" row gives
    // only a hash, one bit off, and is still refused, so each is checked alone. In "::1:4002" the
    // last colon separates the port, giving family 6 and port 4002.
    const Case cases[] = {
        {"build matches", "127.0.0.1:4000", key, pin, trust, 0x5156, schema, 9, nullptr, true, false, true, 4, 4000},
        {"no build given", "127.0.0.1:4000", key, pin, trust, 0, 0, 0, nullptr, true, false, true, 4, 4000},
        {"bracketed v6", "[::1]:4001", key, pin, "", 0, 0, 0, nullptr, true, false, false, 6, 4001},
        {"bare v6", "::1:4002", key, pin, "", 0, 0, 0, nullptr, true, false, false, 6, 4002},
        {"other protocol", "127.0.0.1:4000", key, pin, trust, 0x5157, schema, 0, k_build, false, true, false, 0, 0},
        {"other registry", "127.0.0.1:4000", key, pin, trust, 0, schema ^ 1, 0, k_build, false, true, false, 0, 0},
        {"port 0", "127.0.0.1:0", key, pin, trust, 0, 0, 0, "netcode: bots: server 127.0.0.1:0 is not <host>:<port>",
         false, false, false, 0, 0},
        {"port too big", "127.0.0.1:65536", key, pin, trust, 0, 0, 0,
         "netcode: bots: server 127.0.0.1:65536 is not <host>:<port>", false, false, false, 0, 0},
        {"no host", ":4000", key, pin, trust, 0, 0, 0, "netcode: bots: server :4000 is not <host>:<port>", false, false,
         false, 0, 0},
        {"no colon", "localhost", key, pin, trust, 0, 0, 0, "netcode: bots: server localhost is not <host>:<port>",
         false, false, false, 0, 0},
        {"short key", "127.0.0.1:4000", key.substr(1), pin, trust, 0, 0, 0, k_key_pin, false, false, false, 0, 0},
        {"pin not hex", "127.0.0.1:4000", key, pin.substr(1) + "g", trust, 0, 0, 0, k_key_pin, false, false, false, 0,
         0},
        {"trust not hex", "127.0.0.1:4000", key, pin, "abc", 0, 0, 0, k_trust, true, false, false, 4, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetcodeBotsConfig config = {};
        string64_set(&config.server, c.server);
        // Copies each text with its own length, so that wrong lengths (63 digits of key, 3 of
        // trust) reach the runtime unchanged.
        for (auto [text, field] : {std::pair{&c.key, &config.key}, {&c.pin, &config.pin}, {&c.trust, &config.trust}}) {
            field->len = (u32)text->size();
            memcpy(field->value, text->data(), text->size());
        }
        config.protocol_id = c.protocol;
        config.registry_hash = c.hash;
        config.first_id = c.first;
        Runtime r;
        NetcodeDesc d = r.desc(NETCODE_BOTS);
        d.bots = 2;
        d.bots_config = &config;
        TestLogCapture log;
        // The start succeeds in every row, even with a bad field: these checks run in the frames
        // that follow, unlike the refusals at initialisation.
        ASSERT_TRUE(r.start(d));
        for (u32 i = 0; i < 3; i++) r.frame();
        u32 errors = 0;
        for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR;
        EXPECT_EQ(errors, c.line ? 1u : 0u) << log.last();
        if (c.line) {
            EXPECT_TRUE(has_line(log, c.line)) << log.last();
        }
        EXPECT_EQ(qv_quit_requested() != 0, c.quits);
        // The quit request belongs to the process, not to this runtime, so it is withdrawn before
        // the next row checks it.
        qv_quit_cancel();
        NetLoadgen* g = netcode_loadgen(r.rt);
        EXPECT_EQ(g != nullptr, c.plays);
        EXPECT_EQ(r.rt->bots, c.plays ? 2u : 0u);
        EXPECT_EQ(r.rt->bots_started, c.plays ? 1 : 0);
        // Comparing pointers is enough here, because the rows hold k_key_pin itself.
        if (c.plays || c.line == k_key_pin) {
            EXPECT_TRUE(all_zero(&r.rt->bots_config->key, sizeof config.key)) << "the key text is wiped";
            EXPECT_TRUE(all_zero(&r.rt->bots_config->trust, sizeof config.trust)) << "and the trust text";
        }
        if (!g) continue;
        // Index 1 is the second bot. A first id of 9 gives it 10; a first id of 0 counts as 1 and
        // gives it 2.
        EXPECT_EQ(net_loadgen_client_id(g, 1), (c.first ? c.first : 1) + 1);
        EXPECT_EQ(g->d.server_address.family, c.family);
        EXPECT_EQ(g->d.server_address.port, c.port);
        EXPECT_EQ(r.rt->bot_trusted, c.trusted ? 1u : 0u);
        // Trusted bots carry the 32 decoded trust bytes in their tokens, untrusted ones carry
        // nothing.
        EXPECT_EQ(g->d.token_data_size, c.trusted ? 32u : 0u);
        EXPECT_TRUE(all_zero(r.rt->bot_key, 32));
        bool told = false;
        for (const auto& l : log.lines) {
            // A find result of 0 means that the message begins with this text.
            told |= l.message.find("netcode: 2 bots (client ids from ") == 0;
            EXPECT_EQ(l.message.find(key), std::string::npos) << "the key reached the log";
        }
        EXPECT_TRUE(told);
    }
}

}  // namespace
