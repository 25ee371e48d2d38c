// signed_text.cpp: the text form of detached Ed25519 signatures and their check through libsodium.
#include "lib/data/signed_text.h"

#include <sodium.h>

#include "lib/base64.h"

i32 signed_text_verify(const void* record, u32 record_length, const char* signature_text, u32 signature_length,
                       const u8 public_key[32]) {
    while (signature_length) {
        char c = signature_text[signature_length - 1];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        signature_length--;
    }
    if (signature_length == 0) return 0;
    // Decodes up to the first '=': a byte outside the alphabet, or a 65th byte, gives 0.
    u8 signature[64];
    if (base64_decode(signature_text, signature_length, signature, sizeof signature) != sizeof signature) return 0;
    static const int ready = sodium_init();
    if (ready < 0) return 0;
    return crypto_sign_ed25519_verify_detached(signature, (const u8*)record, record_length, public_key) == 0 ? 1 : 0;
}
