// The DTLS 1.3 key schedule and record protection over a fixed transcript, checked byte for byte
// against an independent derivation in Python (hmac and hashlib for HKDF, python3-cryptography for
// AES-GCM, ChaCha20-Poly1305 and the record-number masks). Self-interop alone cannot see a
// mistake both sides share; this does.
#include <gtest/gtest.h>

#include "../quic/quic_test_util.h"
#include "net_dtls_util.h"
#include "support/test_hex.h"

namespace {

// The same inputs go through a Python program and through the endpoint's own key functions, once
// with AES-GCM and once with ChaCha20-Poly1305. Python prints four hex lines: both handshake
// secrets, one protected record and the updated write secret. The C++ side calls the matching
// steps in the order handshake secrets, application secrets, record write, epoch advance, each
// building on the one before. Transcript, shared secret, second hash, record number and payload
// are spelled out on both sides and must be changed together.
const char* dtls_schedule_python = R"(
import hmac, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
chacha = CHACHA
def extract(salt, ikm): return hmac.new(salt, ikm, hashlib.sha256).digest()
def expand(prk, info, n):
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest(); out += t; i += 1
    return out[:n]
def label(secret, name, ctx, n):
    full = b'dtls13' + name
    return expand(secret, n.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([len(ctx)]) + ctx, n)
empty = hashlib.sha256(b'').digest()
zero = bytes(32)
shared = bytes([0x11]) * 32
th1 = hashlib.sha256(b'fixed transcript through the ServerHello').digest()
th2 = bytes([0x22]) * 32
hs = extract(label(extract(zero, zero), b'derived', empty, 32), shared)
chs = label(hs, b'c hs traffic', th1, 32)
shs = label(hs, b's hs traffic', th1, 32)
master = extract(label(hs, b'derived', empty, 32), zero)
cap = label(master, b'c ap traffic', th2, 32)
klen = 32 if chacha else 16
key, iv, sn = label(cap, b'key', b'', klen), label(cap, b'iv', b'', 12), label(cap, b'sn', b'', klen)
rn = 0x1234
pt = b'fixed payload'
header = bytes([0x2c | 3]) + (rn & 0xffff).to_bytes(2, 'big') + (len(pt) + 17).to_bytes(2, 'big')
nonce = bytes(a ^ b for a, b in zip(iv, rn.to_bytes(12, 'big')))
aead = ChaCha20Poly1305(key) if chacha else AESGCM(key)
ct = aead.encrypt(nonce, pt + bytes([23]), header)
if chacha:
    mask = Cipher(algorithms.ChaCha20(sn, ct[:16]), mode=None).encryptor().update(bytes(16))
else:
    mask = Cipher(algorithms.AES(sn), modes.ECB()).encryptor().update(ct[:16])
record = bytes([header[0], header[1] ^ mask[0], header[2] ^ mask[1]]) + header[3:] + ct
upd = label(cap, b'traffic upd', b'', 32)
print(chs.hex()); print(shs.hex()); print(record.hex()); print(upd.hex())
)";

TEST(NetDtlsSchedule, fixed_transcript_keys_and_record_match_an_independent_derivation) {
    for (u32 chacha : {0u, 1u}) {
        SCOPED_TRACE(chacha);
        std::string program = std::string("CHACHA = ") + (chacha ? "1" : "0") + "\n" + dtls_schedule_python;
        int status = -1;
        std::string py = quic_test_python(program, &status);
        // Tested before the status, because a failed import also ends the program with an error.
        // The skip leaves the whole test, not just this cipher.
        if (py.find("No module named 'cryptography'") != std::string::npos) GTEST_SKIP() << "python3-cryptography";
        ASSERT_EQ(status, 0) << py;
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = py.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(py.substr(at, nl - at));
        }
        ASSERT_EQ(lines.size(), 4u) << py;

        // Built by hand without dtls_create, zeroed and with only the needed fields set; hence the
        // plain free at the end.
        Dtls* d = (Dtls*)calloc(1, sizeof(Dtls));
        d->version = DTLS_V13;
        d->chacha = chacha;
        sha256_init(&d->transcript13);
        const char transcript[] = "fixed transcript through the ServerHello";
        // The length leaves out the terminating zero, which the Python bytes literal does not
        // have.
        sha256_update(&d->transcript13, transcript, sizeof transcript - 1);
        u8 shared[32], th2[32];
        memset(shared, 0x11, 32);
        memset(th2, 0x22, 32);
        dtls13_handshake_secrets(d, shared);
        dtls13_application_secrets(d, th2);
        EXPECT_EQ(test_hex(d->client_hs_secret, 32), lines[0]);
        EXPECT_EQ(test_hex(d->server_hs_secret, 32), lines[1]);
        EXPECT_EQ(d->hs_write.epoch, 2u);
        EXPECT_EQ(d->write.epoch, 3u);
        d->write.next_seq = 0x1234;
        u8 buf[256];
        const char payload[] = "fixed payload";
        // The first 5 bytes stay free for the header: flags (1), record number (2) and length (2).
        // With 13 payload bytes, a content type byte and a 16-byte tag, the record comes to 35
        // bytes.
        memcpy(buf + 5, payload, sizeof payload - 1);
        u64 rn = 0;
        u32 n = dtls_record_write(d, 3, DTLS_CT_APPLICATION_DATA, buf, sizeof payload - 1, &rn);
        EXPECT_EQ(rn, 0x1234u);
        EXPECT_EQ(test_hex(buf, n), lines[2]);
        // Derives the next secret from the current one, so it has to follow the record, which is
        // protected under epoch 3.
        dtls13_write_epoch_advance(d);
        EXPECT_EQ(test_hex(d->write.secret, 32), lines[3]);
        EXPECT_EQ(d->write.epoch, 4u);
        free(d);
    }
}

}  // namespace
