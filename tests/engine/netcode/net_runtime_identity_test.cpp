// Identity keys of the runtime: the key calls' refusals (key sets as outside data), a server that
// requires identities admitting client runtimes over UDP only with RS256 tokens (signed by the
// openssl command, a black box) from its issuer, for its title and one of its own certificate
// fingerprints, before their expiry; a verified player joining again; the host's own player, and a
// remote peer holding the host player's id, refused.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/netcode/netcode_hex.h"
#include "net_admit_test_keys.h"
#include "net_runtime_rig.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

using namespace net_runtime_test;
using net_admit_test::admit_keys;

namespace {

// Runs real server, host and client runtimes in one process and checks who gets a player row when
// ID tokens are required. A key call loads issuer, audience and key set into the server's identity
// config. A client then brings a ticket for the connection and a signed token, whose nonce must be
// the server's certificate fingerprint. Descriptors hold raw pointers into strings, so those
// strings must outlive the calls that read them. Runtimes advance by frames alone, so a test
// drives every runtime that has to make progress, then reads states, rows and log lines.
NetcodeIdentityKeysDesc id_keys_desc(const std::string& jwks) {
    NetcodeIdentityKeysDesc k = {};
    k.issuer = "https://id.orvel.test";
    k.audience = "orvel";
    // Borrowed from the caller's string, so a descriptor must not be built from a temporary string
    // and used in a later statement. The length is passed separately and leaves out the
    // terminator.
    k.jwks = jwks.c_str();
    k.jwks_length = (u32)jwks.size();
    return k;
}

NetcodeDesc identity_desc(Runtime* r, u32 role) {
    NetcodeDesc d = r->desc(role);
    d.server.require_identity = 1;
    d.server.desc.max_connections = 16;
    return d;
}

// The claims of a token that the server below admits, apart from the host (its fingerprint).
struct IdClaims {
    std::string iss = "https://id.orvel.test";
    std::string aud = "orvel";
    std::string sub = "player-42";
    std::string name = "Forty Two";
    std::string nonce;
    // Both times are in seconds, while the clock gives milliseconds. They are read when the claims
    // object is built: a token made at second 1000 carries iat 990 and exp 1600, so it is already
    // issued and stays valid for ten minutes.
    i64 iat = (i64)(os_unix_time_ms() / 1000) - 10;
    i64 exp = (i64)(os_unix_time_ms() / 1000) + 600;
    // Values are pasted in without escaping, so a claim must not contain a quote or a backslash.
    // The two times are written as bare JSON numbers, the rest as strings.
    std::string json() const {
        return "{\"iss\":\"" + iss + "\",\"aud\":\"" + aud + "\",\"sub\":\"" + sub + "\",\"name\":\"" + name +
               "\",\"nonce\":\"" + nonce + "\",\"iat\":" + std::to_string(iat) + ",\"exp\":" + std::to_string(exp) +
               "}";
    }
};

// Uses two servers: one created without require_identity, which refuses even a good key set, and
// one that first loads good keys and then meets the bad descriptors. The good load has to come
// first, because the loop at the end checks that its key and issuer survive each refusal.
TEST(NetRuntimeIdentity, key_calls_are_refused_by_their_rules_and_a_refusal_keeps_the_keys) {
    ASSERT_TRUE(admit_keys().ok) << "openssl makes the test keys";
    const std::string jwks = admit_keys().jwks;
    Runtime plain;
    ASSERT_TRUE(plain.start(plain.desc(NETCODE_SERVER)));
    {
        TestLogCapture log;
        NetcodeIdentityKeysDesc k = id_keys_desc(jwks);
        EXPECT_EQ(netcode_identity_keys(plain.rt, &k), 0u);
        EXPECT_EQ(log.last(), "netcode_identity_keys: this server was not created with require_identity");
    }
    Runtime r;
    ASSERT_TRUE(r.start(identity_desc(&r, NETCODE_SERVER)));
    // Six bytes over the 64 that the runtime keeps of a player id. The key call still succeeds and
    // stores the first 64 bytes, so a long id is cut, not refused.
    const std::string long_id(70, 'p');
    NetcodeIdentityKeysDesc good = id_keys_desc(jwks);
    good.player_id = long_id.c_str();
    good.player_name = "Host";
    {
        TestLogCapture log;
        EXPECT_EQ(netcode_identity_keys(r.rt, &good), 1u);
        EXPECT_EQ(log.last(), "netcode: 1 identity key(s) of https://id.orvel.test for orvel");
        EXPECT_EQ(r.rt->own_id_length, 64u);
        EXPECT_EQ(r.rt->own_name_length, 4u);
        // Built with an explicit length, since the stored id is read as bytes plus a length and
        // not as a terminated string.
        EXPECT_EQ(std::string((const char*)r.rt->own_identity, 64), long_id.substr(0, 64));
    }
    const char* no_key = "netcode_identity_keys: the JWKS has no RS256 signing key";
    const char* required = "netcode_identity_keys: issuer, audience and jwks are required";
    const std::string n = jwks.substr(jwks.find("\"n\":\""));
    struct Case {
        const char* name;
        std::string jwks;
        const char* issuer;
        const char* audience;
        const char* message;
    };
    // The first three cases expect the message about required fields, the others the one about a
    // missing RS256 signing key. A new case must name the message of the check that it reaches.
    const Case cases[] = {
        {"no issuer", jwks, nullptr, "orvel", required},
        {"an empty audience", jwks, "https://id.orvel.test", "", required},
        {"no key set", "", "https://id.orvel.test", "orvel", required},
        {"an elliptic-curve key only",
         "{\"keys\":[{\"kty\":\"EC\",\"kid\":\"e1\",\"alg\":\"ES256\",\"crv\":\"P-256\",\"x\":\"AA\",\"y\":\"AA\"}]}",
         "https://id.orvel.test", "orvel", no_key},
        {"an RSA key for RS384", "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k\",\"alg\":\"RS384\"," + n + "}]}",
         "https://id.orvel.test", "orvel", no_key},
        {"an encryption key", "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k\",\"use\":\"enc\"," + n + "}]}",
         "https://id.orvel.test", "orvel", no_key},
        {"an empty set", "{\"keys\":[]}", "https://id.orvel.test", "orvel", no_key},
        {"a cut document", jwks.substr(0, jwks.size() / 2), "https://id.orvel.test", "orvel", no_key},
        {"not JSON", "keys: k1", "https://id.orvel.test", "orvel", no_key},
        {"a modulus that is not base64url", "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k\",\"n\":\"*\",\"e\":\"AQAB\"}]}",
         "https://id.orvel.test", "orvel", no_key},
    };
    // All cases run against the same server, one after another. A refusal that dropped or replaced
    // the keys would therefore show under the name of the case that did it.
    for (const Case& c : cases) {
        TestLogCapture log;
        NetcodeIdentityKeysDesc k = id_keys_desc(c.jwks);
        k.issuer = c.issuer;
        k.audience = c.audience;
        EXPECT_EQ(netcode_identity_keys(r.rt, &k), 0u) << c.name;
        EXPECT_EQ(log.last(), c.message) << c.name;
        // The keys in force stay as they were.
        EXPECT_EQ(r.rt->identity->keys.count, 1u) << c.name;
        EXPECT_EQ(std::string(r.rt->identity->issuer.value, r.rt->identity->issuer.len), "https://id.orvel.test");
    }
}

// The token lives in the joiner because the client descriptor takes a raw pointer to it. The
// refusal text is the tail of a log line: "expired" is looked up as "refused: its ID token is
// expired".
struct IdJoiner {
    const char* name;
    std::string token;
    const char* refusal;  // null: admitted
    std::unique_ptr<Runtime> runtime;
};

// Loads the keys into a running server, then sends eleven joiners at it, ten of which differ from
// a good token in one respect. Last, the admitted player joins a second time.
TEST(NetRuntimeIdentity, tokens_admit_only_from_the_issuer_for_this_title_and_host_before_expiry) {
    ASSERT_TRUE(admit_keys().ok) << "openssl makes the test keys";
    TestLogCapture log;
    Runtime server;
    NetcodeDesc d = identity_desc(&server, NETCODE_SERVER);
    const char* const argv[1] = {"game"};
    d.argc = 1;
    d.argv = argv;
    ASSERT_TRUE(server.start(d));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    // Without keys the server mints tickets and prints join lines for its own player only.
    server.frame();
    EXPECT_TRUE(server.ticket(7).empty());
    EXPECT_FALSE(server.ticket(NETCODE_HOST_PLAYER).empty());
    EXPECT_FALSE(has_line(log, "netcode: join lines"));
    const std::string jwks = admit_keys().jwks;
    NetcodeIdentityKeysDesc k = id_keys_desc(jwks);
    ASSERT_EQ(netcode_identity_keys(server.rt, &k), 1u);
    server.frame();
    EXPECT_TRUE(has_line(log, "netcode: join lines (one player each"));

    // The accepted hosts are the fingerprints the certificate store serves, in lower-case hex.
    const std::vector<u8> first = server.ticket(1);
    ASSERT_FALSE(first.empty());
    // A fingerprint has 32 bytes, so its hex form takes 64 digits, plus one byte for the
    // terminator.
    char fingerprint[65];
    ASSERT_EQ(netcode_ticket_fingerprint_hex(first.data(), (u32)first.size(), fingerprint, sizeof fingerprint), 64u);
    const NetIdentityConfig* v = server.rt->identity;
    ASSERT_GE(v->host_count, 1u);
    EXPECT_EQ(std::string(v->hosts[0], 64), fingerprint);
    for (char c : std::string(v->hosts[0], 64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    // The config keeps its own clock in seconds. It may not run ahead of the wall clock and may
    // lag by five seconds at most: at second 1000, values from 995 to 1000 pass.
    EXPECT_LE(v->now, os_unix_time_ms() / 1000);
    EXPECT_GE(v->now + 5, os_unix_time_ms() / 1000);

    // Starts from claims that the server admits and lets the caller spoil one. The nonce is set
    // before the edit runs, because the edits for a wrong host have to overwrite or change it.
    auto token = [&](const std::function<void(IdClaims*)>& edit, const char* key = "k1") {
        IdClaims c;
        c.nonce = fingerprint;
        edit(&c);
        return admit_keys().token(c.json(), key);
    };
    std::string other_host(fingerprint);
    // Changes one digit and always yields a different one: a leading 0 becomes 1, anything else
    // becomes 0. The result still looks like a fingerprint, so the refusal must come from
    // comparing it.
    other_host[0] = other_host[0] == '0' ? '1' : '0';
    // The tokens are signed here, before the first joiner starts, so their ten minutes have to
    // last through all waves. The bad times lie well away from the present, which keeps small
    // clock differences from deciding a case.
    IdJoiner joiners[] = {
        {"a token from the issuer for this title and host", token([](IdClaims*) {}), nullptr, {}},
        {"no token", "", "missing", {}},
        {"another issuer", token([](IdClaims* c) { c->iss = "https://id.elsewhere.test"; }), "from another issuer", {}},
        {"another title", token([](IdClaims* c) { c->aud = "another-game"; }), "for another title", {}},
        {"another host", token([&](IdClaims* c) { c->nonce = other_host; }), "for another host", {}},
        {"the host in upper case",
         token([&](IdClaims* c) {
             // Changes the letters a to f only, so the same fingerprint is spelled differently.
             // The refusal shows that the comparison is exact and the nonce has to be in lower
             // case.
             for (char& ch : c->nonce) ch = (char)toupper(ch);
         }),
         "for another host",
         {}},
        {"expired two minutes ago",
         token([](IdClaims* c) { c->exp = (i64)(os_unix_time_ms() / 1000) - 120; }),
         "expired",
         {}},
        {"issued in an hour",
         token([](IdClaims* c) { c->iat = (i64)(os_unix_time_ms() / 1000) + 3600; }),
         "issued in the future",
         {}},
        {"a key outside the set", token([](IdClaims*) {}, "stray"), "unknown key", {}},
        {"no player id", token([](IdClaims* c) { c->sub = ""; }), "carrying an unusable player id or name", {}},
        {"a 65-byte player id",
         token([](IdClaims* c) { c->sub = std::string(65, 'x'); }),
         "carrying an unusable player id or name",
         {}},
    };
    // Tickets get the ids 100, 101 and so on, one per joiner, so no two joiners share a ticket's
    // player. The identity looked up below is the token's player-42, which has nothing to do with
    // these numbers.
    u64 player = 100;
    std::vector<std::vector<u8>> tickets;
    // Twelve tickets are written in this test, so the vector never grows past its reserve and each
    // ticket stays at its address while runtimes use it.
    tickets.reserve(32);
    auto admitted = [&](const char* id) {
        u32 count = 0;
        for (u32 row = 0; row < server.rt->max_connections; row++) {
            NetPlayerIdentity who;
            // The order matters: the identity is read only after the call has reported one, and
            // the lengths are compared before the bytes. The whole condition adds 1 or 0 for the
            // row.
            count += netcode_connection_identity(server.rt, row, &who) && who.id_length == strlen(id) &&
                     memcmp(who.id, id, who.id_length) == 0 && who.name_length == 9 &&
                     memcmp(who.name, "Forty Two", 9) == 0;
        }
        return count;
    };
    // Four players at a time: the admitted one stays while the next ones come.
    const u32 count = sizeof joiners / sizeof joiners[0];
    // Eleven joiners make waves of 0 to 3, 4 to 7 and 8 to 10. The inner bounds check i < count
    // because the last wave is short.
    for (u32 wave = 0; wave < count; wave += 4) {
        std::vector<Runtime*> all = {&server};
        for (u32 i = wave; i < count && i < wave + 4; i++) {
            IdJoiner& j = joiners[i];
            // An empty token elsewhere would mean that signing failed, and the joiner would then
            // be refused for the wrong reason.
            if (strcmp(j.name, "no token") != 0) {
                ASSERT_FALSE(j.token.empty()) << j.name;
            }
            tickets.push_back(server.ticket(player++));
            j.runtime = std::make_unique<Runtime>();
            NetcodeDesc cd = j.runtime->client_desc(tickets.back());
            cd.client.id_token = j.token.c_str();
            ASSERT_TRUE(j.runtime->start(cd)) << j.name;
        }
        // Starts at 0 and not at the wave, so the player admitted in the first wave keeps getting
        // frames while later ones are refused.
        for (u32 i = 0; i < count && i < wave + 4; i++) all.push_back(joiners[i].runtime.get());
        // Waits until every bad joiner of this wave has failed while exactly one row holds
        // player-42. In the first wave this also waits for the good joiner's admission.
        ASSERT_TRUE(run_until(all,
                              [&] {
                                  for (u32 i = wave; i < count && i < wave + 4; i++) {
                                      if (joiners[i].refusal && netcode_state(joiners[i].runtime->rt) != NETCODE_FAILED)
                                          return false;
                                  }
                                  return admitted("player-42") == 1;
                              }))
            << "wave " << wave;
    }
    for (const IdJoiner& j : joiners) {
        if (!j.refusal) {
            EXPECT_EQ(netcode_state(j.runtime->rt), (u32)NETCODE_RUNNING) << j.name;
            continue;
        }
        // The precise reason is looked for in the server's log, while the client's error is the
        // same general login text in all ten cases.
        EXPECT_TRUE(has_line(log, std::string("refused: its ID token is ") + j.refusal)) << j.name;
        EXPECT_STREQ(netcode_error(j.runtime->rt), net_close_reason_text(NET_CLOSE_LOGIN)) << j.name;
    }
    // Tokens are credentials: none reaches the log.
    for (const auto& l : log.lines) {
        for (const IdJoiner& j : joiners) {
            // An empty search string is found in every line, so the joiner without a token has to
            // be skipped. Searching for the first 40 characters also catches a line that cuts the
            // token short.
            if (!j.token.empty()) {
                EXPECT_EQ(l.message.find(j.token.substr(0, 40)), std::string::npos) << l.message;
            }
        }
    }

    // The same verified player joining again replaces the first connection.
    tickets.push_back(server.ticket(player++));
    Runtime again;
    NetcodeDesc cd = again.client_desc(tickets.back());
    const std::string second = token([](IdClaims*) {});
    cd.client.id_token = second.c_str();
    ASSERT_TRUE(again.start(cd));
    Runtime* first_player = joiners[0].runtime.get();
    ASSERT_TRUE(run_until({&server, first_player, &again}, [&] {
        return netcode_state(first_player->rt) == NETCODE_FAILED && admitted("player-42") == 1 &&
               netcode_state(again.rt) == NETCODE_RUNNING;
    }));
    EXPECT_STREQ(netcode_error(first_player->rt), "the player joined again");
}

// Works without identity keys, since the accepted hosts come from the certificate store. The test
// moves the store's clock by hand rather than waiting for a rotation.
TEST(NetRuntimeIdentity, the_accepted_hosts_follow_a_certificate_rotation_and_keep_the_previous_one) {
    Runtime server;
    ASSERT_TRUE(server.start(identity_desc(&server, NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    NetCert* cert = server.rt->cert;
    auto hex = [](const u8* fingerprint) {
        char text[65];
        EXPECT_EQ(netcode_hex_encode(fingerprint, 32, text, sizeof text), 64u);
        return std::string(text);
    };
    // Copied as text before rotating, because the store's current certificate is a different one
    // afterwards.
    const std::string previous = hex(cert->current->fingerprint);
    ASSERT_EQ(server.rt->identity->host_count, 1u);
    EXPECT_EQ(std::string(server.rt->identity->hosts[0], 64), previous);
    // The store's clock reaches the rotation and then the end of its overlap: the successor is
    // served and the previous certificate is still handed out.
    const u64 due = cert->current->not_after - cert->desc.rotate_s + 1;
    net_cert_rotate(cert, due);
    net_cert_rotate(cert, due + cert->desc.overlap_s);
    // Runs a frame before the config is read again, so that the host list can take up the store's
    // new state.
    server.frame();
    const std::string current = hex(cert->current->fingerprint);
    ASSERT_NE(current, previous);
    const NetIdentityConfig* v = server.rt->identity;
    ASSERT_EQ(v->host_count, 2u);
    std::vector<std::string> hosts = {std::string(v->hosts[0], 64), std::string(v->hosts[1], 64)};
    // Both lists are sorted because the check is about which fingerprints are accepted, not about
    // their order.
    std::sort(hosts.begin(), hosts.end());
    std::vector<std::string> want = {current, previous};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hosts, want);
}

TEST(NetRuntimeIdentity, a_hosts_own_player_takes_the_hosts_identity_without_a_token) {
    ASSERT_TRUE(admit_keys().ok) << "openssl makes the test keys";
    Runtime host;
    ASSERT_TRUE(host.start(identity_desc(&host, NETCODE_HOST)));
    auto own = [&](NetPlayerIdentity* who) {
        // The row is negative while the host has no player, so it is tested before the cast to an
        // unsigned index.
        const i32 row = netcode_host_player(host.rt);
        return row >= 0 && netcode_connection_identity(host.rt, (u32)row, who);
    };
    NetPlayerIdentity who;
    // Admitted (it has its entity) before any key is loaded: the host knows its own player, who has
    // no id yet.
    ASSERT_TRUE(run_until({&host}, [&] { return netcode_host_player(host.rt) >= 0; }));
    const NetServerConnection* c = &host.rt->server->connections[netcode_host_player(host.rt)];
    EXPECT_TRUE(c->ready && c->identity_known);
    // Being known to the server and having an identity to report are separate: the row is already
    // marked known, yet the lookup gives nothing until the key call supplies an id.
    EXPECT_FALSE(own(&who));
    const std::string jwks = admit_keys().jwks;
    const std::string long_id = std::string(64, 'h') + "-cut";
    NetcodeIdentityKeysDesc k = id_keys_desc(jwks);
    k.player_id = long_id.c_str();
    k.player_name = "The Host";
    ASSERT_EQ(netcode_identity_keys(host.rt, &k), 1u);
    // No frame runs between the key call and this lookup, so the call itself must update the
    // player who is already in.
    ASSERT_TRUE(own(&who));
    EXPECT_EQ(std::string((const char*)who.id, who.id_length), std::string(64, 'h'));
    EXPECT_EQ(std::string((const char*)who.name, who.name_length), "The Host");
}

// The rows that carry the host player's id and have their entity, as the game sees its players.
u32 id_host_id_rows(const Runtime& r) {
    u32 count = 0;
    for (u32 row = 0; row < r.rt->max_connections; row++)
        count += r.rt->conn_entities[row] && r.rt->conn_players[row] == NETCODE_HOST_PLAYER;
    return count;
}

struct IdHostPeerCase {
    const char* name;
    u32 role;
    u32 identity;    // checks ID tokens; the peer brings a good one
    u32 own_leaves;  // the host's own player leaves before the peer comes
};

// The peer brings a genuine ticket for the host player's id and, where identities are checked, a
// good token too. That leaves the reserved id as the ground for refusal.
TEST(NetRuntimeIdentity, a_peer_holding_the_host_players_id_is_refused_on_every_endpoint_but_the_loopback) {
    ASSERT_TRUE(admit_keys().ok) << "openssl makes the test keys";
    const std::string jwks = admit_keys().jwks;
    const IdHostPeerCase cases[] = {
        {"a host that checks identities", NETCODE_HOST, 1, 0},
        {"a host whose own player left", NETCODE_HOST, 0, 1},
        {"a server", NETCODE_SERVER, 0, 0},
    };
    for (const IdHostPeerCase& c : cases) {
        TestLogCapture log;
        Runtime host;
        ASSERT_TRUE(host.start(c.identity ? identity_desc(&host, c.role) : host.desc(c.role))) << c.name;
        const bool hosting = c.role == NETCODE_HOST;
        ASSERT_TRUE(run_until({&host}, [&] {
            // A plain server has no player of its own, so for it running is enough. A host must
            // also have its player's row, which is compared later.
            return netcode_state(host.rt) == NETCODE_RUNNING && (!hosting || netcode_host_player(host.rt) >= 0);
        })) << c.name;
        const i32 own = netcode_host_player(host.rt);
        NetcodeIdentityKeysDesc k = id_keys_desc(jwks);
        k.player_id = "the-host";
        if (c.identity) {
            ASSERT_EQ(netcode_identity_keys(host.rt, &k), 1u) << c.name;
            host.frame();
        }
        if (c.own_leaves) {
            netcode_client_leave(host.rt, "done");
            // Once no row holds the id, the refusal below cannot come from a clash with a
            // connected player.
            ASSERT_TRUE(run_until({&host}, [&] { return id_host_id_rows(host) == 0; })) << c.name;
        }
        // The ticket is handed to a peer that joins over UDP, with a token of its own.
        const std::vector<u8> ticket = host.ticket(NETCODE_HOST_PLAYER);
        ASSERT_FALSE(ticket.empty()) << c.name;
        char fingerprint[65];
        ASSERT_EQ(netcode_ticket_fingerprint_hex(ticket.data(), (u32)ticket.size(), fingerprint, sizeof fingerprint),
                  64u);
        IdClaims claims;
        claims.nonce = fingerprint;
        const std::string token = admit_keys().token(claims.json(), "k1");
        Runtime remote;
        NetcodeDesc cd = remote.client_desc(ticket);
        if (c.identity) cd.client.id_token = token.c_str();
        ASSERT_TRUE(remote.start(cd)) << c.name;
        // The rows expected to hold the id throughout: 1 for the first case, 0 for the host whose
        // player left and for the server.
        const u32 own_rows = hosting && !c.own_leaves;
        // Ends on either outcome, a failed peer or an extra row with the host's id, so a wrong
        // admission shows up in the checks below instead of running out the wait.
        ASSERT_TRUE(run_until({&host, &remote}, [&] {
            return netcode_state(remote.rt) == NETCODE_FAILED || id_host_id_rows(host) > own_rows;
        })) << c.name;
        EXPECT_EQ(netcode_state(remote.rt), (u32)NETCODE_FAILED) << c.name;
        EXPECT_STREQ(netcode_error(remote.rt), net_close_reason_text(NET_CLOSE_LOGIN)) << c.name;
        EXPECT_TRUE(has_line(log, "netcode: a peer holding the host's own player id refused")) << c.name;
        EXPECT_EQ(id_host_id_rows(host), own_rows) << c.name;
        // The host's player must still sit in the row it had before the peer came, so it was
        // neither replaced nor moved.
        EXPECT_EQ(netcode_host_player(host.rt), own_rows ? own : -1) << c.name;
        if (!c.identity) continue;
        // New keys and a new host identity reach the host's own player.
        k.player_id = "the-host-renamed";
        ASSERT_EQ(netcode_identity_keys(host.rt, &k), 1u);
        NetPlayerIdentity who;
        ASSERT_TRUE(netcode_connection_identity(host.rt, (u32)own, &who));
        // The new id has 16 bytes and the old one 8, so the stored length has to change along with
        // the bytes.
        EXPECT_EQ(std::string((const char*)who.id, who.id_length), "the-host-renamed");
    }
}

}  // namespace
