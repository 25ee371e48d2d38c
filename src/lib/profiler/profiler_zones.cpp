// Profiler zones, frame marks and the thread table.
#include "lib/profiler/profiler_zones.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/lane_zone.h"
#include "lib/profiler/profiler_hw.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static ProfilerState g_profiler;
// Table generation seen in the high half, slot + 1 in the low half (0 = not in the table).
static thread_local u64 t_slot_cache;

ProfilerState* profiler_state(void) {
    return &g_profiler;
}

u32 profiler_is_running(void) {
    return __atomic_load_n(&g_profiler.running, __ATOMIC_ACQUIRE);
}

i32 profiler_thread_slot_of(u32 thread_id) {
    u32 n = __atomic_load_n(&g_profiler.thread_count, __ATOMIC_ACQUIRE);
    if (n > QV_PROFILER_THREADS) n = QV_PROFILER_THREADS;
    for (u32 i = 0; i < n; i++)
        if (__atomic_load_n(&g_profiler.thread_ids[i], __ATOMIC_ACQUIRE) == thread_id) return (i32)i;
    return -1;
}

i32 profiler_thread_slot_uncached(void) {
    return profiler_thread_slot_of(os_thread_id());
}

i32 profiler_thread_slot(void) {
    u32 gen = __atomic_load_n(&g_profiler.table_generation, __ATOMIC_ACQUIRE);
    if ((u32)(t_slot_cache >> 32) == gen) return (i32)(u32)t_slot_cache - 1;
    gen = __atomic_load_n(&g_profiler.table_generation, __ATOMIC_ACQUIRE);
    i32 slot = profiler_thread_slot_uncached();
    t_slot_cache = ((u64)gen << 32) | (u32)(slot + 1);
    return slot;
}

u8 profiler_slot_thread_index(u32 slot) {
    // A registration fills the slot within a few stores of claiming it, so the wait is short.
    while (__atomic_load_n(&g_profiler.thread_ids[slot], __ATOMIC_ACQUIRE) == 0) os_yield();
    return g_profiler.thread_indexes[slot];
}

u8 profiler_free_thread_index(u32 n) {
    if (n > QV_PROFILER_THREADS) n = QV_PROFILER_THREADS;
    bool taken[256] = {};
    for (u32 i = 0; i < n; i++) taken[profiler_slot_thread_index(i)] = true;
    for (u32 v = 0; v < 256; v++)
        if (!taken[v]) return (u8)v;
    return 255;
}

void profiler_register_thread(u8 index) {
    profiler_table_lock();
    u32 slot = __atomic_fetch_add(&g_profiler.thread_count, 1u, __ATOMIC_ACQ_REL);
    if (slot >= QV_PROFILER_THREADS) {
        __atomic_fetch_sub(&g_profiler.thread_count, 1u, __ATOMIC_ACQ_REL);
    } else {
        g_profiler.thread_indexes[slot] = index;
        __atomic_store_n(&g_profiler.thread_ids[slot], os_thread_id(), __ATOMIC_RELEASE);
        __atomic_fetch_add(&g_profiler.table_generation, 1u, __ATOMIC_ACQ_REL);
    }
    profiler_table_unlock();
}

ProfilerZone* profiler_zone_begin(ProfilerZone* zone, const char* name) {
    zone->start = 0;
    if (!profiler_is_running()) return zone;
    u32 len = (u32)strnlen(name, QV_PROFILER_ZONE_NAME_MAX);
    memcpy(zone->name, name, len);
    zone->name[len] = 0;
    zone->name_length = len;
    i32 slot = profiler_thread_slot();
    if (slot < 0) return zone;
    // A stop and the next start may come between the running check and the reads below: the end
    // tells such a zone by the reference time, which a start publishes after the frame it resets.
    zone->reference = __atomic_load_n(&g_profiler.reference_time, __ATOMIC_ACQUIRE);
    zone->frame = __atomic_load_n(&g_profiler.frame, __ATOMIC_RELAXED);
    zone->thread_index = g_profiler.thread_indexes[slot];
    zone->start = os_now_ns();
    profiler_mark_take(&zone->begin_mark);
    return zone;
}

u32 profiler_zone_name_hash(const char* name, u32 length) {
    // After the seed is mixed in, wyhash's state is 0x1ff5c2923a788d2c.
    return (u32)wyhash(name, length, 0, wyhash_default_secret);
}

void profiler_mark_take(ProfilerHWMark* mark) {
    memset(mark, 0, sizeof *mark);
    if (!profiler_hw_enabled()) return;
    i32 hw = profiler_hw_thread_slot();
    if (hw < 0) return;
    mark->counter_slot = hw;
    mark->ticks = profiler_hw_mark_slot(hw);
    if (mark->ticks == 0) mark->counter_slot = 0;
}

i32 profiler_zone_name_intern(ProfilerZoneNameTable* t, const char* name, u32 length) {
    u32 h = profiler_zone_name_hash(name, length);
    for (u32 i = 0; i < QV_PROFILER_NAME_SLOTS; i++) {
        ProfilerNameSlot* s = &t->slots[(h + i) & (QV_PROFILER_NAME_SLOTS - 1)];
        if (s->index_plus_one == 0) {
            if (t->count == QV_PROFILER_NAMES) return -1;
            u32 index = t->count;
            t->entries[index] = {t->bytes_used, length};
            memcpy(t->bytes + t->bytes_used, name, length);
            t->bytes_used += length;
            // The count is published after the entry and its bytes: the capture writer reads the
            // table while its thread may still be adding names.
            __atomic_store_n(&t->count, index + 1, __ATOMIC_RELEASE);
            *s = {h, index + 1};
            return (i32)index;
        }
        if (s->hash == h) {
            const ProfilerNameEntry* e = &t->entries[s->index_plus_one - 1];
            if (e->length == length && memcmp(t->bytes + e->offset, name, length) == 0)
                return (i32)(s->index_plus_one - 1);
        }
    }
    return -1;
}

// Room for one more record: commits 3 MiB first, then 2 MiB at a time, never past 4 GiB.
static bool storage_grow(ProfilerZoneStorage* st) {
    if ((u64)(st->count + 1) * sizeof(ProfilerZoneRecord) + QV_PROFILER_NAME_TABLE_SIZE <= st->committed) return true;
    if (st->exhausted) return false;
    if (!st->base) {
        st->base = (u8*)os_reserve(QV_PROFILER_STORAGE_RESERVE);
        if (!st->base) {
            st->exhausted = 1;
            return false;
        }
        st->records = (ProfilerZoneRecord*)(st->base + QV_PROFILER_NAME_TABLE_SIZE);
    }
    u64 grow = st->committed == 0 ? QV_MB(3) : QV_MB(2);
    if (st->committed + grow > QV_PROFILER_STORAGE_RESERVE || !os_commit(st->base + st->committed, grow)) {
        st->exhausted = 1;
        return false;
    }
    st->committed += grow;
    return true;
}

// Adds the record of a zone that ended at now in the capture of reference time ref to its thread's
// storage, or counts it dropped.
static void zone_store(ProfilerZoneStorage* st, ProfilerZone* zone, u64 now, u64 ref, bool began_before,
                       u64 begin_ticks, u64 end_ticks, u8 thread_index) {
    // The begin, the end and the capture's start may be read on different cores, whose clocks can
    // differ by a little: a span whose end reads earlier than its start lasts 0 rather than wrapping.
    zone->duration = now > zone->start ? now - zone->start : 0;
    u64 rel = began_before ? 0 : zone->start - ref;
    // The record of a zone begun before this capture spans this capture's start to its end.
    u64 duration = began_before ? (now > ref ? now - ref : 0) : zone->duration;
    if (!storage_grow(st)) {
        st->dropped++;
        return;
    }
    // Zones of one place follow each other: the last name is compared before the name is hashed.
    ProfilerZoneNameTable* names = (ProfilerZoneNameTable*)st->base;
    u32 last = st->last_name - 1;
    i32 name;
    if (st->last_name && last < names->count && names->entries[last].length == zone->name_length &&
        memcmp(names->bytes + names->entries[last].offset, zone->name, zone->name_length) == 0) {
        name = (i32)last;
    } else {
        name = profiler_zone_name_intern(names, zone->name, zone->name_length);
        if (name < 0) {
            st->dropped++;
            return;
        }
        st->last_name = (u32)name + 1;
    }
    // A zone begun before this capture kept the frame and thread index of the earlier one: it counts
    // from this capture's start, in its first frame, and the storage takes the slot's index of now.
    ProfilerZoneRecord record = {rel,
                                 duration,
                                 {begin_ticks, (u64)zone->begin_mark.counter_slot, end_ticks, 0, 0},
                                 (u32)name,
                                 began_before ? 0 : zone->frame};
    st->records[st->count] = record;
    // Written only when it changes, at the slot's first zone of a capture and so before that
    // zone's count is published: the capture writer reads it while this thread goes on.
    if (st->thread_index != thread_index) st->thread_index = thread_index;
    __atomic_store_n(&st->count, st->count + 1, __ATOMIC_RELEASE);
}

void profiler_zone_end(ProfilerZone* zone) {
    if (!profiler_is_running() || zone->start == 0) return;
    u64 now = os_now_ns();
    u64 ref = __atomic_load_n(&g_profiler.reference_time, __ATOMIC_ACQUIRE);
    // A zone begun before this capture holds a begin mark of the earlier one's counter events,
    // which the new capture dropped: its counters are left out (zero) rather than measured from
    // whichever of this capture's marks comes first. So does one whose begin was under way when
    // this capture started, even with a begin time after its start: its frame is the earlier one's.
    bool began_before = zone->start <= ref || zone->reference != ref;
    u64 begin_ticks = began_before ? 0 : zone->begin_mark.ticks;
    u64 end_ticks = 0;
    if (begin_ticks) end_ticks = profiler_hw_mark_slot((i32)zone->begin_mark.counter_slot);
    i32 slot = profiler_thread_slot();
    if (slot < 0) return;
    ProfilerZoneStorage* st = &g_profiler.storages[slot];
    // The stop may run on another thread: an end announces itself in its storage before it checks
    // the flag again, and the stop clears the flag before it waits for the ends announced. An end
    // that finds another capture begun since its first check leaves the storage alone too: its
    // slot, reference time and marks belong to the capture that ended.
    __atomic_store_n(&st->ending, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_profiler.running, __ATOMIC_SEQ_CST) &&
        __atomic_load_n(&g_profiler.reference_time, __ATOMIC_RELAXED) == ref)
        zone_store(st, zone, now, ref, began_before, begin_ticks, end_ticks, g_profiler.thread_indexes[slot]);
    __atomic_store_n(&st->ending, 0u, __ATOMIC_RELEASE);
}

void profiler_frame_mark(u32 frame) {
    if (!profiler_is_running()) return;
    // The stop may run on another thread: a mark announces itself before it checks the flag again,
    // and the stop clears the flag before it waits for the marks announced.
    __atomic_fetch_add(&g_profiler.frame_marks_in_flight, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_profiler.running, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&g_profiler.frame, frame, __ATOMIC_RELAXED);
        if (frame < QV_PROFILER_FRAMES) {
            if (g_profiler.frame_start_times) g_profiler.frame_start_times[frame] = os_now_ns();
            if (g_profiler.frame_marks) profiler_mark_take(&g_profiler.frame_marks[frame]);
            if (frame >= g_profiler.frame_count) g_profiler.frame_count = frame + 1;
        }
    }
    __atomic_fetch_sub(&g_profiler.frame_marks_in_flight, 1u, __ATOMIC_RELEASE);
}

// ---- The lane runtime's zone table ----

static_assert(sizeof(ProfilerZone) <= QV_LANE_ZONE_BYTES && alignof(ProfilerZone) <= 16,
              "a profiler zone fits the lane runtime's zone bytes");

static void lane_zone_begin_hook(void* zone, const char* name) {
    profiler_zone_begin((ProfilerZone*)zone, name);
}

static void lane_zone_end_hook(void* zone) {
    profiler_zone_end((ProfilerZone*)zone);
}

static const LaneZoneHooks k_lane_zone_hooks = {profiler_is_running, lane_zone_begin_hook, lane_zone_end_hook};

void profiler_lane_zones_install(void) {
    lane_zone_hooks_set(&k_lane_zone_hooks);
}
