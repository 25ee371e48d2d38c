// mlkem.h: ML-KEM-768 (FIPS 203: k = 3, eta1 = eta2 = 2, du = 10, dv = 4, q = 3329): key generation,
// encapsulation and decapsulation with implicit rejection, over SHA-3/SHAKE and the CryptoRng.
// Called by the TLS 1.3 handshake for the hybrid key share X25519MLKEM768. Sizes: encapsulation key
// 1184 bytes, decapsulation key 2400, ciphertext 1088, shared secret 32, key-generation seed 64 (d z),
// encapsulation seed 32 (m). Results byte for byte those of FIPS 203 for the same seeds.
// Reentrant: any thread; the one shared object is the caller's CryptoRng, which a call advances.
// Never: allocates (all working storage is on the stack), logs, branches or indexes on secret data
// (sampling of secrets, compression, the decapsulation compare), or writes K when a key or a length
// is refused; secret polynomials and seeds are zeroed before return. Results: 1 success, 0 refused.
#pragma once

#include "lib/base.h"
#include "lib/crypto/crypto_rng.h"

enum {
    MLKEM768_EK_BYTES = 1184,
    MLKEM768_DK_BYTES = 2400,
    MLKEM768_CT_BYTES = 1088,
    MLKEM768_SS_BYTES = 32,
};

// A decoded encapsulation key; the matrix is stored transposed (a_hat[j][i] holds A[i][j]) so that the
// products with A transposed read rows.
struct MlkemEkState {
    u16 t_hat[3][256];
    u16 a_hat[3][3][256];
    u8 rho[32];
    u8 h[32];  // SHA3-256 of the encoded key
};
static_assert(sizeof(MlkemEkState) == 6208, "MlkemEkState layout");

void mlkem768_keygen(CryptoRng* rng, u8 ek[1184], u8 dk[2400]);
void mlkem768_keygen_seed(const u8 seed[64], u8 ek[1184], u8 dk[2400]);
int mlkem768_encaps(CryptoRng* rng, const u8* ek, u32 ek_len, u8 c[1088], u8 k[32]);
int mlkem768_encaps_seed(const u8* ek, u32 ek_len, const u8 m[32], u8 c[1088], u8 k[32]);
// 1 with k written, also for a ciphertext that fails re-encryption (k is then the pseudo-random
// rejection secret); 0 with nothing written when a length or a key check fails.
int mlkem768_decaps(const u8* dk, u32 dk_len, const u8* c, u32 c_len, u8 k[32]);

// Building blocks, exposed for tests.
int mlkem768_ek_decode(MlkemEkState* st, const u8 ek[1184]);  // 0 when a coefficient is not below q
u16 mlkem_barrett(u32 x);                                     // in [0, 2q) for any 32-bit x
u16 mlkem_csub(u16 x);                                        // x - q when x >= q, by mask
u16 mlkem_reduce(u32 x);                                      // into [0, q)
u16 mlkem_compress(u16 x, u32 d);
u16 mlkem_decompress(u16 y, u32 d);
void mlkem_ntt(u16 p[256]);
void mlkem_invntt(u16 p[256]);
void mlkem_basemul_acc(u16 acc[256], const u16 a[256], const u16 b[256]);
void mlkem_sample_ntt(u16 out[256], const u8 rho[32], u8 j, u8 i);
void mlkem_sample_cbd2(u16 out[256], const u8 seed[32], u8 nonce);
void mlkem_encode12(u8 out[384], const u16 p[256]);
int mlkem_decode12(u16 p[256], const u8 in[384]);  // 1 when every coefficient is below q
