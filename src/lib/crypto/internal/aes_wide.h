// aes_wide.h: AES-GCM's bulk on VAES and VPCLMULQDQ, 256 bits wide (two blocks per register,
// sixteen per pass) and 512 bits wide (four blocks per register, thirty-two per pass), for contexts
// whose wide field names the width. Called by aes.cpp's GCM; reads the context only; never allocates.
#pragma once

#include "lib/crypto/aes.h"

namespace qv_avx2 {

// Encrypts (or decrypts) the whole 256-byte passes of len bytes from counter 2 on and folds their
// ciphertext into the GHASH accumulator y (in and out as aes.cpp keeps it). In place allowed.
// Returns the bytes done; the caller goes on from there with counter 2 + done / 16.
u32 gcm_bulk_wide(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt, u64 y[2]);

}  // namespace qv_avx2

namespace qv_avx512 {

// As qv_avx2::gcm_bulk_wide with 512-byte passes, then one 256-byte pass when that much is left;
// needs H^1..H^32 in the context. The caller goes on with fewer than 256 bytes.
u32 gcm_bulk_wide(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt, u64 y[2]);

}  // namespace qv_avx512
