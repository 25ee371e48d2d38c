// The hardware-counter session: probing the counters, per-thread counter slots with their counting
// groups, marks stored as marker events, and the loss reports.
#include "lib/profiler/profiler_hw.h"

#include <errno.h>
#include <string.h>

#include "lib/profiler/profiler_capture.h"
#include "os/os_hw_counters.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static_assert(QV_OS_HW_COUNTER_KINDS == QV_PROFILER_HW_COUNTERS, "one counter kind per ProfileHWCounters field");

// Per counter slot: the group its thread opened (count 0 when that failed) and the group's
// enabled and running times at the slot's last mark, which tell whether the span since was
// counted all the time.
struct HwSlotGroup {
    OsHwCounterGroup group;
    u64 last_enabled_ns;
    u64 last_running_ns;
};

static ProfilerHWState g_hw;
static HwSlotGroup g_groups[QV_PROFILER_HW_SLOTS];

ProfilerHWState* profiler_hw_state(void) {
    return &g_hw;
}

u32 profiler_hw_enabled(void) {
    return __atomic_load_n(&g_hw.enabled, __ATOMIC_ACQUIRE);
}

// Whether the first counter's failure means the machine has no counters for us at all, and why.
static void log_unavailable(i32 error) {
    if (error == EACCES || error == EPERM)
        QV_LOG_WARN("profiler",
                    "profiler hw: hardware counters need perf_event_paranoid 2 or lower, or CAP_PERFMON (%); sampling "
                    "and zones still work",
                    os_hw_counter_error_text(error));
    else
        QV_LOG_WARN("profiler",
                    "profiler hw: this machine has no hardware performance counters (% for %); counters disabled",
                    os_hw_counter_error_text(error), os_hw_counter_name(OS_HW_COUNTER_CYCLES));
}

u32 profiler_hw_enable(void) {
    if (g_hw.tried) return profiler_hw_enabled();
    g_hw.tried = 1;
    // A machine without a performance-monitoring unit (most virtual machines) or a process that
    // may not count: one warning naming the cause, and no counter at all.
    i32 first = os_hw_counter_probe(OS_HW_COUNTER_CYCLES);
    if (first != 0 && first != ENOENT && first != EOPNOTSUPP) {
        log_unavailable(first);
        return 0;
    }
    if (first != 0 && os_hw_counter_probe(OS_HW_COUNTER_INSTRUCTIONS) != 0) {
        log_unavailable(first);
        return 0;
    }
    g_hw.sources_found = 0;
    for (u32 c = 0; c < QV_PROFILER_HW_COUNTERS; c++) {
        g_hw.positions[c] = -1;
        if (os_hw_counter_probe(c) == 0) {
            g_hw.source_ids[g_hw.sources_found] = c;
            g_hw.positions[c] = (i32)g_hw.sources_found++;
        } else {
            QV_LOG_WARN("profiler", "profiler hw: this cpu has no % source; that counter stays zero",
                        os_hw_counter_name(c));
        }
    }
    if (g_hw.positions[OS_HW_COUNTER_CYCLES] < 0 || g_hw.positions[OS_HW_COUNTER_INSTRUCTIONS] < 0) {
        QV_LOG_WARN("profiler", "profiler hw: no cycle or instruction source; counters disabled");
        memset(&g_hw, 0, sizeof g_hw);
        g_hw.tried = 1;
        return 0;
    }
    g_hw.last_reported_loss = 0;
    __atomic_store_n(&g_hw.enabled, 1u, __ATOMIC_RELEASE);
    QV_LOG_INFO("profiler", "profiler hw: hardware counters enabled (% counters, perf events)", g_hw.sources_found);
    return 1;
}

void profiler_hw_shutdown(void) {
    __atomic_store_n(&g_hw.enabled, 0u, __ATOMIC_RELEASE);
    for (u32 i = 0; i < QV_PROFILER_HW_SLOTS; i++) {
        os_hw_counter_group_close(&g_groups[i].group);
        if (g_hw.stores[i].base) os_free(g_hw.stores[i].base, QV_PROFILER_HW_STORE_RESERVE);
    }
    memset(g_groups, 0, sizeof g_groups);
    memset(&g_hw, 0, sizeof g_hw);
}

static u32 slot_hash(u32 tid) {
    return (tid >> 2) * 0x9E3779B1u;
}

static i32 slot_lookup(u32 tid) {
    u32 h = slot_hash(tid);
    for (u32 i = 0; i < QV_PROFILER_HW_SLOT_TABLE; i++) {
        u64 e = __atomic_load_n(&g_hw.counter_slots[(h + i) & (QV_PROFILER_HW_SLOT_TABLE - 1)], __ATOMIC_ACQUIRE);
        if (e == 0) return -1;
        if ((u32)(e >> 32) == tid) return (i32)(u32)e - 1;
    }
    return -1;
}

static i32 usable(i32 slot) {
    return slot >= 0 && __atomic_load_n(&g_groups[slot].group.count, __ATOMIC_ACQUIRE) > 0 ? slot : -1;
}

i32 profiler_hw_thread_slot_of(u32 thread_id) {
    return slot_lookup(thread_id);
}

i32 profiler_hw_thread_slot(void) {
    if (!profiler_hw_enabled()) return -1;
    u32 tid = os_thread_id();
    i32 found = slot_lookup(tid);
    if (found >= 0) return usable(found);
    u32 slot = __atomic_fetch_add(&g_hw.slot_counter, 1u, __ATOMIC_ACQ_REL);
    if (slot >= QV_PROFILER_HW_SLOTS) return -1;
    // The group counts only the thread that opens it, so it is opened here, by its thread. A
    // thread whose group does not open keeps its slot (so it is not tried again) but takes no marks.
    HwSlotGroup* g = &g_groups[slot];
    OsHwCounterGroup group;
    if (os_hw_counter_group_open(&group, g_hw.source_ids, g_hw.sources_found) == 0) {
        u64 values[QV_PROFILER_HW_COUNTERS];
        os_hw_counter_group_read(&group, values, &g->last_enabled_ns, &g->last_running_ns);
        memcpy(g->group.fds, group.fds, sizeof group.fds);
        __atomic_store_n(&g->group.count, group.count, __ATOMIC_RELEASE);
    }
    u64 entry = ((u64)tid << 32) | (slot + 1);
    u32 h = slot_hash(tid);
    for (u32 i = 0; i < QV_PROFILER_HW_SLOT_TABLE; i++) {
        u64 empty = 0;
        if (__atomic_compare_exchange_n(&g_hw.counter_slots[(h + i) & (QV_PROFILER_HW_SLOT_TABLE - 1)], &empty, entry,
                                        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return usable((i32)slot);
    }
    return -1;
}

// Room for one more event in the slot's store: 4 MiB more committed at a time, up to 4 GiB.
static bool store_grow(ProfilerEtwThreadEvents* st) {
    if (st->count < st->capacity) return true;
    if (!st->base) {
        st->base = (u8*)os_reserve(QV_PROFILER_HW_STORE_RESERVE);
        if (!st->base) return false;
    }
    if (st->committed + QV_PROFILER_HW_STORE_STEP > QV_PROFILER_HW_STORE_RESERVE ||
        !os_commit(st->base + st->committed, QV_PROFILER_HW_STORE_STEP))
        return false;
    st->committed += QV_PROFILER_HW_STORE_STEP;
    st->capacity = (u32)(st->committed / sizeof(ProfilerEtwEvent));
    return true;
}

u64 profiler_hw_mark_slot(i32 slot) {
    if (slot < 0 || slot >= (i32)QV_PROFILER_HW_SLOTS) return 0;
    HwSlotGroup* g = &g_groups[slot];
    if (__atomic_load_n(&g->group.count, __ATOMIC_ACQUIRE) == 0) return 0;
    u64 ticks = os_perf_counter();
    // The marker call: one read of the thread's own counts.
    u64 values[QV_PROFILER_HW_COUNTERS] = {};
    u64 enabled = 0, running = 0;
    if (!os_hw_counter_group_read(&g->group, values, &enabled, &running)) return 0;
    u64 after = os_perf_counter();
    // A span the group did not count all the time was scaled by sharing: counted as a loss.
    if (enabled - g->last_enabled_ns != running - g->last_running_ns)
        __atomic_fetch_add(&g_hw.multiplexed_marks, 1u, __ATOMIC_ACQ_REL);
    g->last_enabled_ns = enabled;
    g->last_running_ns = running;

    ProfilerEtwThreadEvents* st = &g_hw.stores[slot];
    u32 generation = __atomic_load_n(&g_hw.counter_generation, __ATOMIC_ACQUIRE);
    if (st->generation != generation) {
        // A new capture: the events of earlier ones are dropped, the reservation stays.
        __atomic_store_n(&st->count, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&st->last_marker_time, (u64)0, __ATOMIC_RELEASE);
        st->generation = generation;
    }
    if (!store_grow(st)) {
        __atomic_fetch_add(&g_hw.dropped_events, 1u, __ATOMIC_ACQ_REL);
        return ticks;
    }
    ProfilerEtwEvent* e = (ProfilerEtwEvent*)st->base + st->count;
    memset(e, 0, sizeof *e);
    e->timestamp = after > ticks ? after : ticks + 1;
    memcpy(e->values, values, sizeof(u64) * g_hw.sources_found);
    e->processor = 0;
    e->kind = PROFILER_ETW_EVENT_MARKER;
    __atomic_store_n(&st->count, st->count + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&st->last_marker_time, e->timestamp, __ATOMIC_RELEASE);
    return ticks;
}

u64 profiler_hw_marker(void) {
    i32 slot = profiler_hw_thread_slot();
    return slot >= 0 ? profiler_hw_mark_slot(slot) : os_perf_counter();
}

u32 profiler_hw_flush_wait(i32 slot) {
    if (slot < 0 || slot >= (i32)QV_PROFILER_HW_SLOTS) return 0;
    u64 t = profiler_hw_marker();
    u64 deadline = os_now_ns() + 2000000000ull;
    while (__atomic_load_n(&g_hw.stores[slot].last_marker_time, __ATOMIC_ACQUIRE) <= t) {
        if (os_now_ns() > deadline) {
            QV_LOG_WARN("profiler", "profiler hw: ETW delivered nothing for 2 s; counters are zero");
            return 0;
        }
        os_sleep_us(100);
    }
    profiler_hw_check_losses();
    return 1;
}

void profiler_hw_check_losses(void) {
    u32 multiplexed = __atomic_load_n(&g_hw.multiplexed_marks, __ATOMIC_ACQUIRE);
    u32 dropped = __atomic_load_n(&g_hw.dropped_events, __ATOMIC_ACQUIRE);
    u64 total = (u64)multiplexed + dropped;
    if (total <= g_hw.last_reported_loss) return;
    QV_LOG_WARN("profiler",
                "profiler hw: ETW dropped % events and % buffers, % kept events did not fit; counters overlapping the "
                "loss are wrong",
                multiplexed, 0, dropped);
    g_hw.last_reported_loss = total;
}
