// os_device_key.h: the device's signing key, an ECDSA P-256 key pair persisted by name that only
// signs 32-byte digests on this machine. Here the provider is the user's credential store (the
// Secret Service, through os_secret): the key is made with the engine's own P-256, its private
// scalar is kept there as the secret of service "qv-device-key" and account the key name, and it
// is read back only for the moment of a signature. This module sits above both the platform
// layer (the secret store) and the cryptography (P-256), so neither of those depends on the other.
// Callers: the launcher's account sign-in (creates the key once, opens it on later runs,
// publishes the public key, signs proof-of-possession tokens, deletes it with the account).
// Threads: any thread; no state lives between calls apart from the caller's record.
// Never: exports the private scalar through any call, keeps it in the record, logs it, or leaves
// a copy of it in memory it releases (every copy is overwritten with zeros first); falls back to
// another store when the credential store is absent (that is status 4).
#pragma once

#include "lib/base.h"

// Statuses, with the texts of os_device_key_error_name.
enum {
    OS_DEVICE_KEY_OK = 0,             // "ok"
    OS_DEVICE_KEY_NOT_FOUND = 1,      // "not found"
    OS_DEVICE_KEY_EXISTS = 2,         // "a key with that name exists"
    OS_DEVICE_KEY_INVALID_NAME = 3,   // "invalid key name" (also a null record)
    OS_DEVICE_KEY_NO_STORE = 4,       // "no device key store on this platform": no credential store
    OS_DEVICE_KEY_ACCESS_DENIED = 5,  // "access denied by the key store"
    OS_DEVICE_KEY_ERROR = 6,          // "key store error"
};

// Store kinds, with the texts of os_device_key_store_name. Keys made here are of kind 5.
enum {
    OS_DEVICE_KEY_STORE_NONE = 0,
    OS_DEVICE_KEY_STORE_TPM = 1,
    OS_DEVICE_KEY_STORE_CNG = 2,
    OS_DEVICE_KEY_STORE_SECURE_ENCLAVE = 3,
    OS_DEVICE_KEY_STORE_KEYCHAIN = 4,
    OS_DEVICE_KEY_STORE_SECRET_SERVICE = 5,
    OS_DEVICE_KEY_STORE_FILE = 6,
};

enum { OS_DEVICE_KEY_NAME_MAX = 64 };

// Filled by create and open; zeroed on every failure and by close.
struct OsDeviceKey {
    void* handle;       // the open key (its name, never its private half); null when none
    u32 store_kind;     // OS_DEVICE_KEY_STORE_*
    u8 public_key[65];  // 0x04, X, Y: 32 bytes each, big-endian
};

// Creates and persists a new key; 2 when one of that name exists (it is left alone).
u32 os_device_key_create(const char* name, OsDeviceKey* out);
u32 os_device_key_open(const char* name, OsDeviceKey* out);
// Signs a SHA-256 digest: r then s, 32 bytes each, big-endian. 3 for a null or closed record; the
// signature is all zeros on any failure.
u32 os_device_key_sign(const OsDeviceKey* key, const u8 digest[32], u8 signature[64]);
// 0 when the key was deleted, 1 when there was none.
u32 os_device_key_delete(const char* name);
// Frees the record's handle and zeroes it; the key stays persisted.
void os_device_key_close(OsDeviceKey* key);

const char* os_device_key_error_name(u32 status);
const char* os_device_key_store_name(u32 kind);
// 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'.
u32 os_device_key_name_valid(const char* name);
// 1 when the key could be had out of its store through this interface. This provider has no export
// operation at all, so an open key answers 0; a record without a key answers 0 too.
u32 os_device_key_exportable(const OsDeviceKey* key);
