// PEM block reading and PKCS#12 export.
#include "lib/quic/quic_pem.h"

#include <string.h>

#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/quic/quic_der.h"
#include "lib/thread_context.h"

// Decodes base64 blocks out of PEM text and builds a password-protected PKCS#12 file from a
// certificate chain and a private key. Reading is a search for a BEGIN and END marker pair
// followed by a decode of what lies between. Export runs in a fixed order: encrypt the key, write
// the inner structure to scratch, compute the MAC over those exact bytes, then wrap both in the
// outer structure. DER nesting relies on begin and end calls being paired innermost first, and
// writer errors are collected and tested once at the end.
static const char* quic_pem_find(const char* from, const char* end, const char* marker, u32 marker_len) {
    // Needs from <= end: a negative difference would turn into a huge unsigned one. Stopping when
    // fewer than marker_len bytes remain keeps memcmp inside the text, which need not be
    // zero-terminated.
    for (const char* p = from; (u64)(end - p) >= marker_len; p++)
        if (memcmp(p, marker, marker_len) == 0) return p;
    return nullptr;
}

// Base64 that skips white space, allows at most two '=' and no data after one, and keeps every
// complete byte; 0 on a bad character or a full output.
static u32 quic_pem_decode(const char* p, const char* end, u8* out, u32 out_cap) {
    // acc collects 6 bits per character and bits counts those not yet written out. For "TWFu" the
    // values 19, 22, 5, 46 bring bits to 12, 10 and 8 at the second, third and fourth character,
    // giving the bytes 4D, 61, 6E.
    u32 acc = 0, bits = 0, n = 0, pads = 0;
    for (; p < end; p++) {
        u8 c = (u8)*p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (++pads > 2) return 0;
            continue;
        }
        i32 v = quic_base64_value(c);
        if (v < 0 || pads) return 0;
        // At most 12 bits are pending after a character, so the 24-bit mask loses nothing still
        // needed; the cast to u8 below discards bits already written.
        acc = (acc << 6 | (u32)v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Tested when a byte is ready to be stored, so data that fills out exactly still
            // succeeds.
            if (n == out_cap) return 0;
            out[n++] = (u8)(acc >> bits);
        }
    }
    // Bits short of a full byte are dropped: "TQ==" yields 12 bits, of which 8 become the byte 4D
    // and 4 are left over.
    return n;
}

u32 quic_pem_read(const char* text, u32 text_len, const char* label, u32 index, u8* out, u32 out_cap) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32 label_len = (u32)strlen(label);
    // The BEGIN marker adds 16 characters to the label and the END marker 14, so 32 spare bytes
    // also cover a terminator.
    char* begin = (char*)arena_push(arena, label_len + 32, 1, 0);
    char* finish = (char*)arena_push(arena, label_len + 32, 1, 0);
    u32 begin_len = (u32)fmt_buf(begin, label_len + 32, "-----BEGIN %-----", FMT_ARGS(label));
    u32 end_len = (u32)fmt_buf(finish, label_len + 32, "-----END %-----", FMT_ARGS(label));
    const char* end = text + text_len;
    const char* at = text;
    u32 result = 0;
    for (u32 i = 0;; i++) {
        const char* b = quic_pem_find(at, end, begin, begin_len);
        // The END search starts behind the BEGIN marker. A block without its END counts as
        // missing, which ends the search with result 0.
        const char* e = b ? quic_pem_find(b + begin_len, end, finish, end_len) : nullptr;
        if (!e) break;
        if (i == index) {
            result = quic_pem_decode(b + begin_len, e, out, out_cap);
            break;
        }
        // Continuing behind the END marker makes the next round find the following block. Blocks
        // with another label don't match the markers and so don't advance i.
        at = e + end_len;
    }
    temp_scope_end(scope);
    return result;
}

// Hashes one buffer made of 64 ID bytes, the repeated salt and the repeated password, then
// rehashes the digest. One SHA-256 digest already supplies the 32 bytes wanted, so no further
// output block is computed.
void quic_pkcs12_kdf(u8 id, const char* password, const u8* salt, u32 salt_len, u32 iterations, u8 out[32]) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32 pw_len = (u32)strlen(password);
    u32 bmp_len = 2 * pw_len + 2;
    // Salt and password are each stretched to a multiple of 64, the SHA-256 block size. A 16-byte
    // salt and an 8-character password (18 bytes once widened) take 64 bytes each, so total is
    // 192. An empty salt gives s_len 0, and the modulo in the fill loop is then not reached.
    u32 s_len = (salt_len + 63) / 64 * 64, p_len = (bmp_len + 63) / 64 * 64;
    u32 total = 64 + s_len + p_len;
    u8* dsp = (u8*)arena_push(arena, total, 16, 1);
    memset(dsp, id, 64);
    for (u32 i = 0; i < s_len; i++) dsp[64 + i] = salt[i % salt_len];
    u8* bmp = dsp + 64 + s_len;
    for (u32 i = 0; i < p_len; i++) {
        u32 j = i % bmp_len;
        // Widens the password to big-endian 16-bit characters with a two-byte zero terminator:
        // even positions are the high byte 0, odd ones the password byte. "ab" becomes 00 61 00 62
        // 00 00, repeated until p_len is filled.
        bmp[i] = j % 2 == 0 || j / 2 >= pw_len ? 0 : (u8)password[j / 2];
    }
    sha256(dsp, total, out);
    // The hash above counts as the first iteration, so 2048 iterations mean 2047 rounds here.
    for (u32 i = 1; i < iterations; i++) sha256(out, 32, out);
    // The buffer contains the password, so it is wiped before the scope hands the memory back to
    // the arena.
    crypto_wipe(dsp, total);
    temp_scope_end(scope);
}

static const u8 QUIC_P12_OID_DATA[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
static const u8 QUIC_P12_OID_CERT_BAG[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
static const u8 QUIC_P12_OID_KEY_BAG[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
static const u8 QUIC_P12_OID_X509[10] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
static const u8 QUIC_P12_OID_PBES2[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
static const u8 QUIC_P12_OID_PBKDF2[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
static const u8 QUIC_P12_OID_HMAC_SHA256[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
static const u8 QUIC_P12_OID_AES256_CBC[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
static const u8 QUIC_P12_OID_SHA256[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
static const u8 QUIC_DER_NULL_BYTES[2] = {QUIC_DER_NULL, 0};
// Used both to derive the keys and as the count written into the file. A reader repeats the
// derivation from the written number, so the two must stay equal.
constexpr u32 QUIC_P12_ITERATIONS = 2048;

// SEQUENCE { OID, [0] { ... } }: the caller writes the inner content and closes both.
struct QuicP12Wrap {
    u64 seq, ctx;
};

static QuicP12Wrap quic_p12_open(QuicWriter* w, const u8* oid, u32 oid_len) {
    QuicP12Wrap m;
    m.seq = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, oid, oid_len);
    m.ctx = quic_der_begin(w, QUIC_DER_CONTEXT0);
    return m;
}

// Closes the [0] element before the SEQUENCE around it, the reverse of the order in which
// quic_p12_open began them.
static void quic_p12_close(QuicWriter* w, QuicP12Wrap m) {
    quic_der_end(w, m.ctx);
    quic_der_end(w, m.seq);
}

static void quic_p12_put_algorithm_null(QuicWriter* w, const u8* oid, u32 oid_len) {
    u64 alg = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, oid, oid_len);
    quic_wr_bytes(w, QUIC_DER_NULL_BYTES, 2);
    quic_der_end(w, alg);
}

struct QuicP12Key {
    const u8* encrypted;
    u32 encrypted_len;
    u8 salt[16], iv[16];
};

// The AuthenticatedSafe: a data ContentInfo of certBags, then one of the shrouded key bag.
static void quic_p12_auth_safe(QuicWriter* w, const QuicCertEntry* certs, u32 cert_count, const u8 key_id[32],
                               const QuicP12Key* key) {
    u64 safe = quic_der_begin(w, QUIC_DER_SEQUENCE);
    QuicP12Wrap info = quic_p12_open(w, QUIC_P12_OID_DATA, sizeof QUIC_P12_OID_DATA);
    u64 octets = quic_der_begin(w, QUIC_DER_OCTET_STRING);
    u64 contents = quic_der_begin(w, QUIC_DER_SEQUENCE);
    for (u32 i = 0; i < cert_count; i++) {
        QuicP12Wrap bag = quic_p12_open(w, QUIC_P12_OID_CERT_BAG, sizeof QUIC_P12_OID_CERT_BAG);
        QuicP12Wrap cert = quic_p12_open(w, QUIC_P12_OID_X509, sizeof QUIC_P12_OID_X509);
        quic_der_put_octets(w, certs[i].der, certs[i].length);
        quic_p12_close(w, cert);
        // The bag is closed in two steps, not with quic_p12_close, because its attributes belong
        // after the [0] value but still inside the SEQUENCE.
        quic_der_end(w, bag.ctx);
        // The first certificate is the leaf and gets the same local key id as the key bag below;
        // that shared id is how a reader pairs the private key with its certificate.
        if (i == 0) quic_der_put_local_key_id(w, key_id);
        quic_der_end(w, bag.seq);
    }
    quic_der_end(w, contents);
    quic_der_end(w, octets);
    quic_p12_close(w, info);

    info = quic_p12_open(w, QUIC_P12_OID_DATA, sizeof QUIC_P12_OID_DATA);
    octets = quic_der_begin(w, QUIC_DER_OCTET_STRING);
    contents = quic_der_begin(w, QUIC_DER_SEQUENCE);
    QuicP12Wrap bag = quic_p12_open(w, QUIC_P12_OID_KEY_BAG, sizeof QUIC_P12_OID_KEY_BAG);
    u64 epki = quic_der_begin(w, QUIC_DER_SEQUENCE);
    u64 alg = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_P12_OID_PBES2, sizeof QUIC_P12_OID_PBES2);
    u64 pbes2 = quic_der_begin(w, QUIC_DER_SEQUENCE);
    u64 kdf = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_P12_OID_PBKDF2, sizeof QUIC_P12_OID_PBKDF2);
    u64 kdf_params = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_octets(w, key->salt, 16);
    quic_der_put_uint(w, QUIC_P12_ITERATIONS);
    // The PRF is written out because PBKDF2 parameters without one mean HMAC-SHA-1, which would
    // derive a different key.
    quic_p12_put_algorithm_null(w, QUIC_P12_OID_HMAC_SHA256, sizeof QUIC_P12_OID_HMAC_SHA256);
    quic_der_end(w, kdf_params);
    quic_der_end(w, kdf);
    u64 cipher = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_P12_OID_AES256_CBC, sizeof QUIC_P12_OID_AES256_CBC);
    quic_der_put_octets(w, key->iv, 16);
    quic_der_end(w, cipher);
    quic_der_end(w, pbes2);
    quic_der_end(w, alg);
    quic_der_put_octets(w, key->encrypted, key->encrypted_len);
    quic_der_end(w, epki);
    quic_der_end(w, bag.ctx);
    quic_der_put_local_key_id(w, key_id);
    quic_der_end(w, bag.seq);
    quic_der_end(w, contents);
    quic_der_end(w, octets);
    quic_p12_close(w, info);
    quic_der_end(w, safe);
}

u32 quic_pkcs12_encode(const QuicCertEntry* certs, u32 cert_count, const u8* key, u32 key_len, const char* password,
                       CryptoRng* rng, u8* out, u32 out_cap) {
    if (!cert_count || !key_len) return 0;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8 key_id[32], mac_salt[16], kek[32], mac_key[32], mac[32];
    QuicP12Key shrouded;
    // The local key id is the SHA-256 of the leaf certificate's DER, so it is the same for each
    // export of that certificate.
    sha256(certs[0].der, certs[0].length, key_id);
    crypto_rng_fill(rng, shrouded.salt, 16);
    crypto_rng_fill(rng, shrouded.iv, 16);
    crypto_rng_fill(rng, mac_salt, 16);

    // PKCS#7 padding to the next multiple of 16 (a whole block when already aligned), then CBC.
    u32 padded_len = key_len / 16 * 16 + 16;
    u8* padded = (u8*)arena_push(arena, padded_len, 16, 0);
    memcpy(padded, key, key_len);
    memset(padded + key_len, (int)(padded_len - key_len), padded_len - key_len);
    u32 pw_len = (u32)strlen(password);
    quic_pbkdf2_sha256(password, pw_len, shrouded.salt, 16, QUIC_P12_ITERATIONS, kek);
    AesKey aes;
    aes_init(&aes, kek, 32);
    u8 chain[16];
    // CBC runs on a copy of the IV, since chain is overwritten by each ciphertext block while
    // shrouded.iv must still go into the file unchanged.
    memcpy(chain, shrouded.iv, 16);
    for (u32 off = 0; off < padded_len; off += 16) {
        for (u32 i = 0; i < 16; i++) padded[off + i] ^= chain[i];
        aes_encrypt_block(&aes, padded + off, padded + off);
        memcpy(chain, padded + off, 16);
    }
    shrouded.encrypted = padded;
    shrouded.encrypted_len = padded_len;

    // The inner structure is embedded whole in out, so one that exceeds out_cap could not have
    // fitted in the result either.
    u8* safe = (u8*)arena_push(arena, out_cap, 16, 0);
    QuicWriter sw;
    quic_wr_init(&sw, safe, out_cap);
    quic_p12_auth_safe(&sw, certs, cert_count, key_id, &shrouded);
    u32 safe_len = quic_wr_offset(&sw, safe);
    quic_pkcs12_kdf(3, password, mac_salt, 16, QUIC_P12_ITERATIONS, mac_key);
    // The MAC covers the content of the octet string written below, without its tag and length, so
    // safe must not change between here and that copy.
    hmac_sha256(mac_key, 32, safe, safe_len, mac);

    QuicWriter w;
    quic_wr_init(&w, out, out_cap);
    // Carries an overflow of the scratch writer over to the final one, so a truncated inner
    // structure makes the function return 0.
    if (sw.error) w.error = 1;
    u64 pfx = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(&w, 3);
    QuicP12Wrap auth = quic_p12_open(&w, QUIC_P12_OID_DATA, sizeof QUIC_P12_OID_DATA);
    quic_der_put_octets(&w, safe, safe_len);
    quic_p12_close(&w, auth);
    u64 mac_data = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    u64 digest_info = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_p12_put_algorithm_null(&w, QUIC_P12_OID_SHA256, sizeof QUIC_P12_OID_SHA256);
    quic_der_put_octets(&w, mac, 32);
    quic_der_end(&w, digest_info);
    quic_der_put_octets(&w, mac_salt, 16);
    quic_der_put_uint(&w, QUIC_P12_ITERATIONS);
    quic_der_end(&w, mac_data);
    quic_der_end(&w, pfx);

    crypto_wipe(key_id, sizeof key_id);
    crypto_wipe(mac_salt, sizeof mac_salt);
    crypto_wipe(kek, sizeof kek);
    crypto_wipe(mac_key, sizeof mac_key);
    crypto_wipe(&aes, sizeof aes);
    crypto_wipe(chain, sizeof chain);
    crypto_wipe(&shrouded, sizeof shrouded);
    // Wiping has to come before temp_scope_end, after which the arena may give this memory to
    // someone else.
    crypto_wipe(padded, padded_len);
    temp_scope_end(scope);
    return w.error ? 0 : quic_wr_offset(&w, out);
}
