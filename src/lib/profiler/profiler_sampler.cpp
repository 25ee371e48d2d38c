// The sampling profiler: capture start, the sampler thread and its passes, stack walks and the
// sample ring.
#include "lib/profiler/profiler_sampler.h"

#include <string.h>

#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "lib/profiler/profiler_hw.h"
#include "lib/profiler/profiler_zones.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_profiler.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static_assert(QV_OS_SAMPLE_MAX_DEPTH == QV_PROFILE_MAX_DEPTH, "a sample holds what a walk gives");

static u32 g_realtime_warned;

u64 profiler_sample_period_us(u32 rate) {
    u64 period = rate ? 1000000u / rate : 1000000u;
    return period ? period : 1;
}

u64 profiler_sample_wait_us(u64 period_us, u64 draw) {
    u64 w = period_us / 5;
    u64 offset = w ? draw % (2 * w) : 0;
    return period_us + offset - w;
}

static u64 xorshift64(u64* state) {
    u64 x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *state = x;
}

// Appends after the thread was let go. A full array moves to one twice its size (4096 first) in
// the capture arena; when the arena cannot hold it the sample is dropped.
static void sample_append(ProfilerSampling* s, u32 slot, const ProfilerSample* sample) {
    u32 count = s->sample_counts[slot];
    if (count == s->sample_capacities[slot]) {
        u32 capacity = count ? count * 2 : QV_PROFILER_FIRST_SAMPLES;
        u64 bytes = (u64)capacity * sizeof(ProfilerSample);
        if (arena_remaining(s->arena) < bytes + 16) return;
        ProfilerSample* grown = (ProfilerSample*)arena_push(s->arena, bytes, 16, 1);
        if (count) memcpy(grown, s->samples[slot], (u64)count * sizeof(ProfilerSample));
        // The pointer before the count: a reader that loads the count first finds its samples in
        // whichever array it then sees.
        __atomic_store_n(&s->samples[slot], grown, __ATOMIC_RELEASE);
        s->sample_capacities[slot] = capacity;
    }
    s->samples[slot][count] = *sample;
    __atomic_store_n(&s->sample_counts[slot], count + 1, __ATOMIC_RELEASE);
}

// One pass over the threads in the table at its start, interrupted in a shuffled order and
// answering in parallel.
static void sampler_pass(ProfilerSampling* s, u64* rng) {
    ProfilerState* p = profiler_state();
    u32 n = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
    if (n > QV_PROFILER_THREADS) n = QV_PROFILER_THREADS;
    u8 order[QV_PROFILER_THREADS];
    for (u32 i = 0; i < n; i++) order[i] = (u8)i;
    if (n > 1) {
        for (u32 i = n; i >= 2; i--) {
            u32 j = (u32)(xorshift64(rng) % i);
            u8 t = order[j];
            order[j] = order[i - 1];
            order[i - 1] = t;
        }
    }
    u32 ids[QV_PROFILER_THREADS];
    for (u32 k = 0; k < n; k++) {
        // 0: a slot claimed but not filled yet.
        u32 tid = __atomic_load_n(&p->thread_ids[order[k]], __ATOMIC_ACQUIRE);
        ids[k] = tid == s->sampler_thread_id ? 0 : tid;
    }
    u8 answered[QV_PROFILER_THREADS];
    if (!os_threads_sample(ids, n, s->taken, answered, QV_PROFILE_MAX_DEPTH, QV_PROFILER_SAMPLE_TIMEOUT_US)) return;
    u32 frame = __atomic_load_n(&p->frame, __ATOMIC_RELAXED);
    for (u32 k = 0; k < n; k++) {
        if (!answered[k]) continue;
        const OsThreadSample* taken = &s->taken[k];
        ProfilerSample sample;
        memset(&sample, 0, sizeof sample);
        sample.time = taken->time_ns;
        sample.frame = frame;
        sample.thread_index = p->thread_indexes[order[k]];
        sample.depth = (u8)taken->depth;
        memcpy(sample.addresses, taken->addresses, sizeof(u64) * taken->depth);
        sample_append(s, order[k], &sample);
    }
}

static void sampler_main(void* arg) {
    ProfilerSampling* s = (ProfilerSampling*)arg;
    s->sampler_thread_id = os_thread_id();
    i32 error = os_thread_set_realtime();
    if (error && !__atomic_exchange_n(&g_realtime_warned, 1u, __ATOMIC_ACQ_REL))
        QV_LOG_WARN("profiler", "profiler: no real-time priority for the sampler (error %); it runs at normal priority",
                    error);
    os_semaphore_signal(s->started);

    u64 period = profiler_sample_period_us(s->rate);
    u64 rng = os_now_ns() | 1;
    while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
        sampler_pass(s, &rng);
        s->passes++;
        u64 wait = profiler_sample_wait_us(period, xorshift64(&rng));
        if (wait >= 1500) {
            os_sleep_us(wait);
        } else {
            u64 deadline = os_now_ns() + wait * 1000;
            while (os_now_ns() < deadline) cpu_pause();
        }
    }
    // The last of the sampler and a stop that gave up on it destroys the capture arena.
    Arena* arena = s->arena;
    if (__atomic_exchange_n(&s->owner, (u32)PROFILER_SAMPLER_EXITED, __ATOMIC_ACQ_REL) == PROFILER_SAMPLER_ABANDONED)
        arena_destroy(arena);
}

// The capture arena's bytes for one thread's samples: every array the thread fills until one
// holds its room, since each full array stays behind in the arena when it moves to one twice
// its size (4096 + 8192 + ... samples, not the room alone).
static u64 thread_samples_reserve(void) {
    const u64 room = QV_PROFILER_ARENA_PER_THREAD / sizeof(ProfilerSample);
    u64 total = 0;
    for (u64 capacity = QV_PROFILER_FIRST_SAMPLES;; capacity *= 2) {
        total += capacity * sizeof(ProfilerSample) + 16;
        if (capacity >= room) return total;
    }
}

static void storages_empty(ProfilerState* p) {
    for (ProfilerZoneStorage& st : p->storages) {
        __atomic_exchange_n(&st.count, 0u, __ATOMIC_ACQ_REL);
        st.dropped = 0;
        st.exhausted = 0;
        st.last_name = 0;
        if (st.committed) {
            ProfilerZoneNameTable* t = (ProfilerZoneNameTable*)st.base;
            memset(t->slots, 0, sizeof t->slots);
            t->count = 0;
            t->bytes_used = 0;
        }
    }
}

void profile_start(u32 rate) {
    ProfilerState* p = profiler_state();
    if (profiler_is_running()) return;
    if (rate == 0) {
        QV_LOG_ERROR("profiler", "profiler: a sampling rate of 0 hertz is refused; no capture started");
        return;
    }
    storages_empty(p);
    p->sample_rate = rate;
    p->frame = 0;
    __atomic_store_n(&p->reference_time, os_now_ns(), __ATOMIC_RELEASE);

    u32 threads = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
    if (threads > QV_PROFILER_THREADS) threads = QV_PROFILER_THREADS;
    // The frame tables, the sampling record and the sampler's buffer of one pass beside the samples.
    u64 reserve = (u64)(threads ? threads : 1) * thread_samples_reserve() + QV_PROFILER_ARENA_FRAMES + QV_MB(2);
    Arena* arena = arena_create(reserve, QV_MB(1), __FILE__, __LINE__);
    if (!arena) {
        QV_LOG_ERROR("profiler", "profiler: no memory for a capture of % threads; no capture started", threads);
        return;
    }
    arena_set_name(arena, "profiler: capture");
    ProfilerSampling* s = (ProfilerSampling*)arena_push(arena, sizeof(ProfilerSampling), 16, 1);
    s->rate = rate;
    s->arena = arena;
    s->taken = (OsThreadSample*)arena_push(arena, sizeof(OsThreadSample) * QV_PROFILER_THREADS, 16, 1);
    p->capture_arena = arena;
    p->sampling = s;
    p->frame_start_times = (u64*)arena_push(arena, sizeof(u64) * QV_PROFILER_FRAMES, 16, 1);
    p->frame_counters = (ProfileHWCounters*)arena_push(arena, sizeof(ProfileHWCounters) * QV_PROFILER_FRAMES, 16, 1);
    p->frame_count = 0;
    p->hw_counters_on = profiler_hw_enabled();
    if (p->hw_counters_on) {
        p->frame_marks = (ProfilerHWMark*)arena_push(arena, sizeof(ProfilerHWMark) * (QV_PROFILER_FRAMES + 1), 16, 1);
        __atomic_fetch_add(&profiler_hw_state()->counter_generation, 1u, __ATOMIC_ACQ_REL);
    }
    os_sampling_install();
    __atomic_store_n(&p->running, 1u, __ATOMIC_RELEASE);

    s->started = os_semaphore_create(0);
    p->sampler = s->started ? thread_create(sampler_main, s) : nullptr;
    if (!p->sampler) {
        QV_LOG_WARN("profiler", "profiler: the sampler thread did not start; the capture records zones only");
        s->owner = PROFILER_SAMPLER_EXITED;
    } else {
        thread_set_name(p->sampler, "Profiler");
        os_semaphore_wait(s->started);
        p->sampler_thread_id = s->sampler_thread_id;
    }
    os_semaphore_destroy(s->started);
    s->started = nullptr;
}

u8 profiler_walk_stack(const OsRegisters* context, u64* addresses, u8 maximum) {
    return (u8)os_stack_walk_regs(context, addresses, maximum);
}

__attribute__((noinline)) u8 profiler_capture_stack(u64* addresses, u8 maximum) {
    if (maximum == 0) return 0;
    u8 n = (u8)os_stack_walk_here(addresses, maximum);
    // Keeps the walk's return address inside this function rather than a tail call.
    __asm__ volatile("" ::: "memory");
    return n;
}

// ---- Sample ring ----

void profiler_sample_ring_init(ProfilerSampleRing* ring, ProfilerSample* buffer, u32 capacity) {
    ring->buffer = buffer;
    ring->write = 0;
    ring->read = 0;
    ring->capacity = capacity;
    ring->dropped = 0;
}

u32 profiler_sample_ring_count(const ProfilerSampleRing* ring) {
    return (__atomic_load_n(&ring->write, __ATOMIC_ACQUIRE) - __atomic_load_n(&ring->read, __ATOMIC_ACQUIRE)) &
           (ring->capacity - 1);
}

u32 profiler_sample_ring_push(ProfilerSampleRing* ring, const ProfilerSample* sample) {
    u32 mask = ring->capacity - 1;
    u32 write = ring->write;
    if (((write + 1) & mask) == (__atomic_load_n(&ring->read, __ATOMIC_ACQUIRE) & mask)) {
        ring->dropped++;
        return 0;
    }
    ring->buffer[write & mask] = *sample;
    __atomic_exchange_n(&ring->write, (write + 1) & mask, __ATOMIC_ACQ_REL);
    return 1;
}

u32 profiler_sample_ring_pop(ProfilerSampleRing* ring, ProfilerSample* out) {
    u32 mask = ring->capacity - 1;
    u32 read = ring->read;
    if (read == __atomic_load_n(&ring->write, __ATOMIC_ACQUIRE)) return 0;
    *out = ring->buffer[read & mask];
    __atomic_exchange_n(&ring->read, (read + 1) & mask, __ATOMIC_ACQ_REL);
    return 1;
}
