// The secret store over the freedesktop Secret Service (libsecret), its job queue and its worker.
// See os_secret.h.
#include <errno.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/internal/os_posix.h"
#include "os/os_env.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_secret.h"
#include "os/os_thread.h"

// Items of the engine: one string attribute, the target name "service/account".
static const SecretSchema SECRET_SCHEMA = {
    "org.qv.Secret",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Indexed by the OS_SECRET_OP_* values 0, 1 and 2, so the order here must follow that enum.
static const char* const OPERATION_NAMES[] = {"os_secret_store", "os_secret_read", "os_secret_delete"};

// The status is the index into the table; a number past its end, such as 7, gives "unknown"
// instead of reading outside it.
const char* os_secret_status_name(u32 status) {
    static const char* const NAMES[] = {"ok",
                                        "not found",
                                        "invalid name or secret",
                                        "no credential store on this platform",
                                        "access denied by the credential store",
                                        "credential store error",
                                        "pending"};
    return status < QV_ARRAY_COUNT(NAMES) ? NAMES[status] : "unknown";
}

// Only the service is barred from holding '/', which keeps the joined target unambiguous: "a/b"
// with "c" would otherwise name the same item as "a" with "b/c". The first '/' in a target
// therefore ends the service.
u32 os_secret_name_valid(const char* service, const char* account) {
    if (!service || !account) return 0;
    u32 s = cstr_len(service), a = cstr_len(account);
    // The Secret Service keeps attributes and labels as UTF-8 text: other bytes cannot name an item.
    return s >= 1 && s <= OS_SECRET_NAME_MAX && a >= 1 && a <= OS_SECRET_NAME_MAX && !strchr(service, '/') &&
           os_utf8_valid(service, s) && os_utf8_valid(account, a);
}

void os_secret_init(void) {}

// ---- Jobs ----

static void job_wipe_and_free(OsSecretJob* job) {
    // explicit_bzero, because the compiler may drop a plain memset of memory that is freed right
    // after. The whole array is cleared, not just secret_length bytes.
    explicit_bzero(job->secret, sizeof job->secret);
    os_free(job, sizeof *job);
}

// Whoever drops the last reference wipes and frees the block. A caller may thus release a job that
// is still queued or running: the worker's own reference keeps it alive until the operation is
// over.
void os_secret_release(OsSecretJob* job) {
    if (job && __atomic_sub_fetch(&job->references, 1u, __ATOMIC_ACQ_REL) == 0) job_wipe_and_free(job);
}

// Checks the arguments and makes a job of one reference; status 2 (logged) or 5 in *status when
// it cannot, with a null result.
static OsSecretJob* job_make(i32 operation, const char* service, const char* account, const String* secret,
                             u32* status) {
    const char* name = OPERATION_NAMES[operation];
    // A null secret pointer marks an operation that carries none. An empty secret is valid even
    // with a null value, while a null value with a length is refused.
    bool valid = os_secret_name_valid(service, account) &&
                 (!secret || (secret->len <= OS_SECRET_VALUE_MAX && (secret->value || secret->len == 0)));
    if (!valid) {
        if (operation == OS_SECRET_OP_STORE)
            QV_LOG_ERROR("os", "os_secret_store: invalid service/account name or a secret over % bytes",
                         (u32)OS_SECRET_VALUE_MAX);
        else
            QV_LOG_ERROR("os", "%: invalid service/account name", name);
        *status = OS_SECRET_INVALID;
        return nullptr;
    }
    // The block comes zeroed, so next, failed_call, error and logged need no setting below, and
    // the byte after the longest secret is already a terminator.
    OsSecretJob* job = (OsSecretJob*)os_alloc(sizeof(OsSecretJob));
    if (!job) {
        QV_LOG_ERROR("os", "%: out of memory", name);
        *status = OS_SECRET_ERROR;
        return nullptr;
    }
    job->operation = operation;
    job->status = OS_SECRET_PENDING;
    job->references = 1;
    cstr_copy(job->service, service, sizeof job->service);
    cstr_copy(job->account, account, sizeof job->account);
    // Fits because the length was checked above; the job keeps its own copy, so the caller's bytes
    // are not needed after this call.
    if (secret && secret->len) memcpy(job->secret, secret->value, secret->len);
    job->secret_length = secret ? secret->len : 0;
    return job;
}

// Logs a final status once: 0 never; 1 only for a store (a missing secret is normal otherwise).
static void job_log(OsSecretJob* job, u32 status) {
    // The flag is set before the status is looked at, so an outcome that prints nothing also
    // counts as logged and later polls return at once.
    if (job->logged) return;
    job->logged = 1;
    const char* name = OPERATION_NAMES[job->operation];
    if (status == OS_SECRET_OK || (status == OS_SECRET_NOT_FOUND && job->operation != OS_SECRET_OP_STORE)) return;
    if (status == OS_SECRET_NO_STORE) {
        QV_LOG_ERROR("os", "%: this platform has no OS credential store wired", name);
        return;
    }
    QV_LOG_ERROR("os", "%: % failed for %/% (status %)%%", name, job->failed_call ? job->failed_call : "the store",
                 job->service, job->account, (i64)job->error, "", "");
}

// ---- The store itself ----

// The lock over every store access of this user's engine processes: an exclusive flock on a file
// in the user's runtime folder (the per-user folder when the session has none), held from open to
// close. -1 (with errno) when it cannot be had.
static int store_lock(const char** failed_call) {
    // Only an absolute path that fits is taken. A relative one would depend on the current
    // directory, and two processes could then lock different files.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    char folder[2048], path[4096];
    if (runtime && runtime[0] == '/' && cstr_len(runtime) < sizeof folder) {
        cstr_copy(folder, runtime, sizeof folder);
    } else if (!os_user_dir(nullptr, folder, sizeof folder)) {
        *failed_call = "os_user_dir";
        errno = ENOENT;
        return -1;
    }
    fmt_buf(path, sizeof path, "%/qv-os-secret-store.lock", FMT_ARGS(folder));
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and mode
    // 0600 keeps a newly created file to its owner. The file stays after use; only the lock on it
    // comes and goes.
    int fd = os_fd_open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *failed_call = "open";
        return -1;
    }
    int r;
    // This waits without a time limit. An flock belongs to the open file description, so threads
    // of one process that each open the file exclude each other just as processes do.
    do r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Closing may change errno, and job_run reads it as the job's error code.
        int error = errno;
        os_fd_close(fd);
        errno = error;
        *failed_call = "flock";
        return -1;
    }
    return fd;
}

// The status of a failed Secret Service call.
static u32 status_of(const GError* error) {
    // GError codes have meaning only within their domain, so the domain is tested before the code
    // here and below.
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:  // nobody owns the name and nothing can start it
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return OS_SECRET_NO_STORE;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return OS_SECRET_ACCESS_DENIED;
            default:
                return OS_SECRET_ERROR;
        }
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return OS_SECRET_ACCESS_DENIED;
    // A cancelled request counts as a refusal by the user, not as a broken store.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return OS_SECRET_ACCESS_DENIED;
    return OS_SECRET_ERROR;
}

// Reaches the session bus first: without one there is no credential store to talk to.
static bool session_bus_reachable(OsSecretJob* job) {
    // GLib hands out one shared connection per bus; the unref below gives back only the reference
    // taken here.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        g_object_unref(bus);
        return true;
    }
    job->failed_call = "g_bus_get_sync";
    // Going through i64 keeps the sign of a negative code: -1 is stored as all ones and job_log
    // casts it back to -1.
    job->error = (u64)(i64)error->code;
    g_error_free(error);
    return false;
}

// The attributes that find the engine's item of a target name.
static GHashTable* target_attributes(char* target) {
    // The table has no destroy functions and keeps the bare pointer to target, so the caller's
    // buffer must outlive it, and unref frees the table alone.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "target", target);
    return attributes;
}

// Runs the job's operation against the store; the job's status is the caller's to set.
static u32 job_run(OsSecretJob* job) {
    // Room for two names of 256 bytes, the '/' and the terminator: 514 bytes, so a valid pair is
    // never cut short.
    char target[2 * OS_SECRET_NAME_MAX + 2];
    fmt_buf(target, sizeof target, "%/%", FMT_ARGS(job->service, job->account));
    // Checked before the lock, so that a missing session bus is reported as no store rather than
    // as some failure of the lock file.
    if (!session_bus_reachable(job)) return OS_SECRET_NO_STORE;
    // From here to os_fd_close at the end there must be no early return, or the lock would stay
    // held and block every later operation.
    int lock = store_lock(&job->failed_call);
    if (lock < 0) {
        job->error = (u64)(i64)errno;
        return OS_SECRET_ERROR;
    }
    u32 status = OS_SECRET_OK;
    GError* error = nullptr;
    if (job->operation == OS_SECRET_OP_STORE) {
        // secret_value_new copies the bytes, which makes a second copy of the secret that has to
        // be wiped below.
        SecretValue* value = secret_value_new(job->secret_length ? (const char*)job->secret : "", job->secret_length,
                                              "application/octet-stream");
        GHashTable* attributes = target_attributes(target);
        // The target serves as both the attribute and the label. An item with equal attributes is
        // replaced, so storing again under the same names updates the secret.
        if (!secret_password_storev_binary_sync(&SECRET_SCHEMA, attributes, SECRET_COLLECTION_DEFAULT, target, value,
                                                nullptr, &error)) {
            job->failed_call = "secret_password_storev_binary_sync";
            // No error: the unlock prompt was dismissed.
            status = error ? status_of(error) : (u32)OS_SECRET_ACCESS_DENIED;
        }
        g_hash_table_unref(attributes);
        // secret_value_get returns the value's own buffer, so clearing through it must come before
        // the unref that may free it.
        gsize length = 0;
        char* bytes = (char*)secret_value_get(value, &length);
        explicit_bzero(bytes, length);
        secret_value_unref(value);
    } else if (job->operation == OS_SECRET_OP_READ) {
        GHashTable* attributes = target_attributes(target);
        SecretValue* value = secret_password_lookupv_binary_sync(&SECRET_SCHEMA, attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        // A null value has two meanings: with an error the lookup failed, without one no item
        // matched.
        if (error) {
            job->failed_call = "secret_password_lookupv_binary_sync";
            status = status_of(error);
        } else if (!value) {
            status = OS_SECRET_NOT_FOUND;
        } else {
            gsize length = 0;
            char* bytes = (char*)secret_value_get(value, &length);
            // The length comes from the store and is checked before the copy into the fixed array:
            // 2560 bytes fit, 2561 do not. E2BIG is set by hand because there is no GError in this
            // case.
            if (length > OS_SECRET_VALUE_MAX) {
                job->failed_call = "secret_password_lookupv_binary_sync";
                job->error = (u64)(i64)E2BIG;
                status = OS_SECRET_ERROR;
            } else {
                memcpy(job->secret, bytes, length);
                job->secret_length = (u32)length;
            }
            // Outside the length test, so an oversized secret is wiped too.
            explicit_bzero(bytes, length);
            secret_value_unref(value);
        }
    } else {
        GHashTable* attributes = target_attributes(target);
        gboolean deleted = secret_password_clearv_sync(&SECRET_SCHEMA, attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) {
            job->failed_call = "secret_password_clearv_sync";
            status = status_of(error);
        } else if (!deleted) {
            // False without an error means that no item matched.
            status = OS_SECRET_NOT_FOUND;
        }
    }
    // A dismissed prompt leaves no GError, so its job keeps error code 0.
    if (error) {
        job->error = (u64)(i64)error->code;
        g_error_free(error);
    }
    // Closing the descriptor also releases the flock.
    os_fd_close(lock);
    return status;
}

// ---- Blocking operations ----

static u32 run_blocking(OsSecretJob* job) {
    u32 status = job_run(job);
    __atomic_store_n(&job->status, status, __ATOMIC_RELEASE);
    // Logged here because nobody polls a blocking job; failed_call and error were filled in by
    // job_run.
    job_log(job, status);
    return status;
}

u32 os_secret_store(const char* service, const char* account, String secret) {
    u32 status = OS_SECRET_ERROR;
    OsSecretJob* job = job_make(OS_SECRET_OP_STORE, service, account, &secret, &status);
    if (!job) return status;
    status = run_blocking(job);
    os_secret_release(job);
    return status;
}

u32 os_secret_read(const char* service, const char* account, Allocator* allocator, String* out) {
    // Emptied before anything can fail, so each error path leaves the result empty.
    if (out) *out = {};
    u32 status = OS_SECRET_ERROR;
    if (!allocator || !out) {
        QV_LOG_ERROR("os", "%: invalid service/account name", "os_secret_read");
        return OS_SECRET_INVALID;
    }
    OsSecretJob* job = job_make(OS_SECRET_OP_READ, service, account, nullptr, &status);
    if (!job) return status;
    status = run_blocking(job);
    if (status == OS_SECRET_OK) {
        // The extra byte holds the terminator, so an empty secret gives a valid pointer with
        // length 0. The copy belongs to the caller: releasing the job wipes only the job's own
        // bytes.
        char* copy = (char*)allocator->alloc(allocator->user, (u64)job->secret_length + 1, 1, 0);
        if (copy) {
            memcpy(copy, job->secret, job->secret_length);
            copy[job->secret_length] = 0;
            *out = {copy, job->secret_length};
        } else {
            QV_LOG_ERROR("os", "%: out of memory", "os_secret_read");
            status = OS_SECRET_ERROR;
        }
    }
    os_secret_release(job);
    return status;
}

u32 os_secret_delete(const char* service, const char* account) {
    u32 status = OS_SECRET_ERROR;
    OsSecretJob* job = job_make(OS_SECRET_OP_DELETE, service, account, nullptr, &status);
    if (!job) return status;
    status = run_blocking(job);
    os_secret_release(job);
    return status;
}

// ---- The queue and its worker ----

static u32 g_queue_lock;
// Head and tail are guarded by g_queue_lock, and both are null when the queue is empty.
static OsSecretJob* g_queue_head;
static OsSecretJob* g_queue_tail;
// Signalled once per linked job; the worker sleeps on it.
static OsSemaphore g_queue_count;
// Set only once the worker runs, so after a failed start the next queued operation tries again.
static u32 g_queue_started;

static void queue_lock(void) {
    u32 expected = 0;
    while (!__atomic_compare_exchange_n(&g_queue_lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // A failed exchange writes the value it saw into expected. Without the reset the next try
        // would compare against 1 and "take" a lock that another thread holds.
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void queue_unlock(void) {
    __atomic_exchange_n(&g_queue_lock, 0u, __ATOMIC_RELEASE);
}

static void worker_main(void*) {
    os_thread_set_name_current("qv-secret");
    for (;;) {
        os_semaphore_wait(g_queue_count);
        queue_lock();
        OsSecretJob* job = g_queue_head;
        if (job) {
            g_queue_head = job->next;
            // Without this the tail would still point at the job just taken, and the next one
            // would be linked behind a block that may already be freed.
            if (!g_queue_head) g_queue_tail = nullptr;
        }
        queue_unlock();
        if (!job) continue;
        // Runs outside the queue lock, so threads that queue more work never wait for the store.
        u32 status = job_run(job);
        // Publishes the secret, its length and the error fields written by job_run; a poller that
        // sees the final status sees them as well. Failures are logged later, on the polling
        // thread.
        __atomic_exchange_n(&job->status, status, __ATOMIC_ACQ_REL);
        os_secret_release(job);
    }
}

static OsSecretJob* queue(i32 operation, const char* service, const char* account, const String* secret) {
    u32 status = OS_SECRET_ERROR;
    OsSecretJob* job = job_make(operation, service, account, secret, &status);
    if (!job) {
        // The other failure of job_make is lack of memory, the one case that returns null.
        if (status != OS_SECRET_INVALID) return nullptr;
        // A refused job still comes back, final and already logged.
        job = (OsSecretJob*)os_alloc(sizeof(OsSecretJob));
        if (!job) return nullptr;
        job->operation = operation;
        // The worker never sees this job, so the caller holds the only reference.
        job->references = 1;
        job->logged = 1;
        job->status = OS_SECRET_INVALID;
        return job;
    }
    // One for the caller and one for the worker, set before the job is linked because the worker
    // may finish and drop its own before this function returns.
    job->references = 2;
    queue_lock();
    // Tested under the queue lock, so two threads that queue the first jobs together cannot start
    // two workers.
    if (!g_queue_started) {
        g_queue_count = os_semaphore_create(0);
        OsThread worker = g_queue_count ? os_thread_create(worker_main, nullptr) : nullptr;
        if (!worker) {
            queue_unlock();
            QV_LOG_ERROR("os", "%: the worker thread could not start", OPERATION_NAMES[operation]);
            os_semaphore_destroy(g_queue_count);
            g_queue_count = nullptr;
            // The job was never linked, so the worker's reference is taken back and the caller's
            // release frees it.
            job->references = 1;
            job->failed_call = "os_thread_create";
            job->status = OS_SECRET_ERROR;
            job->logged = 1;
            return job;
        }
        os_thread_detach(worker);
        g_queue_started = 1;
    }
    // The job's next is still null from the zeroed block, so it ends the list; jobs run in the
    // order they were queued.
    if (g_queue_tail)
        g_queue_tail->next = job;
    else
        g_queue_head = job;
    g_queue_tail = job;
    queue_unlock();
    // Signalled after linking, so the worker finds the job when it wakes. It may be finished
    // before the return below; the caller's reference keeps the pointer valid.
    os_semaphore_signal(g_queue_count);
    return job;
}

// The secret is copied into the job before this returns, so the caller may wipe its own copy at
// once.
OsSecretJob* os_secret_store_async(const char* service, const char* account, String secret) {
    return queue(OS_SECRET_OP_STORE, service, account, &secret);
}

OsSecretJob* os_secret_read_async(const char* service, const char* account) {
    return queue(OS_SECRET_OP_READ, service, account, nullptr);
}

OsSecretJob* os_secret_delete_async(const char* service, const char* account) {
    return queue(OS_SECRET_OP_DELETE, service, account, nullptr);
}

u32 os_secret_status(OsSecretJob* job) {
    if (!job) return OS_SECRET_ERROR;
    // The acquire pairs with the worker's exchange, so job_log reads complete error fields. A
    // failed job that is released without being polled leaves no log line.
    u32 status = __atomic_load_n(&job->status, __ATOMIC_ACQUIRE);
    if (status != OS_SECRET_PENDING) job_log(job, status);
    return status;
}

String os_secret_result(OsSecretJob* job) {
    // Asking through os_secret_status also logs a failed read. A stored empty secret has length 0
    // too, so only the status tells it from a failure.
    if (!job || job->operation != OS_SECRET_OP_READ || os_secret_status(job) != OS_SECRET_OK) return {};
    return {(const char*)job->secret, job->secret_length};
}
