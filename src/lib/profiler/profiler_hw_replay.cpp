// Hardware-counter replay: counter events to per-thread counts, and their resolution into the
// zones and frames of a capture.
#include "lib/profiler/profiler_hw_replay.h"

#include <string.h>

#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "os/os_log.h"
#include "os/os_time.h"

#define QV_HW_COUNTER_MASK ((1ull << 48) - 1)

// The u64 subtraction wraps and the mask keeps the low 48 bits, so a counter that rolled over
// still gives the right distance: baseline 2^48 - 3 and value 5 give 8. This holds only while
// fewer than 2^48 counts pass between the two reads.
static u64 wrapped_difference(u64 value, u64 baseline) {
    return (value - baseline) & QV_HW_COUNTER_MASK;
}

ProfilerHWReplay profiler_hw_replay_events(const ProfilerEtwEvent* events, u32 n, u64 from, u32 sources,
                                           const i32* positions, Arena* arena) {
    ProfilerHWReplay r;
    memset(&r, 0, sizeof r);
    // Each event carries only QV_PROFILER_HW_COUNTERS values, so this bound keeps every loop up to
    // r.sources inside them.
    r.sources = sources < QV_PROFILER_HW_COUNTERS ? sources : QV_PROFILER_HW_COUNTERS;
    for (u32 c = 0; c < QV_PROFILER_HW_COUNTERS; c++) r.positions[c] = positions[c];
    // Early returns leave count 0 and both marker pointers null, which readers must take as "no
    // markers".
    if (n == 0 || !events) return r;
    // Keys, indexes and their scratch for the sort, the markers, and per-source state; each part
    // may take up to 15 bytes of alignment.
    u64 need = (u64)n * (8 + 8 + 4 + 4 + 8 + 8 * QV_PROFILER_HW_COUNTERS) + 16 * 8 + 2 * 8 * QV_PROFILER_HW_COUNTERS;
    // Checked once for all six pushes below, whose results are then used unchecked; a new push
    // needs its share in the sum. For 1000 events the need is 72 * 1000 + 208 = 72208 bytes.
    if (!arena || arena_remaining(arena) < need) {
        QV_LOG_WARN("profiler", "profiler hw: no memory to replay % events; counters are zero", n);
        return r;
    }
    u64* keys = (u64*)arena_push(arena, 8ull * n, 16, 1);
    u64* key_scratch = (u64*)arena_push(arena, 8ull * n, 16, 1);
    u32* indexes = (u32*)arena_push(arena, 4ull * n, 16, 1);
    u32* index_scratch = (u32*)arena_push(arena, 4ull * n, 16, 1);
    r.marker_times = (u64*)arena_push(arena, 8ull * n, 16, 1);
    r.marker_values = (u64*)arena_push(arena, 8ull * QV_PROFILER_HW_COUNTERS * n, 16, 1);

    // Events before from are dropped before the baseline logic sees them, so the first marker
    // kept, if no switch-in precedes it, becomes the baseline and counts from zero.
    u32 kept = 0;
    for (u32 i = 0; i < n; i++) {
        if (events[i].timestamp < from) continue;
        keys[kept] = events[i].timestamp;
        indexes[kept++] = i;
    }
    // Stable: events of equal time keep their store order.
    RadixSortDesc desc = {0, 0, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, keys, indexes, key_scratch, index_scratch, kept, &desc);

    bool have_baseline = false;
    i32 baseline_processor = 0;
    u64 baseline[QV_PROFILER_HW_COUNTERS] = {};
    u64 accumulated[QV_PROFILER_HW_COUNTERS] = {};
    // The thread's count at its last marker since the baseline: when a baseline is dropped without
    // a switch-out on its processor (a change of processor, or a switch-in whose switch-out was
    // lost), that much is known to have run and stays counted, so marker values never go backwards.
    u64 last_seen[QV_PROFILER_HW_COUNTERS] = {};
    auto restart = [&](const ProfilerEtwEvent* e) {
        // The stint's last known count must be added before the baseline and last_seen are
        // overwritten below, or it would be lost.
        if (have_baseline)
            for (u32 p = 0; p < r.sources; p++) accumulated[p] += last_seen[p];
        memcpy(baseline, e->values, sizeof baseline);
        memset(last_seen, 0, sizeof last_seen);
        baseline_processor = e->processor;
        have_baseline = true;
    };
    // Cumulative count at a marker = finished stints + the running one. Switch-in at 100, marker
    // at 150 gives 50; switch-out at 180 makes accumulated 80; switch-in at 900, marker at 930
    // gives 30 + 80 = 110. The 720 counted while switched out is left out.
    for (u32 i = 0; i < kept; i++) {
        const ProfilerEtwEvent* e = &events[sorted.values[i]];
        if (e->kind == PROFILER_ETW_EVENT_SWITCH_IN) {
            restart(e);
        } else if (e->kind == PROFILER_ETW_EVENT_SWITCH_OUT) {
            // On another processor the stint's end is unknown: what its last marker saw is kept.
            for (u32 p = 0; have_baseline && p < r.sources; p++)
                accumulated[p] +=
                    e->processor == baseline_processor ? wrapped_difference(e->values[p], baseline[p]) : last_seen[p];
            // Without a baseline a second switch-out in a row adds nothing, and the next marker
            // starts a stint of its own.
            have_baseline = false;
            memset(last_seen, 0, sizeof last_seen);
        } else if (e->kind == PROFILER_ETW_EVENT_MARKER) {
            // A marker that restarts the baseline measures zero against itself, so its value is
            // just what was accumulated. With markers only, reads of 1000, 1500 and 1800 become 0,
            // 500 and 800.
            if (!have_baseline || e->processor != baseline_processor) restart(e);
            // Rows are always QV_PROFILER_HW_COUNTERS wide, whatever r.sources is; columns from
            // r.sources on are not written here.
            u64* values = r.marker_values + (u64)r.count * QV_PROFILER_HW_COUNTERS;
            for (u32 p = 0; p < r.sources; p++) {
                last_seen[p] = wrapped_difference(e->values[p], baseline[p]);
                values[p] = last_seen[p] + accumulated[p];
            }
            r.marker_times[r.count++] = e->timestamp;
        }
    }
    return r;
}

ProfilerHWReplay profiler_hw_replay(i32 slot, u64 from, Arena* arena) {
    const ProfilerHWState* hw = profiler_hw_state();
    if (slot < 0 || slot >= (i32)QV_PROFILER_HW_SLOTS)
        return profiler_hw_replay_events(nullptr, 0, from, hw->sources_found, hw->positions, arena);
    const ProfilerEtwThreadEvents* st = &hw->stores[slot];
    // Pairs with the release store of count in profiler_hw_mark_slot: events below n are fully
    // written, even if the slot's thread is still adding more.
    u32 n = __atomic_load_n(&st->count, __ATOMIC_ACQUIRE);
    if (!st->base) n = 0;
    return profiler_hw_replay_events((const ProfilerEtwEvent*)st->base, n, from, hw->sources_found, hw->positions,
                                     arena);
}

// The number of marker times <= t: the index of the first marker after t.
static u32 markers_up_to(const ProfilerHWReplay* r, u64 t) {
    // Binary search, relying on ascending marker_times. For times 10, 20, 30, t = 20 gives 2 and t
    // = 30 gives 3, which equals count and means no marker is later than t.
    u32 lo = 0, hi = r->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (r->marker_times[mid] <= t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

u32 profiler_hw_between(const ProfilerHWReplay* replay, u64 a, u64 b, ProfileHWCounters* out) {
    memset(out, 0, sizeof *out);
    if (!replay || replay->count == 0) return 0;
    // A mark returns ticks taken before its event's timestamp, so the first marker after those
    // ticks is the mark's own event. Ticks 100 and 200 with events at 103 and 205 compare exactly
    // those two. Equal indexes mean both ticks fall before the same marker.
    u32 i = markers_up_to(replay, a), k = markers_up_to(replay, b);
    if (i >= replay->count || k >= replay->count || i >= k) return 0;
    u64 counts[QV_PROFILER_HW_COUNTERS] = {};
    const u64* first = replay->marker_values + (u64)i * QV_PROFILER_HW_COUNTERS;
    const u64* second = replay->marker_values + (u64)k * QV_PROFILER_HW_COUNTERS;
    for (u32 c = 0; c < QV_PROFILER_HW_COUNTERS; c++) {
        // Turns source order into field order: with positions {0, 1, -1, 2, 3}, field 3 reads
        // column 2 and field 2 stays zero.
        i32 p = replay->positions[c];
        if (p >= 0 && (u32)p < replay->sources) counts[c] = second[p] - first[p];
    }
    static_assert(sizeof counts == sizeof(ProfileHWCounters), "one count per field");
    memcpy(out, counts, sizeof counts);
    return 1;
}

// Replays built on demand during one resolve, one per counter slot.
struct ReplayCache {
    Arena* arena;
    u8 built[QV_PROFILER_HW_SLOTS];
    ProfilerHWReplay replays[QV_PROFILER_HW_SLOTS];
};

// Replays start at time 0, so one per slot serves every zone and frame. A negative slot cast to
// u64 is huge and fails the range check; the null returned makes profiler_hw_between report 0.
static const ProfilerHWReplay* cached_replay(ReplayCache* cache, u64 slot) {
    if (slot >= QV_PROFILER_HW_SLOTS) return nullptr;
    if (!cache->built[slot]) {
        cache->replays[slot] = profiler_hw_replay((i32)slot, 0, cache->arena);
        cache->built[slot] = 1;
    }
    return &cache->replays[slot];
}

void profiler_hw_resolve(void) {
    if (!profiler_hw_enabled()) return;
    ProfilerState* p = profiler_state();
    i32 own = profiler_hw_thread_slot();
    bool ok = own >= 0 && profiler_hw_flush_wait(own);
    Arena* arena = arena_create(QV_GB(16), QV_MB(1), __FILE__, __LINE__);
    if (!arena) ok = false;
    // The built flags are read before anything here sets them, so the cache depends on
    // arena_push_type giving zeroed memory.
    ReplayCache* cache = ok ? arena_push_type(arena, ReplayCache) : nullptr;
    if (cache) cache->arena = arena;
    u32 failures = 0;

    u32 threads = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
    if (threads > QV_PROFILER_THREADS) threads = QV_PROFILER_THREADS;
    for (u32 t = 0; t < threads; t++) {
        ProfilerZoneStorage* st = &p->storages[t];
        // The loop runs even when ok is false, because raw ticks left in the counter areas would
        // later be read as counts.
        u32 count = __atomic_load_n(&st->count, __ATOMIC_ACQUIRE);
        for (u32 i = 0; i < count; i++) {
            // The counter area holds the marks until now: begin ticks, counter slot, end ticks.
            u64* area = st->records[i].counters;
            // The marks are copied out first: the counts are written over the same memory.
            u64 begin = area[0], slot = area[1], end = area[2];
            memset(area, 0, sizeof st->records[i].counters);
            if (!ok || begin == 0 || end == 0) continue;
            if (!profiler_hw_between(cached_replay(cache, slot), begin, end, (ProfileHWCounters*)area)) failures++;
        }
    }
    if (ok && p->frame_marks && p->frame_counters) {
        // Frame j spans marks j and j + 1, so three marks give two frames. Writing j + 1 on the
        // left keeps a frame_count of 0 from wrapping.
        for (u32 j = 0; j + 1 < p->frame_count; j++) {
            const ProfilerHWMark* a = &p->frame_marks[j];
            const ProfilerHWMark* b = &p->frame_marks[j + 1];
            // Counts belong to one thread, so marks from different slots cannot be subtracted;
            // such a frame is skipped and not counted as a failure.
            if (a->ticks == 0 || b->ticks == 0 || a->counter_slot != b->counter_slot) continue;
            if (!profiler_hw_between(cached_replay(cache, (u64)a->counter_slot), a->ticks, b->ticks,
                                     &p->frame_counters[j]))
                failures++;
        }
    }
    if (failures)
        QV_LOG_WARN("profiler", "profiler hw: % zones or frames had no ETW marker; their counters are zero", failures);
    if (arena) arena_destroy(arena);
}

ProfilerHWMark* profiler_hw_begin(ProfilerHWMark* mark) {
    // Zero ticks are the "no mark" signal profiler_hw_end tests, so every early return must leave
    // them zero.
    memset(mark, 0, sizeof *mark);
    if (!profiler_hw_enabled()) return mark;
    i32 slot = profiler_hw_thread_slot();
    if (slot < 0) return mark;
    mark->counter_slot = slot;
    mark->ticks = profiler_hw_marker();
    return mark;
}

ProfileHWCounters* profiler_hw_end(ProfileHWCounters* out, const ProfilerHWMark* mark) {
    memset(out, 0, sizeof *out);
    if (!profiler_hw_enabled() || mark->ticks == 0) return out;
    // Taken before the flush, which adds a later marker of its own; the span therefore ends at
    // this mark and excludes the waiting.
    u64 t = profiler_hw_marker();
    if (!profiler_hw_flush_wait((i32)mark->counter_slot)) return out;
    Arena* arena = arena_create(QV_GB(4), QV_MB(1), __FILE__, __LINE__);
    if (!arena) return out;
    ProfilerHWReplay replay = profiler_hw_replay((i32)mark->counter_slot, mark->ticks, arena);
    if (!profiler_hw_between(&replay, mark->ticks, t, out))
        QV_LOG_WARN("profiler", "profiler hw: no ETW marker for this session; counters are zero");
    // The replay's arrays live in this arena, so it goes only after the counts are in out.
    arena_destroy(arena);
    return out;
}
