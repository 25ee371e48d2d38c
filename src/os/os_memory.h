// os_memory.h: page memory straight from the operating system, and the synchronisation
// primitives: mutexes (recursive for their owner), reader-writer locks (writers first), condition
// variables, counting semaphores, thread barriers, and waits on a 32-bit word. Also OsScratch, a page-backed bump
// buffer.
// Callers: arenas and heaps reserve and commit through here; the lane runtime sleeps on address
// waits; the log, the renderer, audio and start-up use the locks.
// Threads: any thread. Page operations keep no state except the size of each live block
// (os_free needs no size from its caller). OsScratch is not thread-safe.
// Never: retries a failed system call; a null handle is a no-op for every lock, wait and release.
#pragma once

#include "lib/base.h"

// ---- Page memory. Blocks are zeroed, page-aligned, and sizes round up to whole pages. ----

u64 os_page_size(void);
// Reserves and commits read-write pages in one step.
void* os_alloc(u64 size);
// Reserves address space only; nothing is usable until committed.
void* os_reserve(u64 size);
// Commits a range inside a reservation as read-write: 1 on success, 0 on failure.
i32 os_commit(void* p, u64 size);
// Returns a committed range to the reserved state; recommitted pages read as zero.
void os_decommit(void* p, u64 size);
// Releases a whole block from os_alloc or os_reserve given its base; size is ignored. A pointer
// that is not the base of a live block logs an error and releases nothing.
void os_free(void* p, u64 size);
// Bytes of the pages holding [p, p + size) that are in memory now (whole pages, asked of the
// system with mincore); 0 for an empty range or when the system refuses (a range not mapped).
u64 os_resident_bytes(const void* p, u64 size);
// The process's resident set in bytes (the working set), from /proc/self/statm; 0 on failure.
u64 os_process_working_set(void);

// ---- Locks and waits ----

struct OsEntity;
typedef OsEntity* OsMutex;
struct OsRwLock;
struct OsCond;
struct OsBarrier;

OsMutex os_mutex_create(void);
void os_mutex_lock(OsMutex m);
void os_mutex_unlock(OsMutex m);
void os_mutex_destroy(OsMutex m);

OsRwLock* os_rwlock_create(void);
void os_rwlock_lock_shared(OsRwLock* l);
void os_rwlock_unlock_shared(OsRwLock* l);
void os_rwlock_lock(OsRwLock* l);
void os_rwlock_unlock(OsRwLock* l);
void os_rwlock_destroy(OsRwLock* l);

OsCond* os_cond_create(void);
void os_cond_signal(OsCond* c);
void os_cond_broadcast(OsCond* c);
// Sleeps with m released; 1 when woken, 0 on timeout, failure or a null argument. The timeout is
// in microseconds, cut to whole milliseconds; 0 waits until woken.
i32 os_cond_wait(OsCond* c, OsMutex m, u64 timeout_us);
void os_cond_destroy(OsCond* c);

// Counting semaphores (entities of kind 3): wait sleeps, without time limit, while the count is 0
// or less, then takes one; signal adds one and wakes one waiter. Null when no entity is free.
typedef OsEntity* OsSemaphore;
OsSemaphore os_semaphore_create(i32 initial_count);
void os_semaphore_signal(OsSemaphore s);
void os_semaphore_wait(OsSemaphore s);
void os_semaphore_destroy(OsSemaphore s);

// Null for a count below 1.
OsBarrier* os_barrier_create(i32 thread_count);
void os_barrier_wait(OsBarrier* b);
void os_barrier_destroy(OsBarrier* b);

// Sleeps while *addr == expected; may return spuriously, so callers re-check. Returns 1 when the
// wait ended by a wake-up or the word differed, 0 on failure.
i32 os_wait_on_address(volatile u32* addr, i32 expected);
// 1 once the word differs from expected, 0 when timeout_us ran out first.
i32 os_wait_on_address_timeout(volatile u32* addr, i32 expected, u64 timeout_us);
void os_wake_by_address_all(volatile u32* addr);

// ---- Scratch buffer ----

struct OsScratch {
    u8* block;
    u64 capacity;
    u64 used;
};

OsScratch* os_scratch_init(OsScratch* s, u64 capacity);
// The next free byte; the used count grows by size rounded up to 8. Null when it does not fit.
void* os_scratch_push(OsScratch* s, u64 size);
void os_scratch_free(OsScratch* s);
