// The cryptographic random generator: ChaCha20 with fast key erasure and its seeding.
#include "lib/crypto/crypto_rng.h"

#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "os/os_assert.h"
#include "os/os_random.h"

// Drawing from an unseeded generator would hand out predictable bytes: a programming error that
// stops the process. The report names this module as the engine's crash reports know it.
[[noreturn]] static void crypto_rng_unseeded(void) {
    assert_fail("assert triggered: crypto_rng_fill on an unseeded CryptoRng", FMT_ARGS(), "lib/crypto/crypto_rng", 32);
}

void crypto_rng_refill(CryptoRng* rng) {
    static const u8 zero_nonce[12] = {0};
    chacha20_xor(rng->key, 0, zero_nonce, nullptr, sizeof(rng->buffer), rng->buffer);
    // Fast key erasure: the key that made this batch is overwritten before any byte is handed out.
    memcpy(rng->key, rng->buffer, 32);
    crypto_wipe(rng->buffer, 32);
    rng->available = sizeof(rng->buffer) - 32;
}

int crypto_rng_seed_os(CryptoRng* rng) {
    crypto_wipe(rng, sizeof(*rng));
    if (!os_random_bytes(rng->key, sizeof(rng->key))) {
        crypto_wipe(rng, sizeof(*rng));
        return 0;
    }
    rng->seeded = 1;
    crypto_rng_refill(rng);
    return 1;
}

void crypto_rng_seed(CryptoRng* rng, const u8 seed[32]) {
    crypto_wipe(rng, sizeof(*rng));
    memcpy(rng->key, seed, sizeof(rng->key));
    rng->seeded = 1;
    crypto_rng_refill(rng);
}

void crypto_rng_fill(CryptoRng* rng, void* out, u32 len) {
    if (!rng->seeded) crypto_rng_unseeded();
    u8* dst = (u8*)out;
    while (len > 0) {
        if (rng->available == 0) crypto_rng_refill(rng);
        u32 n = len < rng->available ? len : rng->available;
        u8* src = rng->buffer + sizeof(rng->buffer) - rng->available;
        memcpy(dst, src, n);
        crypto_wipe(src, n);
        rng->available -= n;
        dst += n;
        len -= n;
    }
}
