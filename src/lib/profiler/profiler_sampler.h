// profiler_sampler.h: the sampling half of the CPU profiler. profile_start begins a capture and a
// thread of its own, "Profiler", wakes at the requested rate and takes one stack sample of every
// thread in the profiler's thread table in turn (a new random order each pass): the thread is
// interrupted by a signal, walks its own stack in the handler (at most 128 return addresses) and
// the sampler stores the result in that thread's sample array in the capture arena. The samples
// stay there until profile_stop writes them into the capture blob.
// Callers: whoever starts a capture (after entering the threads to sample into the table); the
// capture writer reads the sample arrays after the sampler ended.
// Threads: profile_start from one thread; the sampler alone writes the sample arrays, counts and
// capacities, each count published with a release store after its sample (and after the array's
// pointer when the array moved).
// Never: samples itself; allocates while a thread is held in its handler; stops the process when
// the capture arena runs out (that thread's samples are dropped).
#pragma once

#include "lib/base.h"
#include "lib/profiler/profiler_capture.h"

struct Arena;
struct OsEntity;
struct OsRegisters;
struct OsThreadSample;

// A capture's room per sampled thread (40,960 samples) and for the frame tables.
#define QV_PROFILER_ARENA_PER_THREAD 42598400ull
#define QV_PROFILER_ARENA_FRAMES 117440512ull
#define QV_PROFILER_FIRST_SAMPLES 4096u
// How long a pass waits for the interrupted threads to answer; one that has not answered by then
// (it waited that long for a processor, or blocks the signal) is skipped in that pass.
#define QV_PROFILER_SAMPLE_TIMEOUT_US 50000u
// How long profile_stop waits for the sampler to end.
#define QV_PROFILER_JOIN_TIMEOUT_US 5000000ull

// One stack sample (1040 bytes): the unit of a thread's sample array and of the sample ring.
struct ProfilerSample {
    u64 time;   // os_now_ns right after the thread's registers were read
    u32 frame;  // the current frame number then
    u8 thread_index;
    u8 depth;                             // valid addresses, 0..128
    u64 addresses[QV_PROFILE_MAX_DEPTH];  // interrupted instruction first, then return addresses; zero past depth
};
static_assert(sizeof(ProfilerSample) == 1040, "ProfilerSample layout");

// A single-producer, single-consumer ring of samples; holds at most capacity - 1 of them.
struct ProfilerSampleRing {
    ProfilerSample* buffer;
    u32 write;
    u32 read;
    u32 capacity;  // a power of two
    u32 dropped;   // pushes refused because the ring was full
};

enum ProfilerSamplerOwner {
    PROFILER_SAMPLER_RUNNING = 0,
    PROFILER_SAMPLER_EXITED = 1,     // the sampler ended; the stop releases the capture arena
    PROFILER_SAMPLER_ABANDONED = 2,  // the stop gave up waiting; the sampler releases it when it ends
};

// A capture's sampling state, at the start of the capture arena. The sampler reaches nothing of a
// later capture: after a stop that gave up waiting for it, it still writes only here, and
// whichever of it and the stop comes last destroys the arena.
struct ProfilerSampling {
    ProfilerSample* samples[255];  // per thread-table slot
    u32 sample_counts[255];
    u32 sample_capacities[255];
    u32 rate;  // hertz
    u32 sampler_thread_id;
    u32 stop;   // set by profile_stop: the sampler ends after its current pass
    u32 owner;  // ProfilerSamplerOwner, exchanged atomically
    u32 passes;
    Arena* arena;           // the capture arena that holds this record
    OsThreadSample* taken;  // the answers of one pass, 255 of them, in the capture arena
    OsEntity* started;      // semaphore posted once the sampler runs
};

// Begins a capture sampling at rate hertz (at least 1; a rate of 0 is refused with an error and
// starts nothing). Does nothing while a capture runs. Returns once the sampler thread runs.
void profile_start(u32 rate);
// The stack a register set of this process describes: the instruction pointer first, then one
// return address per caller; at most maximum addresses. The registers are not changed.
u8 profiler_walk_stack(const OsRegisters* context, u64* addresses, u8 maximum);
// The calling thread's own stack; the first address lies in profiler_capture_stack itself. 0 when
// maximum is 0.
u8 profiler_capture_stack(u64* addresses, u8 maximum);

// The sampler's period in microseconds for a rate (1 when the division gives 0) and the wait
// after a pass for a draw of its generator: period + offset - period / 5, offset drawn below
// 2 x (period / 5). Exposed for tests.
u64 profiler_sample_period_us(u32 rate);
u64 profiler_sample_wait_us(u64 period_us, u64 draw);

void profiler_sample_ring_init(ProfilerSampleRing* ring, ProfilerSample* buffer, u32 capacity);
u32 profiler_sample_ring_count(const ProfilerSampleRing* ring);
u32 profiler_sample_ring_push(ProfilerSampleRing* ring, const ProfilerSample* sample);
u32 profiler_sample_ring_pop(ProfilerSampleRing* ring, ProfilerSample* out);
