// The key schedule: the whole secret chain and Finished values against a second implementation
// (Python's cryptography HKDF and HMAC), the early and derived secrets every TLS 1.3 run shares,
// the HelloRetryRequest transcript rewrite and the precondition assertions.
#include "lib/quic/quic_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/hmac.h"
#include "quic_test_util.h"

namespace {

// Reads 32 bytes from p whatever the caller holds there, so it suits SHA-256 sized values only;
// the 16-byte key further down goes through test_hex with its own length.
std::string ks_hex32(const u8* p) {
    return test_hex(p, 32);
}

// Prints nine hex words in a fixed order: handshake secret, client and server handshake secrets,
// master secret, client and server application secrets, server Finished, the 16-byte "dtls13" key
// and the 8160-byte expansion. The C++ side reads them as expect[0] to expect[8], so a new value
// belongs at the end and the count checked there must grow with it.
const char k_ks_python[] = R"PY(
import hashlib, hmac, sys
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives import hashes
def expand_label(prefix, secret, label, ctx, n):
    full = prefix + label
    info = n.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([len(ctx)]) + ctx
    return HKDFExpand(hashes.SHA256(), n, info).derive(secret)
def extract(salt, ikm): return hmac.new(salt, ikm, hashlib.sha256).digest()
empty = hashlib.sha256(b'').digest()
shared = bytes.fromhex(sys.argv[1]); h1 = bytes.fromhex(sys.argv[2]); h2 = bytes.fromhex(sys.argv[3])
early = extract(bytes(32), bytes(32))
hs = extract(expand_label(b'tls13 ', early, b'derived', empty, 32), shared)
ms = extract(expand_label(b'tls13 ', hs, b'derived', empty, 32), bytes(32))
out = [hs, expand_label(b'tls13 ', hs, b'c hs traffic', h1, 32), expand_label(b'tls13 ', hs, b's hs traffic', h1, 32), ms,
       expand_label(b'tls13 ', ms, b'c ap traffic', h2, 32), expand_label(b'tls13 ', ms, b's ap traffic', h2, 32)]
fk = expand_label(b'tls13 ', out[2], b'finished', b'', 32)
out.append(hmac.new(fk, h1, hashlib.sha256).digest())
out.append(expand_label(b'dtls13', hs, b'quic key', b'', 16))
out.append(expand_label(b'tls13 ', hs, b'long', h1, 8160))
print(' '.join(o.hex() for o in out))
)PY";

// The two vectors run in parallel: secrets[i] is the hex of the secret reported under labels[i].
// The order of entries is itself checked, so nothing may sort or merge them.
struct KeylogSink {
    std::vector<std::string> labels;
    std::vector<std::string> secrets;
};

// Stores label and secret as its own strings, so the sink doesn't depend on how long the reporting
// code keeps its buffers. The user pointer must be a KeylogSink that outlives the calls.
void ks_keylog(void* user, const char* label, const u8*, const u8* secret, u32 length) {
    KeylogSink* s = (KeylogSink*)user;
    s->labels.push_back(label);
    s->secrets.push_back(test_hex(secret, length));
}

}  // namespace

// Nothing negotiated enters these two steps when no pre-shared key is used, which is why fixed
// literals can serve as the expected values without running Python.
TEST(QuicKeySchedule, early_and_derived_secrets_are_the_shared_tls13_constants) {
    u8 early[32], derived[32];
    // The temporary vectors live until the end of the full expression, so both data() pointers
    // stay valid during the call.
    hkdf_extract(std::vector<u8>(32).data(), 32, std::vector<u8>(32).data(), 32, early);
    EXPECT_EQ(ks_hex32(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    const u8 empty_hash[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                               0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                               0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    // The fourth step of the chain takes a finished hash, not messages: the caller hashes the
    // transcript first and passes the 32 bytes.
    quic_tls_derive_secret(early, "derived", empty_hash, derived);
    EXPECT_EQ(ks_hex32(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

// 32-byte (x25519) and 64-byte (hybrid) shared secrets through the whole chain, both roles: every
// secret the record stores, the Finished value and the prefix and length rules of the expansion.
TEST(QuicKeySchedule, secret_chain_matches_an_independent_hkdf_for_both_roles_and_shared_sizes) {
    for (u32 shared_len : {32u, 64u}) {
        std::vector<u8> shared(shared_len);
        // Adding shared_len makes the two inputs differ from the first byte on (32 against 64), so
        // the long secret isn't just the short one with more bytes behind it.
        for (u32 i = 0; i < shared_len; i++) shared[i] = (u8)(i * 7 + shared_len);
        u8 h1[32], h2[32];
        sha256("first flight", 12, h1);
        sha256("through the server finished", 27, h2);
        // The script reads its inputs from sys.argv, so the program text sets that list before the
        // script body starts. The leading 'x' fills the program-name place and keeps the three hex
        // values at indexes 1 to 3.
        std::string program = std::string("import sys\nsys.argv=['x','") + test_hex(shared) + "','" + test_hex(h1, 32) +
                              "','" + test_hex(h2, 32) + "']\n" + k_ks_python;
        int status = -1;
        std::string py = quic_test_python(program, &status);
        ASSERT_EQ(status, 0) << py;
        std::vector<std::string> expect;
        std::stringstream ss(py);
        for (std::string w; ss >> w;) expect.push_back(w);
        // Checked with ASSERT because the indexes up to expect[8] below would otherwise read past
        // the vector.
        ASSERT_EQ(expect.size(), 9u);

        // The derivations give the same bytes in both passes; the role matters only for the stored
        // own and peer secrets checked at the end.
        for (u32 is_server : {0u, 1u}) {
            QuicTls tls = {};
            tls.config.is_server = is_server;
            KeylogSink sink;
            tls.config.keylog = ks_keylog;
            tls.config.keylog_user = &sink;
            // The record's transcript gives H1 and H2: stand in with states whose hash is known.
            sha256_init(&tls.transcript);
            // Holds the handshake secret, the root of every derivation below, so it must not be
            // overwritten within this pass.
            u8 check[32];
            quic_tls_handshake_secret(shared.data(), shared_len, check);
            EXPECT_EQ(ks_hex32(check), expect[0]);
            // Derive as the record does but with our chosen hashes.
            u8 c[32], s[32], m[32];
            quic_tls_derive_secret(check, "c hs traffic", h1, c);
            quic_tls_derive_secret(check, "s hs traffic", h1, s);
            EXPECT_EQ(ks_hex32(c), expect[1]);
            EXPECT_EQ(ks_hex32(s), expect[2]);
            quic_tls_master_secret(check, m);
            EXPECT_EQ(ks_hex32(m), expect[3]);
            quic_tls_derive_secret(m, "c ap traffic", h2, c);
            quic_tls_derive_secret(m, "s ap traffic", h2, s);
            EXPECT_EQ(ks_hex32(c), expect[4]);
            EXPECT_EQ(ks_hex32(s), expect[5]);
            // s was reused for the application secret above, while the script's Finished key comes
            // from the server's handshake secret, so that one is derived again first.
            quic_tls_derive_secret(check, "s hs traffic", h1, s);
            u8 fin[32];
            quic_tls_finished_mac(s, h1, fin);
            EXPECT_EQ(ks_hex32(fin), expect[6]);
            u8 key[16];
            // The prefix is passed as six bytes without a trailing space, unlike "tls13 ". The
            // null context goes with length 0, matching the script's empty one.
            quic_hkdf_expand_label("dtls13", check, "quic key", nullptr, 0, key, 16);
            EXPECT_EQ(test_hex(key, 16), expect[7]);
            // 8160 is 255 * 32, the most HKDF can expand with SHA-256. The extra 0xEE byte at
            // index 8160 must survive, which shows that the last block isn't written past the
            // requested length.
            std::vector<u8> longest(8161, 0xEE);
            quic_tls_expand_label(check, "long", h1, 32, longest.data(), 8160);
            EXPECT_EQ(test_hex(longest.data(), 8160), expect[8]);
            EXPECT_EQ(longest[8160], 0xEE);
            // A zero output length passes the bounds and must leave the buffer as it was.
            u8 untouched[4] = {1, 2, 3, 4};
            quic_tls_expand_label(check, "none", nullptr, 0, untouched, 0);
            EXPECT_EQ(untouched[0], 1);

            // The record's own storing: the empty transcript's hash as H1; the server's secret
            // reported first whatever the role, stored by direction.
            quic_tls_handshake_secrets(&tls, shared.data(), shared_len);
            // No message was added to tls.transcript since its init, so this hash equals the one
            // the record used a moment ago.
            u8 empty_hash[32];
            quic_tls_transcript_hash(&tls, empty_hash);
            quic_tls_derive_secret(check, "s hs traffic", empty_hash, s);
            quic_tls_derive_secret(check, "c hs traffic", empty_hash, c);
            ASSERT_EQ(sink.labels.size(), 2u);
            EXPECT_EQ(sink.labels[0], "SERVER_HANDSHAKE_TRAFFIC_SECRET");
            EXPECT_EQ(sink.secrets[0], ks_hex32(s));
            EXPECT_EQ(sink.labels[1], "CLIENT_HANDSHAKE_TRAFFIC_SECRET");
            // Index 1 holds the handshake secrets. For a server its own entry is s and the peer's
            // is c; for a client they swap.
            EXPECT_EQ(memcmp(is_server ? tls.own_secrets[1] : tls.peer_secrets[1], s, 32), 0);
            EXPECT_EQ(memcmp(is_server ? tls.peer_secrets[1] : tls.own_secrets[1], c, 32), 0);
            // 2 is bit 1, matching index 1 of the secret arrays.
            EXPECT_EQ(tls.peer_new, 2u);
            EXPECT_EQ(tls.own_new, 2u);
            quic_tls_application_secrets(&tls);
            // 6 is 2 | 4: the application secrets add their bit while the handshake bit stays set,
            // as nothing here has taken those secrets yet.
            EXPECT_EQ(tls.own_new, 6u);
            ASSERT_EQ(sink.labels.size(), 4u);
            EXPECT_EQ(sink.labels[2], "SERVER_TRAFFIC_SECRET_0");
            EXPECT_EQ(sink.labels[3], "CLIENT_TRAFFIC_SECRET_0");
        }
    }
}

TEST(QuicKeySchedule, hello_retry_rewrite_replaces_the_first_client_hello_by_its_hash) {
    // The literal is split because a hex escape takes every hex digit that follows: "\x03abc"
    // would be read as a single escape. The message is type 1, a three-byte length of 3, then
    // three body bytes, so 7 bytes are hashed and the terminating zero is left out.
    const char ch1[] =
        "\x01\x00\x00\x03"
        "abc";
    const char rest[] = "hello retry, second client hello, server hello";
    QuicTls tls = {};
    sha256_init(&tls.transcript);
    sha256_update(&tls.transcript, ch1, 7);
    // Must run after the first hello and before any later message, since it replaces what has been
    // hashed so far.
    quic_tls_transcript_hrr(&tls);
    sha256_update(&tls.transcript, rest, strlen(rest));
    u8 got[32];
    quic_tls_transcript_hash(&tls, got);

    // The explicit length 4 keeps the zero bytes, at which a plain C string would stop. The header
    // is type 0xFE with length 0x20, the 32 bytes of hash that follow.
    std::string expect_input = std::string("\xFE\x00\x00\x20", 4);
    u8 h[32];
    sha256(ch1, 7, h);
    expect_input.append((const char*)h, 32);
    expect_input += rest;
    u8 want[32];
    sha256(expect_input.data(), expect_input.size(), want);
    EXPECT_EQ(ks_hex32(got), ks_hex32(want));
    u8 again[32];
    quic_tls_transcript_hash(&tls, again);
    EXPECT_EQ(ks_hex32(again), ks_hex32(want)) << "taking the hash leaves the running transcript alone";
}

TEST(QuicKeyScheduleDeathTest, expand_label_bounds_stop_the_program) {
    u8 secret[32] = {}, out[16];
    // Each input is one past its limit: 8161 output bytes against 8160, a 250-byte label that
    // makes 256 with the six-byte prefix, and a 256-byte context against 255.
    std::vector<u8> big(8161);
    std::string long_label(250, 'x');
    std::vector<u8> ctx(256);
    // Matched as a regular expression, so the parentheses, plus and star of the asserted condition
    // are escaped. Changing that condition's wording in the library means changing this text too.
    const char* text =
        "assert triggered cstr_len\\(prefix\\) == 6 && 6 \\+ label_len <= 255 && ctx_len <= 255 && "
        "out_len <= 255 \\* SHA256_DIGEST_BYTES";
    EXPECT_DEATH(quic_tls_expand_label(secret, "x", nullptr, 0, big.data(), 8161), text);
    EXPECT_DEATH(quic_tls_expand_label(secret, long_label.c_str(), nullptr, 0, out, 16), text);
    EXPECT_DEATH(quic_tls_expand_label(secret, "x", ctx.data(), 256, out, 16), text);
    // The prefixes have five and seven bytes; both fail the exact length of 6.
    EXPECT_DEATH(quic_hkdf_expand_label("tls13", secret, "x", nullptr, 0, out, 16), text);
    EXPECT_DEATH(quic_hkdf_expand_label("dtls13x", secret, "x", nullptr, 0, out, 16), text);
}
