// Join tickets: the 362-byte ticket of a loopback host with four fingerprints and a full token, its
// hex round trip, the parser's refusals in order, sizing a client from a ticket, joining over the
// transports with a ticket's token (current, expired, minted for another build), and join lines.
#include "engine/netcode/net_ticket.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/netcode_hex.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "lib/net/net_pair_util.h"
#include "net_server_test_world.h"

// Declared outside the unnamed namespace to keep external linkage; inside it, the name would be
// local to this file and could not link to a definition elsewhere.
int net_ticket_fuzz_one(const uint8_t* data, size_t size);

namespace {

std::vector<u8> make_ticket(const u8* token, u32 token_length, const u8* secret, u32 fingerprints = 4,
                            const char* host = nullptr) {
    u8 prints[4 * 32];
    // The pattern makes every fingerprint differ and wraps at 256. The very first byte is 1, which
    // is why the fingerprint's hex form is later expected to begin with "01".
    for (u32 i = 0; i < sizeof prints; i++) prints[i] = (u8)(i * 3 + 1);
    NetTicketFields f = {};
    f.flags = NET_TICKET_SELF_SIGNED;
    f.udp_port = 1;
    f.tick_rate = 60;
    f.net_interval = 2;
    f.max_ghosts = 16384;
    f.protocol_id = NetTestNet::APP_ID;
    f.host = host;
    f.fingerprints = prints;
    f.fingerprint_count = fingerprints;
    f.token = token;
    f.token_length = token_length;
    f.secret = secret;
    std::vector<u8> out(NET_TICKET_MAX_BYTES);
    out.resize(net_ticket_write(&f, out.data(), (u32)out.size()));
    return out;
}

TEST(NetTicket, a_loopback_ticket_with_four_fingerprints_is_362_bytes_and_survives_its_hex_form) {
    u8 token[NET_TOKEN_SIZE], secret[32];
    memset(token, 0xA5, sizeof token);
    memset(secret, 0x5A, sizeof secret);
    std::vector<u8> t = make_ticket(token, sizeof token, secret);
    // The token length sits at offset 164, after 36 bytes up to and including the fingerprint
    // count and 128 bytes of fingerprints. Two bytes for that length, 164 of token and 32 of
    // secret bring the total to 362.
    ASSERT_EQ(t.size(), 362u);
    char hex[2 * NET_TICKET_MAX_BYTES + 1];
    ASSERT_EQ(netcode_hex_encode(t.data(), (u32)t.size(), hex, sizeof hex), 724u);
    u8 back[NET_TICKET_MAX_BYTES];
    NetcodeTicket k;
    ASSERT_EQ(netcode_ticket_from_hex(hex, back, sizeof back, &k), 362u);
    EXPECT_EQ(memcmp(back, t.data(), t.size()), 0);
    EXPECT_EQ(std::string(k.host, k.host_length), "127.0.0.1");
    EXPECT_EQ(k.flags, NET_TICKET_SELF_SIGNED);
    EXPECT_EQ(k.udp_port, 1u);
    EXPECT_EQ(k.tick_rate, 60u);
    EXPECT_EQ(k.net_interval, 2u);
    EXPECT_EQ(k.max_ghosts, 16384u);
    EXPECT_EQ(k.protocol_id, NetTestNet::APP_ID);
    EXPECT_EQ(k.fingerprint_count, 4u);
    EXPECT_EQ(k.token_length, 164u);
    EXPECT_EQ(memcmp(k.token, token, 164), 0);
    EXPECT_EQ(memcmp(k.secret, secret, 32), 0);
    char print[65];
    // 64 hex digits need a 65th byte for the terminator, so a buffer of 64 is refused outright and
    // not filled partway.
    EXPECT_EQ(netcode_ticket_fingerprint_hex(t.data(), (u32)t.size(), print, 64), 0u);
    EXPECT_EQ(netcode_ticket_fingerprint_hex(t.data(), (u32)t.size(), print, 65), 64u);
    EXPECT_EQ(print[0], '0');
    EXPECT_EQ(print[1], '1');
    EXPECT_EQ(print[64], 0);
    hex[723] = 'x';  // a pasted ticket with a stray character is refused
    EXPECT_EQ(netcode_ticket_from_hex(hex, back, sizeof back, &k), 0u);
}

TEST(NetTicket, the_parser_refuses_each_broken_field) {
    u8 token[NET_TOKEN_SIZE] = {1}, secret[32] = {2};
    const std::vector<u8> good = make_ticket(token, sizeof token, secret);
    const u32 h = 9, tok = 27 + h + 128;  // offset of the token length
    // The edits rely on fixed offsets: version at 4, flags at 5, port at 6, tick rate at 10,
    // net_interval at 12 and max_ghosts at 13. Whatever follows the host shifts with its length,
    // hence the 9 in the later ones. Changing the host or the fingerprint count in the good ticket
    // would make these edits hit other fields.
    struct Case {
        const char* what;
        void (*edit)(std::vector<u8>*);
    } cases[] = {
        {"a byte longer", [](std::vector<u8>* t) { t->push_back(0); }},
        {"a byte shorter", [](std::vector<u8>* t) { t->pop_back(); }},
        {"27 bytes", [](std::vector<u8>* t) { t->resize(27); }},
        {"magic", [](std::vector<u8>* t) { (*t)[0] = 'X'; }},
        {"version 2", [](std::vector<u8>* t) { (*t)[4] = 2; }},
        {"5 fingerprints", [](std::vector<u8>* t) { (*t)[26 + 9] = 5; }},
        {"token length 165", [](std::vector<u8>* t) { (*t)[27 + 9 + 128] = 165; }},
        {"net_interval 0", [](std::vector<u8>* t) { (*t)[12] = 0; }},
        {"net_interval 17", [](std::vector<u8>* t) { (*t)[12] = 17; }},
        {"udp port 0", [](std::vector<u8>* t) { (*t)[6] = (*t)[7] = 0; }},
        {"tick rate 0", [](std::vector<u8>* t) { (*t)[10] = (*t)[11] = 0; }},
        {"max_ghosts 0", [](std::vector<u8>* t) { memset(t->data() + 13, 0, 4); }},
    };
    NetcodeTicket k;
    // The untouched ticket must parse first, so that each refusal below can be put down to its
    // single edit.
    ASSERT_EQ(netcode_ticket_parse(good.data(), (u32)good.size(), &k), 1u);
    EXPECT_EQ(good[tok], 164u);
    for (const Case& c : cases) {
        std::vector<u8> t = good;
        c.edit(&t);
        EXPECT_EQ(netcode_ticket_parse(t.data(), (u32)t.size(), &k), 0u) << c.what;
    }
    // The same zero port that was refused above is accepted once the ICE flag is set.
    std::vector<u8> ice = good;  // a server reached only over ICE names no UDP port
    ice[6] = ice[7] = 0;
    ice[5] |= NET_TICKET_ICE_RTC;
    EXPECT_EQ(netcode_ticket_parse(ice.data(), (u32)ice.size(), &k), 1u);
}

TEST(NetTicket, a_client_is_sized_from_a_ticket_only_within_its_limits) {
    u8 token[NET_TOKEN_SIZE] = {1}, secret[32] = {2};
    std::vector<u8> t = make_ticket(token, sizeof token, secret);
    NetcodeTicket k;
    ASSERT_EQ(netcode_ticket_parse(t.data(), (u32)t.size(), &k), 1u);
    EXPECT_EQ(net_ticket_client_fits(&k, &net_server_test::k_server_registry, 1ull << 30), 1u);
    // 8388608 is 2 to the 23rd and is refused even with an unlimited byte cap, so the refusal
    // comes from the count itself. One fewer is then tried under the 1 GiB cap to reach the memory
    // limit separately.
    k.max_ghosts = 8388608;
    EXPECT_EQ(net_ticket_client_fits(&k, &net_server_test::k_server_registry, ~0ull), 0u);
    k.max_ghosts = 8388607;  // addressable, but its rings pass a 1 GiB cap
    EXPECT_EQ(net_ticket_client_fits(&k, &net_server_test::k_server_registry, 1ull << 30), 0u);
}

// A client joins with the token and secret its ticket carries; an expired token and one minted for
// another build (another protocol id) never open a session.
TEST(NetTicket, a_tickets_token_joins_while_expired_and_foreign_tickets_are_refused) {
    struct Case {
        const char* what;
        u64 app_id;
        u64 expiry;
        bool opens;
    } cases[] = {
        {"current", NetTestNet::APP_ID, NetTestNet::WALL_S + 3600, true},
        {"expired", NetTestNet::APP_ID, NetTestNet::WALL_S - 1, false},
        {"another build", NetTestNet::APP_ID + 1, NetTestNet::WALL_S + 3600, false},
    };
    for (const Case& c : cases) {
        // Each case gets its own network, so a session opened by one cannot make the next look
        // joined.
        NetTestNet net;
        u8 token[NET_TOKEN_SIZE], secret[32];
        // All three tokens are minted with the server's real key, so the refusals come from the
        // expiry or the protocol id and not from a bad key.
        net_connect_token_mint(net.server.desc.token_key, c.app_id, 0xD0ull << 56, nullptr, 0, c.expiry, &net.rng, token,
                               secret);
        std::vector<u8> t = make_ticket(token, sizeof token, secret);
        NetcodeTicket k;
        ASSERT_EQ(netcode_ticket_parse(t.data(), (u32)t.size(), &k), 1u);
        NetEndpoint* client = net.add_udp_client(k.token, k.secret, k.token_length);
        // The loop ends as soon as the session opens. A refused client uses up all 400 ticks, so
        // "never opens" is checked over that span.
        for (u32 i = 0; i < 400 && !net_session_is_open(client, client->main_session); i++) net.tick();
        EXPECT_EQ(net_session_is_open(client, client->main_session) != 0, c.opens) << c.what;
    }
}

TEST(NetTicket, a_join_line_is_the_quoted_executable_then_join_and_the_hex_ticket) {
    u8 token[NET_TOKEN_SIZE] = {7}, secret[32] = {8};
    std::vector<u8> t = make_ticket(token, sizeof token, secret, 0);
    char line[2048];
    u32 n = netcode_join_line_write("/opt/my game/qv's", t.data(), (u32)t.size(), line, sizeof line);
    ASSERT_GT(n, 0u);
    std::string s(line, n);
    // In a POSIX shell a single quote cannot appear inside single quotes, so the writer closes the
    // quote, adds an escaped one and opens it again: qv's becomes 'qv'\''s'.
    const std::string head = "'/opt/my game/qv'\\''s' --join ";
    ASSERT_EQ(s.substr(0, head.size()), head);
    EXPECT_EQ(s.size(), head.size() + 2 * t.size());
    EXPECT_EQ(strlen(line), n);
    u8 back[NET_TICKET_MAX_BYTES];
    NetcodeTicket k;
    EXPECT_EQ(netcode_ticket_from_hex(line + head.size(), back, sizeof back, &k), t.size());
    // The buffer holds 40 bytes, enough for the 17 characters before the ticket but not for its
    // 468 hex digits. The result is 0, not a shortened line that would carry a broken ticket.
    EXPECT_EQ(netcode_join_line_write("/bin/qv", t.data(), (u32)t.size(), line, (u32)(head.size() + 10)), 0u);
}

// A pasted ticket is a user's text: mutations of a real ticket and of its hex never trap the parser.
TEST(NetTicketFuzz, seeded_mutations_of_tickets_and_their_hex_never_trap) {
    u8 token[NET_TOKEN_SIZE] = {3}, secret[32] = {4};
    std::vector<u8> t = make_ticket(token, sizeof token, secret, 2, "play.example.org");
    char hex[2 * NET_TICKET_MAX_BYTES + 1];
    ASSERT_GT(netcode_hex_encode(t.data(), (u32)t.size(), hex, sizeof hex), 0u);
    // The raw seed is built from iterators because a ticket contains zero bytes, at which a C
    // string would end.
    const std::string seeds[2] = {std::string(t.begin(), t.end()), std::string(hex)};
    // The literal is split so that the hex escape does not swallow the letters after it. It also
    // holds a zero byte, so its length has to come from sizeof, less the terminator.
    const char alphabet[] = "QVNC\x03\x00\xFF\xA4" "af09";
    Pcg32 g;
    // A fixed seed gives the same mutations on every run, so a failure can be repeated.
    pcg32_seed(&g, 0x71c4e7u, 136);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        // The first pass feeds the seed unchanged. After that, mutations pile up on the same body
        // until a draw of 0 puts the seed back, which mixes lightly damaged inputs with badly
        // damaged ones. The parser's result is ignored, since only a crash counts.
        for (u32 i = 0; i <= 3000; i++) {
            net_ticket_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 4000);
        }
    }
}

}  // namespace
