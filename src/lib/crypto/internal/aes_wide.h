// aes_wide.h: AES-GCM's bulk on 256-bit VAES and VPCLMULQDQ (two blocks per register, sixteen per
// pass), for contexts whose wide flag is set. Reads the context only; never allocates.
#pragma once

#include "lib/crypto/aes.h"

namespace qv_avx2 {

// Encrypts (or decrypts) the whole 256-byte passes of len bytes from counter 2 on and folds their
// ciphertext into the GHASH accumulator y (in and out as aes.cpp keeps it). In place allowed.
// Returns the bytes done; the caller goes on from there with counter 2 + done / 16.
u32 gcm_bulk_wide(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt, u64 y[2]);

}  // namespace qv_avx2
