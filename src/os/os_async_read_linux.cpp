// Asynchronous file reads on the platform's worker pool. See os_async_read.h.
//
// Queued reads: a pool job reads with pread and appends {request, bytes, ok} to the completion
// queue; the request stays pending until some thread's os_read_poll drains the queue. Pooled
// reads: the job sets the state itself and wakes the waiters on the state word.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/memory.h"
#include "os/internal/os_posix.h"
#include "os/os_async_read.h"
#include "os/os_entity.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_time.h"
#include "os/os_user_files.h"

struct OsReadData {
    u32 state;     // atomic: OS_READ_PENDING, OS_READ_DONE or OS_READ_FAILED
    u32 busy;      // atomic: 1 while a pool job still touches the request
    void* buffer;  // whole-file reads
    u32 size;
    u32 ranged;
    u32 bytes;  // ranged reads: bytes transferred
    u32 pooled;
    u64 offset;
    int fd;
    Allocator* allocator;  // owner of buffer; null for page memory
    char* path;            // deferred reads, until the job has opened the file (from allocator)
    u64 path_size;
};

// One completion posted by a queued read. Each request posts at most one, and there are at most
// as many requests as entities, so the queue never overflows.
struct ReadCompletion {
    OsEntity* request;
    u32 bytes;
    u32 ok;
};

static pthread_mutex_t g_queue_lock = PTHREAD_MUTEX_INITIALIZER;
static ReadCompletion g_queue[QV_OS_ENTITY_COUNT];
static u32 g_queue_head, g_queue_count;
static u32 g_poller;  // atomic: 1 while a thread drains the queue

static const u32 DRAIN_BATCH = 64;

static OsReadData* read_data(OsReadRequest r) {
    return os_entity_payload<OsReadData>(r);
}

static bool is_read_request(OsReadRequest r) {
    return r && __atomic_load_n(&r->kind, __ATOMIC_ACQUIRE) == OS_ENTITY_READ_REQUEST;
}

static void state_set(OsReadData* d, u32 state) {
    __atomic_exchange_n(&d->state, state, __ATOMIC_ACQ_REL);
}

static u32 state_get(OsReadData* d) {
    return __atomic_load_n(&d->state, __ATOMIC_ACQUIRE);
}

static OsReadRequest request_new(void) {
    OsReadRequest r = os_entity_alloc(OS_ENTITY_READ_REQUEST);
    if (!r) return nullptr;
    OsReadData* d = read_data(r);
    d->state = OS_READ_PENDING;
    d->fd = -1;
    return r;
}

static void close_fd(OsReadData* d) {
    os_fd_close(d->fd);
    d->fd = -1;
}

// Opens a file for reading and measures it. 0 on success; else the read's failure is decided.
// A caller's own thread opens without waiting: opening a fifo blocks until a writer comes, and
// what is not a regular file is refused anyway (a leased regular file is still waited for). A
// regular file then reads blocking again (F_SETFL to O_RDONLY clears O_NONBLOCK, the one status
// flag it may have been opened with).
static bool open_measured(const char* path, int* out_fd, u64* out_size, bool on_caller) {
    int fd = !path ? -1 : on_caller ? os_fd_open_read_no_wait(path, 0) : os_fd_open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (on_caller && fcntl(fd, F_SETFL, O_RDONLY) != 0)) {
        os_fd_close(fd);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *out_fd = fd;
    *out_size = (u64)st.st_size;
    return true;
}

// Opens and measures a whole file on the calling thread; on failure the request is failed.
static bool start_open(OsReadData* d, const char* path, const char* who, u64* size) {
    if (!open_measured(path, &d->fd, size, true)) {
        state_set(d, OS_READ_FAILED);
        return false;
    }
    if (*size > 0xFFFFFFFFull) {
        QV_LOG_ERROR("os", "%: file exceeds u32 buffer (% bytes): %", who, *size, path);
        close_fd(d);
        state_set(d, OS_READ_FAILED);
        return false;
    }
    return true;
}

// ---- Queued reads ----

static void completion_post(OsReadRequest r, u32 bytes, u32 ok) {
    pthread_mutex_lock(&g_queue_lock);
    g_queue[(g_queue_head + g_queue_count) % QV_OS_ENTITY_COUNT] = ReadCompletion{r, bytes, ok};
    g_queue_count++;
    pthread_mutex_unlock(&g_queue_lock);
}

static void queued_job(void* context) {
    OsReadRequest r = (OsReadRequest)context;
    OsReadData* d = read_data(r);
    int error = 0;
    void* dst = d->buffer;
    u64 got = os_fd_pread_all(d->fd, dst, d->size, d->offset, &error);
    // A ranged read that meets the end of the file is done with what it got; a whole-file read
    // is done only with every byte (a file that shrank meanwhile is not read whole).
    u32 ok = error == 0 && (d->ranged || got == d->size);
    completion_post(r, (u32)got, ok);
    __atomic_store_n(&d->busy, 0u, __ATOMIC_RELEASE);
    os_wake_by_address_all(&d->busy);
}

static void queued_submit(OsReadRequest r) {
    OsReadData* d = read_data(r);
    d->busy = 1;
    if (!os_threadpool_submit(queued_job, r)) queued_job(r);  // no worker: read here
}

OsReadRequest os_start_read_file(const char* path) {
    OsReadRequest r = request_new();
    if (!r) return nullptr;
    OsReadData* d = read_data(r);
    u64 size = 0;
    if (!start_open(d, path, "os_start_read_file", &size)) return r;
    // An empty file has no page block to read into.
    d->buffer = size ? os_alloc(size) : nullptr;
    if (!d->buffer) {
        close_fd(d);
        state_set(d, OS_READ_FAILED);
        return r;
    }
    d->size = (u32)size;
    queued_submit(r);
    return r;
}

OsReadRequest os_start_read_file_range(const char* path, u64 offset, u32 size, void* dst) {
    if (!path || !dst || size == 0) return nullptr;
    OsReadRequest r = request_new();
    if (!r) return nullptr;
    OsReadData* d = read_data(r);
    d->ranged = 1;
    u64 file_size = 0;
    if (!open_measured(path, &d->fd, &file_size, true)) {
        state_set(d, OS_READ_FAILED);
        return r;
    }
    if (offset >= file_size) {
        close_fd(d);
        d->bytes = 0;
        state_set(d, OS_READ_DONE);
        return r;
    }
    d->buffer = dst;
    d->size = size;
    d->offset = offset;
    queued_submit(r);
    return r;
}

OsReadRequest os_start_read_range_entry(const OsUserFile* entry, u64 offset, u32 size, void* dst) {
    if (!entry || !entry->path || entry->folder) return nullptr;
    return os_start_read_file_range(entry->path, offset, size, dst);
}

u32 os_read_poll(OsReadRequest request) {
    if (!is_read_request(request)) return OS_READ_FAILED;
    OsReadData* d = read_data(request);
    if (d->pooled) return state_get(d);
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&g_poller, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // This thread drains for everyone: every finished queued read of the process is completed.
        ReadCompletion batch[DRAIN_BATCH];
        for (;;) {
            pthread_mutex_lock(&g_queue_lock);
            u32 n = g_queue_count < DRAIN_BATCH ? g_queue_count : DRAIN_BATCH;
            for (u32 i = 0; i < n; i++) batch[i] = g_queue[(g_queue_head + i) % QV_OS_ENTITY_COUNT];
            g_queue_head = (g_queue_head + n) % QV_OS_ENTITY_COUNT;
            g_queue_count -= n;
            pthread_mutex_unlock(&g_queue_lock);
            for (u32 i = 0; i < n; i++) {
                OsReadData* c = read_data(batch[i].request);
                c->bytes = batch[i].bytes;
                close_fd(c);
                // The last touch of the request by the poller (see request_quiesce).
                state_set(c, batch[i].ok ? OS_READ_DONE : OS_READ_FAILED);
            }
            if (n < DRAIN_BATCH) break;
        }
        __atomic_store_n(&g_poller, 0u, __ATOMIC_RELEASE);
    }
    return state_get(d);
}

// ---- Pooled reads ----

static void pooled_finish(OsReadData* d, u32 state) {
    // The state is published before the request is let go: once busy reads 0 a release may hand
    // the slot to a new read, whose pending state a late store here would overwrite.
    state_set(d, state);
    os_wake_by_address_all(&d->state);
    __atomic_store_n(&d->busy, 0u, __ATOMIC_RELEASE);
    os_wake_by_address_all(&d->busy);
}

static void pooled_read(OsReadData* d) {
    os_threadpool_lower_priority();
    int error = 0;
    u64 got = d->size ? os_fd_pread_all(d->fd, d->buffer, d->size, 0, &error) : 0;
    close_fd(d);
    pooled_finish(d, error == 0 && got == d->size ? OS_READ_DONE : OS_READ_FAILED);
}

static void pooled_job(void* context) {
    pooled_read(read_data((OsReadRequest)context));
}

static void deferred_job(void* context) {
    OsReadData* d = read_data((OsReadRequest)context);
    Allocator* a = d->allocator;
    u64 size = 0;
    bool opened = open_measured(d->path, &d->fd, &size, false);
    a->free(a->user, d->path);
    d->path = nullptr;
    if (opened && size <= 0xFFFFFFFFull) d->buffer = a->alloc(a->user, size, 16, 0);
    if (!opened || size > 0xFFFFFFFFull || !d->buffer) {
        close_fd(d);
        pooled_finish(d, OS_READ_FAILED);
        return;
    }
    d->size = (u32)size;
    pooled_read(d);
}

static void pooled_submit(OsReadRequest r, OsPoolCallback* job) {
    OsReadData* d = read_data(r);
    d->pooled = 1;
    d->busy = 1;
    if (!os_threadpool_submit(job, r)) job(r);  // no worker: read here
}

OsReadRequest os_start_read_file_v2(const char* path, Allocator* allocator) {
    if (!allocator) return nullptr;
    OsReadRequest r = request_new();
    if (!r) return nullptr;
    OsReadData* d = read_data(r);
    d->allocator = allocator;
    d->pooled = 1;
    u64 size = 0;
    if (!start_open(d, path, "os_start_read_file_v2", &size)) return r;
    d->buffer = allocator->alloc(allocator->user, size, 16, 0);
    if (!d->buffer) {
        close_fd(d);
        state_set(d, OS_READ_FAILED);
        return r;
    }
    d->size = (u32)size;
    pooled_submit(r, pooled_job);
    return r;
}

OsReadRequest os_start_read_file_deferred(const char* path, Allocator* allocator) {
    if (!path || !allocator) return nullptr;
    u64 path_size = (u64)strlen(path) + 1;
    char* copy = (char*)allocator->alloc(allocator->user, path_size, 1, 0);
    if (!copy) return nullptr;
    memcpy(copy, path, path_size);
    OsReadRequest r = request_new();
    if (!r) {
        allocator->free(allocator->user, copy);
        return nullptr;
    }
    OsReadData* d = read_data(r);
    d->allocator = allocator;
    d->path = copy;
    d->path_size = path_size;
    pooled_submit(r, deferred_job);
    return r;
}

u32 os_read_wait(OsReadRequest request, u64 timeout_us) {
    if (!is_read_request(request)) return OS_READ_FAILED;
    OsReadData* d = read_data(request);
    u64 start = os_now_ns();
    for (;;) {
        u32 state = os_read_poll(request);
        if (state != OS_READ_PENDING) return state;
        u64 elapsed_us = os_ns_elapsed(os_now_ns(), start) / 1000;
        if (elapsed_us >= timeout_us) return state;
        u64 left = timeout_us - elapsed_us;
        if (d->pooled) {
            os_wait_on_address_timeout(&d->state, OS_READ_PENDING, left);
        } else if (__atomic_load_n(&d->busy, __ATOMIC_ACQUIRE)) {
            // A queued job lets go of the request just after posting its completion.
            os_wait_on_address_timeout(&d->busy, 1, left);
        } else {
            // Posted but not collected yet: another thread's poll is draining the queue.
            os_sleep_us(left < 100 ? left : 100);
        }
    }
}

// Waits until no pool job touches the request and no completion of it is queued, so its slot
// can be reused safely.
static void request_quiesce(OsReadRequest r) {
    OsReadData* d = read_data(r);
    while (__atomic_load_n(&d->busy, __ATOMIC_ACQUIRE)) os_wait_on_address(&d->busy, 1);
    if (d->pooled) return;
    if (state_get(d) != OS_READ_PENDING) return;
    pthread_mutex_lock(&g_queue_lock);
    u32 kept = 0;
    for (u32 i = 0; i < g_queue_count; i++) {
        ReadCompletion c = g_queue[(g_queue_head + i) % QV_OS_ENTITY_COUNT];
        if (c.request != r) g_queue[(g_queue_head + kept++) % QV_OS_ENTITY_COUNT] = c;
    }
    bool found = kept != g_queue_count;
    g_queue_count = kept;
    pthread_mutex_unlock(&g_queue_lock);
    // Not in the queue although posted: a poller holds it in its batch and is about to set the
    // state, its last touch of the request.
    while (!found && state_get(d) == OS_READ_PENDING) sched_yield();
}

static void buffer_release(OsReadData* d) {
    if (!d->buffer || d->ranged) return;
    if (d->allocator)
        d->allocator->free(d->allocator->user, d->buffer);
    else
        os_free(d->buffer, d->size);
    d->buffer = nullptr;
}

void os_read_release(OsReadRequest request) {
    if (!is_read_request(request)) return;
    request_quiesce(request);
    OsReadData* d = read_data(request);
    close_fd(d);
    buffer_release(d);
    if (d->path && d->allocator) d->allocator->free(d->allocator->user, d->path);
    os_entity_release(request);
}

u32 os_read_take(OsReadRequest request, OsFileData* out) {
    if (!out || !is_read_request(request)) return 0;
    OsReadData* d = read_data(request);
    if (d->ranged || state_get(d) != OS_READ_DONE || (!d->buffer && d->size)) return 0;
    request_quiesce(request);
    close_fd(d);
    out->size = d->size;
    out->data = d->buffer;
    out->ok = 1;
    d->buffer = nullptr;
    os_entity_release(request);
    return 1;
}

u32 os_read_take_copy(OsReadRequest request, OsFileData* out, Allocator* allocator) {
    if (!out || !allocator || !is_read_request(request)) return 0;
    OsReadData* d = read_data(request);
    if (d->ranged || d->pooled || state_get(d) != OS_READ_DONE || !d->buffer) return 0;
    request_quiesce(request);
    close_fd(d);
    void* copy = allocator->alloc(allocator->user, d->size, 16, 1);
    if (!copy) return 0;  // the request stays for os_read_release
    memcpy(copy, d->buffer, d->size);
    buffer_release(d);
    out->size = d->size;
    out->data = copy;
    out->ok = 1;
    os_entity_release(request);
    return 1;
}

u32 os_read_bytes(OsReadRequest request) {
    if (!is_read_request(request)) return OS_READ_UNKNOWN;
    OsReadData* d = read_data(request);
    return d->ranged && state_get(d) == OS_READ_DONE ? d->bytes : OS_READ_UNKNOWN;
}

u32 os_read_size(OsReadRequest request) {
    if (!is_read_request(request)) return OS_READ_UNKNOWN;
    OsReadData* d = read_data(request);
    return !d->ranged && state_get(d) == OS_READ_DONE ? d->size : OS_READ_UNKNOWN;
}
