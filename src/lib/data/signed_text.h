// signed_text.h: detached Ed25519 signatures (RFC 8032) over text records as downloaded: the
// record's bytes unchanged and, beside them, the 64-byte signature in standard base64.
// Callers: the store client checking its release manifest against its release-signing key.
// Threads: no state; any lane.
// Never: normalises the record (line ends and blanks are signed bytes), logs (the caller logs),
// or accepts what the verifier refuses. The verifier is libsodium's, which is stricter than a
// plain RFC 8032 check: it refuses public keys of small order or in a non-canonical encoding and
// signatures whose R is of small order, which some other verifiers accept.
#pragma once

#include "lib/base.h"

// 1 when signature_text (base64, optional '=' padding, optional trailing blanks, TABs, CRs and LFs)
// holds a valid Ed25519 signature of the record under the 32-byte public key.
i32 signed_text_verify(const void* record, u32 record_length, const char* signature_text, u32 signature_length,
                       const u8 public_key[32]);
