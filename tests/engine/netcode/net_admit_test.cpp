// Connection admission: RS256 ID tokens signed by the openssl command (a black box) with test keys
// made for the run, the server loading the JWK set of one of them. Every check refuses with its
// reason, in order; the identity is stored only on success; no token text reaches the log.
#include <gtest/gtest.h>

#include <string>

#include "net_admit_test_keys.h"
#include "net_server_test_world.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

using net_admit_test::admit_keys;
using net_admit_test::AdmitKeys;
using net_server_test::ServerWorld;

// The server's clock is fixed to this value and the claims' times are offsets from it, so no
// verdict depends on when the test runs.
constexpr u64 k_admit_now = 1766016100;
// Exactly 64 lower-case hex characters, the length that the memcpy calls below take without a
// terminator.
const char k_admit_host[] = "3f1c0d9e8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d";
const char k_admit_other_host[] = "0000000000000000000000000000000000000000000000000000000000000001";

// Claims of a token; the fields left at their defaults make a token this server admits.
struct Claims {
    std::string iss = "https://id.orvel.test";
    std::string aud = "orvel";
    std::string sub = "player-42";
    std::string name = "Forty Two";
    std::string nonce = k_admit_host;
    i64 iat = (i64)k_admit_now - 10;
    i64 exp = (i64)k_admit_now + 600;
    // Claims are pasted in without JSON escaping, so a value holding a quote or a backslash would
    // change the structure of the payload. The cases below use none.
    std::string json() const {
        return "{\"iss\":\"" + iss + "\",\"aud\":\"" + aud + "\",\"sub\":\"" + sub + "\",\"name\":\"" + name +
               "\",\"nonce\":\"" + nonce + "\",\"iat\":" + std::to_string(iat) + ",\"exp\":" + std::to_string(exp) +
               "}";
    }
};

// A server whose identity configuration loads the k1 key set.
struct AdmitServer {
    ServerWorld w;
    TestArena arena;
    NetIdentityConfig config = {};
    // Byte 0 is the message kind, 4; the constructor fills the other eight with the registry hash.
    u8 hello[9] = {4};
    explicit AdmitServer(bool with_keys = true) {
        const std::string& jwks = admit_keys().jwks;
        // Without keys the set stays zeroed from the initializer above, so no key id can be found
        // in it.
        if (with_keys) {
            EXPECT_EQ(jwks_parse(jwks.data(), (u32)jwks.size(), arena.get(), &config.keys), 1) << jwks;
        }
        config.issuer = {"https://id.orvel.test", 21};
        config.audience = {"orvel", 5};
        // The host that valid tokens name sits in the second slot, so admitting one shows that the
        // search goes past the first entry.
        memcpy(config.hosts[1], k_admit_host, 64);
        memcpy(config.hosts[0], k_admit_other_host, 64);
        config.host_count = 2;
        config.now = k_admit_now;
        netcode_server_set_identity_verifier(w.server, &config);
        // The hash travels least significant byte first: byte 1 of the message holds its low 8
        // bits, byte 8 its top 8.
        for (u32 i = 0; i < 8; i++) hello[1 + i] = (u8)(w.server->registry_hash >> (8 * i));
    }
    // A new connection's HELLO, then the token message; the close reason.
    u32 admit(const std::string& token, u32* row) {
        *row = net_server_connection_open(w.server);
        EXPECT_EQ(net_server_receive(w.server, *row, hello, 9), 0u);
        // A kind byte of 5, then the raw token text. An empty token therefore still sends a
        // one-byte message, which is how the "missing" case arises.
        std::string m = "\x05" + token;
        u32 reason = net_server_receive(w.server, *row, (const u8*)m.data(), (u32)m.size());
        return reason;
    }
};

TEST(NetServerAdmission, each_check_refuses_with_its_reason_and_only_a_valid_token_admits) {
    const AdmitKeys& keys = admit_keys();
    ASSERT_TRUE(keys.ok) << "the openssl command made the test keys";
    struct Case {
        const char* what;
        std::string token;
        const char* reason;  // null: admitted
    };
    // Applies one edit to otherwise admissible claims and signs them with k1, so a refusal can
    // only come from the edited field.
    auto with = [&](auto edit) {
        Claims c;
        edit(c);
        return keys.token(c.json());
    };
    // Limits are tested from both sides: expiry 30 s past is admitted and 61 s past refused,
    // player ids of 64 and 65 bytes, names of 128 and 129. The issuer case differs by a trailing
    // slash alone, which shows that the comparison is exact.
    std::vector<Case> cases = {
        {"a valid token", with([](Claims&) {}), nullptr},
        {"an empty token", "", "missing"},
        {"a token over 8192 bytes", std::string(8193, 'e'), "malformed"},
        {"not a token", "abc.def", "malformed"},
        {"signed by a key outside the set", keys.token(Claims().json(), "stray"), "unknown key"},
        {"a signature over other bytes", keys.token(Claims().json(), "k1", true), "bad signature"},
        {"expired 30 s ago: within the leeway", with([](Claims& c) { c.exp = (i64)k_admit_now - 30; }), nullptr},
        {"expired 61 s ago", with([](Claims& c) { c.exp = (i64)k_admit_now - 61; }), "expired"},
        {"issued 2 minutes ahead", with([](Claims& c) { c.iat = (i64)k_admit_now + 120; }), "issued in the future"},
        {"another issuer", with([](Claims& c) { c.iss = "https://id.orvel.test/"; }), "from another issuer"},
        {"another title", with([](Claims& c) { c.aud = "orvel-beta"; }), "for another title"},
        {"another host's fingerprint", with([](Claims& c) { c.nonce = std::string(64, 'a'); }), "for another host"},
        {"this host's fingerprint in upper case", with([](Claims& c) {
             // Only the letters a to f change, so this refusal shows that the fingerprint
             // comparison is case-sensitive.
             for (char& ch : c.nonce) ch = (char)toupper(ch);
         }),
         "for another host"},
        {"a 64-byte player id and 128-byte name", with([](Claims& c) {
             c.sub = std::string(64, 'p');
             c.name = std::string(128, 'n');
         }),
         nullptr},
        {"a 65-byte player id", with([](Claims& c) { c.sub = std::string(65, 'p'); }),
         "carrying an unusable player id or name"},
        {"a 129-byte name", with([](Claims& c) { c.name = std::string(129, 'n'); }),
         "carrying an unusable player id or name"},
        {"no player id", with([](Claims& c) { c.sub = ""; }), "carrying an unusable player id or name"},
    };
    AdmitServer server;
    for (const Case& c : cases) {
        // A new capture for each case, so the line counts below cover that case's messages alone.
        TestLogCapture log;
        u32 row;
        u32 reason = server.admit(c.token, &row);
        const NetServerConnection* conn = &server.w.server->connections[row];
        if (!c.reason) {
            EXPECT_EQ(reason, 0u) << c.what;
            EXPECT_EQ(conn->ready, 1u) << c.what;
            NetPlayerIdentity who;
            ASSERT_EQ(netcode_server_connection_identity(server.w.server, row, &who), 1u) << c.what;
            // The shortest id among the admitted cases is "player-42", 9 bytes.
            EXPECT_GE(who.id_length, 9u) << c.what;
            EXPECT_TRUE(log.lines.empty()) << c.what;
        } else {
            // Every refusal in the table closes with the same code; only the log line tells which
            // check failed.
            EXPECT_EQ(reason, (u32)NET_CLOSE_LOGIN) << c.what;
            // One sum covers three fields: not ready, no identity known and no identity length
            // left behind.
            EXPECT_EQ(conn->ready + conn->identity_known + conn->identity_length, 0u) << c.what << ": nothing kept";
            ASSERT_EQ(log.lines.size(), 1u) << c.what;
            // Comparing the whole line also proves that nothing from the token was appended to it.
            EXPECT_EQ(log.lines[0].message,
                      "netcode: connection " + std::to_string(row) + " refused: its ID token is " + c.reason);
        }
        net_server_connection_close(server.w.server, row);
    }
    // The admitted player's id and name as the token gave them.
    u32 row;
    // The last character is two UTF-8 bytes, c3 a9, so the id is 7 + 2 = 9 bytes long and must
    // come back byte for byte.
    ASSERT_EQ(server.admit(with([](Claims& c) { c.sub = "player-\xc3\xa9"; }), &row), 0u);
    NetPlayerIdentity who;
    ASSERT_EQ(netcode_server_connection_identity(server.w.server, row, &who), 1u);
    EXPECT_EQ(std::string((const char*)who.id, who.id_length), "player-\xc3\xa9");
    EXPECT_EQ(std::string((const char*)who.name, who.name_length), "Forty Two");
}

TEST(NetServerAdmission, the_token_follows_the_hash_and_a_server_without_keys_refuses_all) {
    const AdmitKeys& keys = admit_keys();
    ASSERT_TRUE(keys.ok);
    std::string good = keys.token(Claims().json());
    std::string message = "\x05" + good;
    AdmitServer server;
    // All steps share this one connection and depend on their order. The early token is answered
    // with a close reason, yet the row is left open here, and the hash and the same token then
    // succeed on it.
    u32 row = net_server_connection_open(server.w.server);
    struct Step {
        const char* what;
        const u8* bytes;
        u32 length;
        u32 reason;
        u32 ready;
    } steps[] = {
        {"a token before the hash", (const u8*)message.data(), (u32)message.size(), NET_CLOSE_MALFORMED, 0},
        {"the hash", server.hello, 9, 0, 0},
        {"the token", (const u8*)message.data(), (u32)message.size(), 0, 1},
        {"a token once admitted is ignored", (const u8*)"\x05x", 2, 0, 1},
    };
    // The last step sends two bytes that are no valid token. An answer of 0 with ready still 1
    // shows that an admitted connection is not checked again.
    for (const Step& s : steps) {
        EXPECT_EQ(net_server_receive(server.w.server, row, s.bytes, s.length), s.reason) << s.what;
        EXPECT_EQ(server.w.server->connections[row].ready, s.ready) << s.what;
    }
    // The token is the one admitted above, so the missing key set alone accounts for this refusal.
    AdmitServer keyless(false);
    TestLogCapture log;
    u32 other;
    EXPECT_EQ(keyless.admit(good, &other), (u32)NET_CLOSE_LOGIN);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "netcode: connection 0 refused: its ID token is unknown key");
    // Searches for the token's first 20 characters, part of its encoded header. An empty token
    // would be found at position 0 and fail here too.
    EXPECT_EQ(log.lines[0].message.find(good.substr(0, 20)), std::string::npos);
}

}  // namespace
