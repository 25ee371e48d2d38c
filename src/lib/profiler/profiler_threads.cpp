// profiler_threads.cpp: entering the process's other threads into the profiler's thread table, for
// captures that should see threads which never registered themselves.
#include "lib/profiler/profiler_zones.h"
#include "os/os_log.h"
#include "os/os_thread.h"

// Held while a snapshot checks the table and enters threads (two snapshots that both found a
// thread missing would otherwise enter it twice), while a thread registers and while the end of a
// capture empties the table.
static u32 g_table_busy;

void profiler_table_lock(void) {
    while (__atomic_exchange_n(&g_table_busy, 1u, __ATOMIC_ACQUIRE)) os_yield();
}

void profiler_table_unlock(void) {
    __atomic_store_n(&g_table_busy, 0u, __ATOMIC_RELEASE);
}

static bool thread_in_table(const ProfilerState* p, u32 count, u32 id) {
    for (u32 i = 0; i < count; i++)
        if (__atomic_load_n(&p->thread_ids[i], __ATOMIC_ACQUIRE) == id) return true;
    return false;
}

void profiler_snapshot_threads(void) {
    ProfilerState* p = profiler_state();
    // A few more ids than the table holds, so a full table still reports the overflow below.
    u32 ids[QV_PROFILER_THREADS + 64];
    i32 listed = os_thread_list(ids, QV_ARRAY_COUNT(ids));
    if (listed < 0) {
        QV_LOG_WARN("profiler", "profiler: cannot snapshot the process threads (error %)", -1);
        return;
    }
    u32 n = (u32)listed < QV_ARRAY_COUNT(ids) ? (u32)listed : (u32)QV_ARRAY_COUNT(ids);
    profiler_table_lock();
    for (u32 i = 0; i < n; i++) {
        u32 count = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
        if (thread_in_table(p, count < QV_PROFILER_THREADS ? count : QV_PROFILER_THREADS, ids[i])) continue;
        u32 slot = __atomic_fetch_add(&p->thread_count, 1u, __ATOMIC_ACQ_REL);
        if (slot > QV_PROFILER_THREADS - 1) {
            __atomic_fetch_sub(&p->thread_count, 1u, __ATOMIC_ACQ_REL);
            QV_LOG_WARN("profiler", "profiler: more than % threads; the rest are not sampled", QV_PROFILER_THREADS);
            break;
        }
        p->thread_indexes[slot] = profiler_free_thread_index(slot);
        __atomic_store_n(&p->thread_ids[slot], ids[i], __ATOMIC_RELEASE);
    }
    profiler_table_unlock();
    __atomic_fetch_add(&p->table_generation, 1u, __ATOMIC_ACQ_REL);
}
