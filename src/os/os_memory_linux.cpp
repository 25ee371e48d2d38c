// Page memory, locks and address waits over Linux: mmap/mprotect/madvise for pages, pthreads for
// locks, condition variables and barriers, private futexes for address waits.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/os_entity.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// ---- Page memory ----

u64 os_page_size(void) {
    static std::atomic<u64> cached{0};
    u64 size = cached.load(std::memory_order_relaxed);
    if (size == 0) {
        long s = sysconf(_SC_PAGESIZE);
        size = s > 0 ? (u64)s : 4096u;  // sysconf cannot fail for the page size on Linux
        cached.store(size, std::memory_order_relaxed);
    }
    return size;
}

// munmap needs the length that os_free's callers do not pass, so every live block's mapped
// length is kept here, keyed by its base. Open addressing with linear probing, at most half full;
// the slots live in their own mapping so the table never calls the allocators built on it.
struct BlockSlot {
    uintptr_t base;  // 0: empty
    u64 length;
};

static pthread_mutex_t g_blocks_lock = PTHREAD_MUTEX_INITIALIZER;
static BlockSlot* g_blocks;
static u64 g_blocks_capacity;  // power of two, or 0 before the first block
static u64 g_blocks_count;

static u64 block_hash(uintptr_t base, u64 mask) {
    return (u64)((base >> 12) * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

static void block_insert_slot(BlockSlot* slots, u64 capacity, uintptr_t base, u64 length) {
    u64 mask = capacity - 1;
    u64 i = block_hash(base, mask);
    while (slots[i].base != 0) i = (i + 1) & mask;
    slots[i].base = base;
    slots[i].length = length;
}

// Caller holds g_blocks_lock. False when the table could not grow.
static bool block_insert(uintptr_t base, u64 length) {
    if ((g_blocks_count + 1) * 2 > g_blocks_capacity) {
        u64 capacity = g_blocks_capacity ? g_blocks_capacity * 2 : 1024;
        void* m =
            mmap(nullptr, capacity * sizeof(BlockSlot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        BlockSlot* slots = (BlockSlot*)m;
        for (u64 i = 0; i < g_blocks_capacity; ++i) {
            if (g_blocks[i].base) block_insert_slot(slots, capacity, g_blocks[i].base, g_blocks[i].length);
        }
        if (g_blocks) munmap(g_blocks, g_blocks_capacity * sizeof(BlockSlot));
        g_blocks = slots;
        g_blocks_capacity = capacity;
    }
    block_insert_slot(g_blocks, g_blocks_capacity, base, length);
    ++g_blocks_count;
    return true;
}

// Caller holds g_blocks_lock. Removes base and returns its length, or 0 when it is not a block's
// base. Backward-shift deletion keeps every probe chain unbroken.
static u64 block_remove(uintptr_t base) {
    if (g_blocks_capacity == 0) return 0;
    u64 mask = g_blocks_capacity - 1;
    u64 i = block_hash(base, mask);
    while (g_blocks[i].base != base) {
        if (g_blocks[i].base == 0) return 0;
        i = (i + 1) & mask;
    }
    u64 length = g_blocks[i].length;
    u64 hole = i;
    for (u64 j = (i + 1) & mask; g_blocks[j].base != 0; j = (j + 1) & mask) {
        u64 home = block_hash(g_blocks[j].base, mask);
        // Move j into the hole when its home does not lie cyclically in (hole, j].
        bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
            g_blocks[hole] = g_blocks[j];
            hole = j;
        }
    }
    g_blocks[hole].base = 0;
    g_blocks[hole].length = 0;
    --g_blocks_count;
    return length;
}

static void* map_block(u64 size, int prot, int flags) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    u64 length = align_up_pow2(size, os_page_size());
    if (length < size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = mmap(nullptr, length, prot, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    pthread_mutex_lock(&g_blocks_lock);
    bool kept = block_insert((uintptr_t)p, length);
    pthread_mutex_unlock(&g_blocks_lock);
    if (!kept) {
        munmap(p, length);
        errno = ENOMEM;
        return nullptr;
    }
    return p;
}

void* os_alloc(u64 size) {
    void* p = map_block(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!p) QV_LOG_ERROR("os", "VirtualAlloc failed. Size: %, Error: %", size, errno);
    return p;
}

void* os_reserve(u64 size) {
    void* p = map_block(size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
    if (!p) QV_LOG_ERROR("os", "VirtualAlloc (reserve) failed. Size: %, Error: %", size, errno);
    return p;
}

// The whole pages that hold any byte of [p, p + size), as the system commits and decommits them;
// false when the range runs past the end of the address space (its end would wrap round).
static bool page_span(void* p, u64 size, uintptr_t* begin, u64* length) {
    u64 page = os_page_size();
    u64 last = (u64)(uintptr_t)p + size;
    uintptr_t start = (uintptr_t)p & ~(uintptr_t)(page - 1);
    uintptr_t end = (uintptr_t)align_up_pow2(last, page);
    *begin = start;
    *length = end - start;
    return last >= (u64)(uintptr_t)p && end >= last;
}

u64 os_resident_bytes(const void* p, u64 size) {
    if (!p || size == 0) return 0;
    uintptr_t begin;
    u64 length;
    if (!page_span((void*)p, size, &begin, &length)) return 0;
    u64 page = os_page_size();
    u64 pages = length / page;
    unsigned char vec[256];
    u64 resident = 0;
    // Asked in runs of 256 pages so that no range needs a buffer of its own.
    for (u64 done = 0; done < pages; done += sizeof vec) {
        u64 n = pages - done < sizeof vec ? pages - done : sizeof vec;
        if (mincore((void*)(begin + done * page), n * page, vec) != 0) return 0;
        for (u64 i = 0; i < n; i++) resident += vec[i] & 1;
    }
    return resident * page;
}

u64 os_process_working_set(void) {
    char text[128];
    if (os_read_small_file("/proc/self/statm", text, sizeof text) <= 0) return 0;
    // "size resident shared text lib data dt", in pages.
    const char* at = text;
    while (*at && *at != ' ') at++;
    u64 pages = 0;
    while (*at == ' ') at++;
    while (*at >= '0' && *at <= '9') pages = pages * 10 + (u64)(*at++ - '0');
    return pages * os_page_size();
}

i32 os_commit(void* p, u64 size) {
    uintptr_t begin;
    u64 length;
    bool spans = page_span(p, size, &begin, &length);
    if (!p || size == 0 || !spans || mprotect((void*)begin, length, PROT_READ | PROT_WRITE) != 0) {
        int err = (!p || size == 0) ? EINVAL : !spans ? ENOMEM : errno;
        QV_LOG_ERROR("os", "VirtualAlloc (commit) failed. Size: %, Error: %", size, err);
        return 0;
    }
    return 1;
}

void os_decommit(void* p, u64 size) {
    if (!p || size == 0) return;
    uintptr_t begin;
    u64 length;
    if (!page_span(p, size, &begin, &length)) return;
    // Dropping the pages makes a later commit read zeroes; PROT_NONE makes a stray touch fault as
    // it would on a reserved-only page.
    madvise((void*)begin, length, MADV_DONTNEED);
    mprotect((void*)begin, length, PROT_NONE);
}

void os_free(void* p, u64 size) {
    (void)size;  // the kept length is authoritative
    if (!p) return;
    pthread_mutex_lock(&g_blocks_lock);
    u64 length = block_remove((uintptr_t)p);
    pthread_mutex_unlock(&g_blocks_lock);
    if (length == 0) {
        QV_LOG_ERROR("os", "VirtualFree failed. Error: %", EINVAL);
        return;
    }
    if (munmap(p, length) != 0) QV_LOG_ERROR("os", "VirtualFree failed. Error: %", errno);
}

// ---- Mutexes ----

// A lock handle: an entity of the platform's pool holding a recursive mutex, as the engine's code
// nests it (the log's hook runs under the log lock and may log).
struct OsMutexData {
    pthread_mutex_t mutex;
};

static pthread_mutex_t* mutex_of(OsMutex m) {
    return &os_entity_payload<OsMutexData>(m)->mutex;
}

OsMutex os_mutex_create(void) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_MUTEX);
    if (!e) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(mutex_of(e), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        os_entity_release(e);
        return nullptr;
    }
    return e;
}

void os_mutex_lock(OsMutex m) {
    if (m) pthread_mutex_lock(mutex_of(m));
}

void os_mutex_unlock(OsMutex m) {
    if (m) pthread_mutex_unlock(mutex_of(m));
}

void os_mutex_destroy(OsMutex m) {
    if (!m) return;
    pthread_mutex_destroy(mutex_of(m));
    os_entity_release(m);
}

// ---- Counting semaphores ----

struct OsSemaphoreData {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    i32 count;
};

static OsSemaphoreData* semaphore_of(OsSemaphore s) {
    return os_entity_payload<OsSemaphoreData>(s);
}

OsSemaphore os_semaphore_create(i32 initial_count) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_SEMAPHORE);
    if (!e) return nullptr;
    OsSemaphoreData* d = semaphore_of(e);
    pthread_mutex_init(&d->lock, nullptr);
    pthread_cond_init(&d->wake, nullptr);
    d->count = initial_count;
    return e;
}

void os_semaphore_signal(OsSemaphore s) {
    if (!s) return;
    OsSemaphoreData* d = semaphore_of(s);
    pthread_mutex_lock(&d->lock);
    d->count++;
    pthread_cond_signal(&d->wake);
    pthread_mutex_unlock(&d->lock);
}

void os_semaphore_wait(OsSemaphore s) {
    if (!s) return;
    OsSemaphoreData* d = semaphore_of(s);
    pthread_mutex_lock(&d->lock);
    while (d->count <= 0) pthread_cond_wait(&d->wake, &d->lock);
    d->count--;
    pthread_mutex_unlock(&d->lock);
}

void os_semaphore_destroy(OsSemaphore s) {
    if (!s) return;
    pthread_cond_destroy(&semaphore_of(s)->wake);
    pthread_mutex_destroy(&semaphore_of(s)->lock);
    os_entity_release(s);
}

// ---- Reader-writer locks: a waiting writer holds back new readers ----

struct OsRwLock {
    pthread_rwlock_t lock;
};

OsRwLock* os_rwlock_create(void) {
    OsRwLock* l = (OsRwLock*)os_alloc(sizeof(OsRwLock));
    if (!l) return nullptr;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&l->lock, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) {
        os_free(l, sizeof(OsRwLock));
        return nullptr;
    }
    return l;
}

void os_rwlock_lock_shared(OsRwLock* l) {
    if (l) pthread_rwlock_rdlock(&l->lock);
}

void os_rwlock_unlock_shared(OsRwLock* l) {
    if (l) pthread_rwlock_unlock(&l->lock);
}

void os_rwlock_lock(OsRwLock* l) {
    if (l) pthread_rwlock_wrlock(&l->lock);
}

void os_rwlock_unlock(OsRwLock* l) {
    if (l) pthread_rwlock_unlock(&l->lock);
}

void os_rwlock_destroy(OsRwLock* l) {
    if (!l) return;
    pthread_rwlock_destroy(&l->lock);
    os_free(l, sizeof(OsRwLock));
}

// ---- Condition variables (monotonic clock, so wall-clock changes do not stretch waits) ----

struct OsCond {
    pthread_cond_t cond;
};

OsCond* os_cond_create(void) {
    OsCond* c = (OsCond*)os_alloc(sizeof(OsCond));
    if (!c) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        os_free(c, sizeof(OsCond));
        return nullptr;
    }
    return c;
}

void os_cond_signal(OsCond* c) {
    if (c) pthread_cond_signal(&c->cond);
}

void os_cond_broadcast(OsCond* c) {
    if (c) pthread_cond_broadcast(&c->cond);
}

i32 os_cond_wait(OsCond* c, OsMutex m, u64 timeout_us) {
    if (!c || !m) return 0;
    if (timeout_us == 0) return pthread_cond_wait(&c->cond, mutex_of(m)) == 0 ? 1 : 0;
    // Whole milliseconds only: 999 us waits 0 ms and times out at once unless already signalled.
    u64 ms = timeout_us / 1000;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    u64 ns = (u64)deadline.tv_nsec + (ms % 1000) * 1000000ull;
    deadline.tv_sec += (time_t)(ms / 1000 + ns / 1000000000ull);
    deadline.tv_nsec = (long)(ns % 1000000000ull);
    return pthread_cond_timedwait(&c->cond, mutex_of(m), &deadline) == 0 ? 1 : 0;
}

void os_cond_destroy(OsCond* c) {
    if (!c) return;
    pthread_cond_destroy(&c->cond);
    os_free(c, sizeof(OsCond));
}

// ---- Barriers ----

struct OsBarrier {
    pthread_barrier_t barrier;
};

OsBarrier* os_barrier_create(i32 thread_count) {
    if (thread_count < 1) return nullptr;
    OsBarrier* b = (OsBarrier*)os_alloc(sizeof(OsBarrier));
    if (!b) return nullptr;
    if (pthread_barrier_init(&b->barrier, nullptr, (unsigned)thread_count) != 0) {
        os_free(b, sizeof(OsBarrier));
        return nullptr;
    }
    return b;
}

void os_barrier_wait(OsBarrier* b) {
    if (b) pthread_barrier_wait(&b->barrier);
}

void os_barrier_destroy(OsBarrier* b) {
    if (!b) return;
    pthread_barrier_destroy(&b->barrier);
    os_free(b, sizeof(OsBarrier));
}

// ---- Address waits: private futexes on 32-bit words ----

static long futex_wait(volatile u32* addr, u32 expected, const struct timespec* relative) {
    return syscall(SYS_futex, (u32*)addr, FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

i32 os_wait_on_address(volatile u32* addr, i32 expected) {
    if (!addr) return 0;
    // EAGAIN (the word already differs) and EINTR both return as a wake-up: callers re-check.
    if (futex_wait(addr, (u32)expected, nullptr) == 0) return 1;
    return (errno == EAGAIN || errno == EINTR) ? 1 : 0;
}

static u64 monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

static u32 read_word_fenced(volatile u32* addr) {
    return __atomic_load_n((u32*)addr, __ATOMIC_SEQ_CST);
}

i32 os_wait_on_address_timeout(volatile u32* addr, i32 expected, u64 timeout_us) {
    if (!addr) return 0;
    u64 start = monotonic_ns();
    u32 value = read_word_fenced(addr);
    while (value == (u32)expected) {
        u64 now = monotonic_ns();
        u64 elapsed_ns = now > start ? now - start : 1;
        f64 elapsed_us = (f64)elapsed_ns * 0.001;
        if ((f64)timeout_us <= elapsed_us) return 0;
        u64 wait_ms = (u64)(((f64)timeout_us - elapsed_us) * 0.001);
        if (wait_ms == 0) wait_ms = 1;
        struct timespec rel;
        rel.tv_sec = (time_t)(wait_ms / 1000);
        rel.tv_nsec = (long)((wait_ms % 1000) * 1000000ull);
        futex_wait(addr, (u32)expected, &rel);  // wake-ups, timeouts and signals all re-check below
        value = read_word_fenced(addr);
    }
    return 1;
}

void os_wake_by_address_all(volatile u32* addr) {
    if (addr) syscall(SYS_futex, (u32*)addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---- Scratch buffer ----

OsScratch* os_scratch_init(OsScratch* s, u64 capacity) {
    s->block = (u8*)os_alloc(capacity);
    s->capacity = capacity;
    s->used = 0;
    return s;
}

void* os_scratch_push(OsScratch* s, u64 size) {
    if (!s->block) return nullptr;
    u64 rounded = align_up_pow2(size, 8);
    if (rounded < size || rounded > s->capacity - s->used) return nullptr;
    void* p = s->block + s->used;
    s->used += rounded;
    return p;
}

void os_scratch_free(OsScratch* s) {
    os_free(s->block, s->capacity);
    s->block = nullptr;
    s->used = 0;
}
