// The device key over the secret store and the engine's own P-256. See os_device_key.h.
#include "os/device_key/os_device_key.h"

#include <string.h>

#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_secret.h"

// Where the private scalars live in the credential store: this service, the key name as account.
static const char* const KEY_SERVICE = "qv-device-key";

const char* os_device_key_error_name(u32 status) {
    static const char* const NAMES[] = {"ok",
                                        "not found",
                                        "a key with that name exists",
                                        "invalid key name",
                                        "no device key store on this platform",
                                        "access denied by the key store",
                                        "key store error"};
    return status < QV_ARRAY_COUNT(NAMES) ? NAMES[status] : "unknown";
}

const char* os_device_key_store_name(u32 kind) {
    static const char* const NAMES[] = {"none", "tpm", "cng", "secure-enclave", "keychain", "secret-service", "file"};
    return kind < QV_ARRAY_COUNT(NAMES) ? NAMES[kind] : "none";
}

u32 os_device_key_name_valid(const char* name) {
    if (!name) return 0;
    u32 n = 0;
    for (; name[n]; n++) {
        char c = name[n];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok || n >= OS_DEVICE_KEY_NAME_MAX) return 0;
    }
    return n >= 1;
}

static u32 status_of_secret(u32 secret_status) {
    switch (secret_status) {
        case OS_SECRET_OK:
            return OS_DEVICE_KEY_OK;
        case OS_SECRET_NOT_FOUND:
            return OS_DEVICE_KEY_NOT_FOUND;
        case OS_SECRET_NO_STORE:
            return OS_DEVICE_KEY_NO_STORE;
        case OS_SECRET_ACCESS_DENIED:
            return OS_DEVICE_KEY_ACCESS_DENIED;
        default:
            return OS_DEVICE_KEY_ERROR;
    }
}

// ---- The private scalar, only ever in a buffer of the caller's stack ----

// An allocator over one small buffer, so the secret store's copy of a scalar lands where it is
// wiped, never in memory that is released without it.
struct ScalarBuffer {
    alignas(16) u8 bytes[64];
    u32 used;
};

static void* scalar_alloc(void* user, u64 size, u64, u32 zero) {
    ScalarBuffer* b = (ScalarBuffer*)user;
    if (b->used || size > sizeof b->bytes) return nullptr;
    b->used = 1;
    if (zero) crypto_wipe(b->bytes, sizeof b->bytes);
    return b->bytes;
}
static void* scalar_realloc(void*, void*, u64, u32) {
    return nullptr;
}
static void scalar_free(void*, void*) {}

// Reads the named key's scalar into priv; its status, with priv zeroed on failure. A stored value
// that is not a valid private key is a store error.
static u32 scalar_read(const char* name, u8 priv[32], u8 pub[65]) {
    ScalarBuffer buffer = {};
    Allocator a = {};
    a.alloc = scalar_alloc;
    a.realloc = scalar_realloc;
    a.free = scalar_free;
    a.user = &buffer;
    String value = {};
    u32 status = status_of_secret(os_secret_read(KEY_SERVICE, name, &a, &value));
    if (status == OS_DEVICE_KEY_OK) {
        if (value.len == 32) {
            memcpy(priv, value.value, 32);
            if (!p256_public_key(priv, pub)) status = OS_DEVICE_KEY_ERROR;
        } else {
            status = OS_DEVICE_KEY_ERROR;
        }
    }
    crypto_wipe(buffer.bytes, sizeof buffer.bytes);
    if (status != OS_DEVICE_KEY_OK) crypto_wipe(priv, 32);
    return status;
}

// ---- Records ----

// The handle: a page block naming the key (the private half is never kept).
struct KeyHandle {
    char name[OS_DEVICE_KEY_NAME_MAX + 1];
};

static u32 record_fill(OsDeviceKey* out, const char* name, const u8 pub[65]) {
    KeyHandle* h = (KeyHandle*)os_alloc(sizeof(KeyHandle));
    if (!h) return OS_DEVICE_KEY_ERROR;
    cstr_copy(h->name, name, sizeof h->name);
    out->handle = h;
    out->store_kind = OS_DEVICE_KEY_STORE_SECRET_SERVICE;
    memcpy(out->public_key, pub, 65);
    return OS_DEVICE_KEY_OK;
}

void os_device_key_close(OsDeviceKey* key) {
    if (!key) return;
    if (key->handle) os_free(key->handle, sizeof(KeyHandle));
    *key = {};
}

u32 os_device_key_exportable(const OsDeviceKey* key) {
    (void)key;
    return 0;
}

u32 os_device_key_open(const char* name, OsDeviceKey* out) {
    if (!out) return OS_DEVICE_KEY_INVALID_NAME;
    *out = {};
    if (!os_device_key_name_valid(name)) return OS_DEVICE_KEY_INVALID_NAME;
    u8 priv[32], pub[65];
    u32 status = scalar_read(name, priv, pub);
    crypto_wipe(priv, sizeof priv);
    if (status == OS_DEVICE_KEY_OK) status = record_fill(out, name, pub);
    if (status != OS_DEVICE_KEY_OK && status != OS_DEVICE_KEY_NOT_FOUND)
        QV_LOG_ERROR("os", "os_device_key_open: '%' could not be opened (%)", name, os_device_key_error_name(status));
    return status;
}

u32 os_device_key_create(const char* name, OsDeviceKey* out) {
    if (!out) return OS_DEVICE_KEY_INVALID_NAME;
    *out = {};
    if (!os_device_key_name_valid(name)) return OS_DEVICE_KEY_INVALID_NAME;
    OsDeviceKey existing;
    u32 status = os_device_key_open(name, &existing);
    if (status == OS_DEVICE_KEY_OK) {
        os_device_key_close(&existing);
        return OS_DEVICE_KEY_EXISTS;
    }
    if (status != OS_DEVICE_KEY_NOT_FOUND) return status;
    CryptoRng rng;
    u8 priv[32], pub[65];
    status =
        crypto_rng_seed_os(&rng) && p256_keygen(&rng, priv, pub) ? (u32)OS_DEVICE_KEY_OK : (u32)OS_DEVICE_KEY_ERROR;
    crypto_wipe(&rng, sizeof rng);
    if (status == OS_DEVICE_KEY_OK)
        status = status_of_secret(os_secret_store(KEY_SERVICE, name, {(const char*)priv, 32}));
    crypto_wipe(priv, sizeof priv);
    if (status == OS_DEVICE_KEY_OK) status = record_fill(out, name, pub);
    if (status != OS_DEVICE_KEY_OK) {
        QV_LOG_ERROR("os", "os_device_key_create: % could not create '%' (status %)",
                     os_device_key_store_name(OS_DEVICE_KEY_STORE_SECRET_SERVICE), name,
                     os_device_key_error_name(status));
        *out = {};
    }
    return status;
}

u32 os_device_key_sign(const OsDeviceKey* key, const u8 digest[32], u8 signature[64]) {
    if (signature) crypto_wipe(signature, 64);
    if (!key || !key->handle || !digest || !signature) return OS_DEVICE_KEY_INVALID_NAME;
    const KeyHandle* h = (const KeyHandle*)key->handle;
    u8 priv[32], pub[65];
    u32 status = scalar_read(h->name, priv, pub);
    // The key in the store must still be the one this record was opened with.
    if (status == OS_DEVICE_KEY_OK && !crypto_equal(pub, key->public_key, 65)) status = OS_DEVICE_KEY_NOT_FOUND;
    if (status == OS_DEVICE_KEY_OK) {
        CryptoRng rng;
        // Hedged: RFC 6979's nonce mixed with fresh random bytes when the system gives them.
        bool seeded = crypto_rng_seed_os(&rng);
        if (!p256_sign(priv, digest, seeded ? &rng : nullptr, signature)) status = OS_DEVICE_KEY_ERROR;
        crypto_wipe(&rng, sizeof rng);
    }
    crypto_wipe(priv, sizeof priv);
    if (status != OS_DEVICE_KEY_OK) {
        crypto_wipe(signature, 64);
        QV_LOG_ERROR("os", "os_device_key_sign: '%' could not sign (%)", h->name, os_device_key_error_name(status));
    }
    return status;
}

u32 os_device_key_delete(const char* name) {
    if (!os_device_key_name_valid(name)) return OS_DEVICE_KEY_INVALID_NAME;
    u32 status = status_of_secret(os_secret_delete(KEY_SERVICE, name));
    if (status != OS_DEVICE_KEY_OK && status != OS_DEVICE_KEY_NOT_FOUND)
        QV_LOG_ERROR("os", "os_device_key_delete: '%' could not be deleted (%)", name,
                     os_device_key_error_name(status));
    return status;
}
