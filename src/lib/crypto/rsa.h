// rsa.h: RSA signatures with SHA-256 for moduli of 2048 to 4096 bits: RSASSA-PKCS1-v1_5 verification,
// RSASSA-PSS (MGF1-SHA-256, 32-byte salt) signing and verification, private keys loaded from their
// CRT components, on a small multi-precision layer of its own (u64 limbs, Montgomery products).
// Called by JWT verification (RS256), the TLS 1.3 handshake (rsa_pss_rsae_sha256) and the certificate
// manager of the real-time transports. Every caller hashes first: the functions take a 32-byte digest.
// Byte strings are big-endian unsigned integers; leading zero bytes are allowed wherever a number enters.
// Threads: reentrant; scratch comes from the calling thread's first temporary arena inside a
// temporary scope (signing needs a thread with room for about 12 KiB at 2048 bits, 30 KiB at 4096).
// An RsaKey may be read by several threads at once; a CryptoRng belongs to one thread at a time.
// Never: logs, touches the general heap, branches or indexes on secret data while signing (the CRT
// exponentiations, reductions and recombination run in constant time), or releases a signature that
// fails its own check with the public exponent. Scratch that held secrets is zeroed before release.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"

// The components of a private key as the key parser hands them over; the bytes stay the caller's.
struct RsaKeyParts {
    const u8 *n, *e, *p, *q, *dp, *dq, *qinv;
    i32 n_len;
    u32 e_len, p_len, q_len, dp_len, dq_len, qinv_len;
};

// A loaded private key: everything signing needs. It holds secrets: its owner wipes it when done.
struct RsaKey {
    u64 n[64];
    u64 rr_n[64];  // R^2 mod n, R = 2^(64 n_limbs)
    u64 p[32], q[32];
    u64 dp[32], dq[32], qinv[32];
    u64 rr_p[32], rr_q[32];  // R^2 mod p and mod q, R = 2^(64 half_limbs)
    u64 e;
    u64 n_minv, p_minv, q_minv;  // -m^-1 mod 2^64
    u32 bits;                    // 2048..4096; 0 means no key
    u32 n_limbs;                 // (bits + 63) / 64
    u32 half_limbs;              // (n_limbs + 1) / 2
};
static_assert(sizeof(RsaKey) == 2864, "RsaKey layout");
static_assert(offsetof(RsaKey, e) == 2816 && offsetof(RsaKey, bits) == 2848, "RsaKey layout");

// 1 with the key filled; 0 with the whole record zeroed when a check fails (size, parity, e, fit,
// qinv not below p, p·q different from n).
int rsa_key_load(RsaKey* key, const RsaKeyParts* parts);
u32 rsa_key_bytes(const RsaKey* key);
// k (the modulus length in bytes) with the signature written; 0 with nothing written when the key is
// empty, out_cap is below k, the encoded message would be under 66 bytes, or the signature fails its
// own check.
u32 rsa_pss_sign(const RsaKey* key, const u8 digest[32], CryptoRng* rng, u8* out, u32 out_cap);
int rsa_pss_verify(const u8* n, i32 n_len, u64 e, const u8 digest[32], const u8* sig, i32 sig_len);
int rsa_pkcs1_verify(const u8* n, i32 n_len, u64 e, const u8 digest[32], const u8* sig, i32 sig_len);

// ---- the multi-precision layer, on arrays of count limbs, least significant first ----

int rsa_be_to_limbs(const u8* bytes, u32 len, u64* limbs, u32 count);  // 0 when it does not fit
void rsa_limbs_to_be(const u64* limbs, u32 count, u8* out, u32 len);   // exactly len bytes
u32 rsa_bit_length(const u8* bytes, u32 len);
u32 rsa_limb_count(u32 bits);
int rsa_ge(const u64* a, const u64* b, u32 count);  // variable time: public values only
u64 rsa_m0(u64 m_low);                              // -m^-1 mod 2^64 for odd m
u64 rsa_mulhi(u64 a, u64 b);
// Scratch: 2 count + 2 limbs. out may alias a or b. On the MULX/ADX kernel (internal/rsa_mulx.h) where
// crypto_cpu_mulx() allows it; the _portable form never is.
void rsa_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch);
void rsa_mont_mul_portable(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch);
// out = t - m, or t when t (with its top carry) is below m; scratch: count limbs. out may alias t.
void rsa_csub(u64* out, const u64* t, u64 top, const u64* m, u32 count, u64* scratch);
// x = x·2^times mod m for x below m, in constant time; scratch: count limbs.
void rsa_double_mod(u64* x, u32 times, const u64* m, u32 count, u64* scratch);
// R^2 mod m for odd m; scratch: 3 count + 2 limbs.
void rsa_rr(u64* out, const u64* m, u32 count, u64* scratch);
// a (2 count limbs, below m·R) mod m; scratch: 4 count + 3 limbs.
void rsa_reduce_wide(u64* out, const u64* a, const u64* m, u32 count, u64 m0, const u64* rr, u64* scratch);
// base^e mod m (base below m), variable time; scratch: 5 count + 2 limbs.
void rsa_exp_public(u64* out, const u64* base, u64 e, const u64* m, u32 count, u64 m0, const u64* rr, u64* scratch);
// 1 when signing runs its CRT exponentiations on AVX-512 IFMA (internal/rsa_ifma.h): the CPU has it
// and QV_CPU_LEVEL does not hold the process below "avx2".
int rsa_ifma_usable(void);
// out[i] = base[i]^exp[i] mod m[i] (base[i] below m[i], exponents of 64 count bits) for the two CRT
// halves, constant time; on IFMA both in one loop, else one rsa_exp_secret after the other. out[i]
// may alias base[i]. scratch: rsa_exp_pair_scratch(count) limbs.
u64 rsa_exp_pair_scratch(u32 count);
void rsa_exp_secret_pair(u64* const out[2], const u64* const base[2], const u64* const exp[2], const u64* const m[2],
                         const u64 m0[2], const u64* const rr[2], u32 count, u64* scratch);
// base^exp mod m (base below m) over exp_bits bits of exp, constant time; scratch: 20 count + 2 limbs.
void rsa_exp_secret(u64* out, const u64* base, const u64* exp, u32 exp_bits, const u64* m, u32 count, u64 m0,
                    const u64* rr, u64* scratch);
void rsa_mgf1_xor(const u8* seed, u32 seed_len, u8* buf, u32 len);
void rsa_pss_hash(const u8 digest[32], const u8 salt[32], u8 out[32]);
