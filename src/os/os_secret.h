// os_secret.h: small secrets (up to 2560 bytes of any data) kept for the current user by the
// system's credential store, here the freedesktop Secret Service on the session bus (through
// libsecret). A secret is named by a service and an account; the item carries the target name
// "service/account" as its "target" attribute and its label. Every operation exists as a
// blocking call and as a job queued for one background worker ("qv-secret") and polled, so a
// frame never waits on the store.
// Callers: the launcher's device key and the account sign-in; os_secret_init at engine start.
// Threads: any thread, any operation. Every store access of the engine's processes of one user is
// serialised by an exclusive lock on "qv-os-secret-store.lock" in $XDG_RUNTIME_DIR.
// Never: logs a secret (only names, call names and error codes), falls back to another place
// when the Secret Service is absent (that is status OS_SECRET_NO_STORE), or releases memory
// that held a secret before overwriting it with zeros.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

enum {
    OS_SECRET_NAME_MAX = 256,    // bytes of a service or account name
    OS_SECRET_VALUE_MAX = 2560,  // bytes of a secret
};

// Statuses, with the texts of os_secret_status_name.
enum {
    OS_SECRET_OK = 0,             // "ok"
    OS_SECRET_NOT_FOUND = 1,      // "not found"
    OS_SECRET_INVALID = 2,        // "invalid name or secret"
    OS_SECRET_NO_STORE = 3,       // "no credential store on this platform": no session bus or no Secret Service on it
    OS_SECRET_ACCESS_DENIED = 4,  // "access denied by the credential store": locked, refused or dismissed
    OS_SECRET_ERROR = 5,          // "credential store error": any other failure
    OS_SECRET_PENDING = 6,        // "pending": the job has not run yet
};

enum {
    OS_SECRET_OP_STORE = 0,
    OS_SECRET_OP_READ = 1,
    OS_SECRET_OP_DELETE = 2,
};

// One operation: a zeroed page block. Its secret field is zeroed before the block is released.
struct OsSecretJob {
    OsSecretJob* next;  // worker queue
    i32 operation;      // OS_SECRET_OP_*
    u32 secret_length;
    char service[OS_SECRET_NAME_MAX + 1];
    char account[OS_SECRET_NAME_MAX + 1];
    u8 secret[OS_SECRET_VALUE_MAX + 1];
    const char* failed_call;  // the call that failed (a fixed text), or null
    u64 error;                // its error code (the GError code or errno), as a signed value
    u32 status;               // atomic; OS_SECRET_PENDING until the job has run
    u32 references;           // atomic; 1 for a blocking operation, 2 for a queued one
    u32 logged;
};

// Blocking operations, on the calling thread. A read copies the secret into the allocator
// (length + 1 bytes, NUL-terminated) on status 0 and leaves *out empty otherwise.
u32 os_secret_store(const char* service, const char* account, String secret);
u32 os_secret_read(const char* service, const char* account, Allocator* allocator, String* out);
u32 os_secret_delete(const char* service, const char* account);

// Queued operations: null only when memory runs out; a job that fails validation comes back
// with status 2 at once.
OsSecretJob* os_secret_store_async(const char* service, const char* account, String secret);
OsSecretJob* os_secret_read_async(const char* service, const char* account);
OsSecretJob* os_secret_delete_async(const char* service, const char* account);
// The job's status (6 while pending); the first final status seen is logged. Null gives 5.
u32 os_secret_status(OsSecretJob* job);
// The secret of a read job of status 0 (inside the job, valid until it is released); else empty.
String os_secret_result(OsSecretJob* job);
// Drops the caller's reference; null does nothing.
void os_secret_release(OsSecretJob* job);

const char* os_secret_status_name(u32 status);
// 1 when both names are 1 to 256 bytes of UTF-8 text and the service holds no '/'.
u32 os_secret_name_valid(const char* service, const char* account);
// Nothing to prepare here: the session bus is reached on first use.
void os_secret_init(void);
