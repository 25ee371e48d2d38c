// profiler_zones.h: the CPU profiler's instrumented zones (named time spans that code opens and
// closes on its own thread), frame marks, and the profiler's process-wide state with its thread
// table. The capture itself (start, sampling, writing) builds on this state.
// Callers: the lane barrier and the task queue (through the zone table that
// profiler_lane_zones_install fills at start-up, only while profiler_is_running), the entity
// system and physics; the capture code starts and stops recording.
// Threads: any thread opens and closes zones; a zone storage has one writer, the thread whose
// table slot it is, and publishes its count with a release store. Frame marks come from one
// thread; the capture stop may run on another and waits for a mark or a zone end under way.
// Never: takes a lock or allocates on the zone path, except a rare commit of 2 or 3 MiB.
#pragma once

#include "lib/base.h"
#include "lib/profiler/profiler_capture.h"

#define QV_PROFILER_THREADS 255u
#define QV_PROFILER_FRAMES 1048576u
#define QV_PROFILER_ZONE_NAME_MAX 127u
#define QV_PROFILER_NAME_SLOTS 8192u
#define QV_PROFILER_NAMES 4096u
#define QV_PROFILER_STORAGE_RESERVE QV_GB(4)
#define QV_PROFILER_NAME_TABLE_SIZE QV_MB(1)

struct ProfilerHWMark {
    u64 ticks;         // performance counter before the marker call; 0 = no mark
    i64 counter_slot;  // hardware-counter slot of the thread
    u8 reserved[48];
};
static_assert(sizeof(ProfilerHWMark) == 64, "mark layout");

struct ProfilerZone {
    u32 name_length;
    char name[128];
    u32 frame;
    u8 thread_index;
    u64 start;  // os_now_ns at begin; 0 = not recorded
    u64 duration;
    ProfilerHWMark begin_mark;
    u64 reference;  // the reference time of the capture running at begin
};

struct ProfilerZoneRecord {
    u64 start;  // ns since the capture's reference time; 0 when the zone began before it
    u64 duration;
    u64 counters[5];
    u32 name_index;
    u32 frame;  // current at the begin; 0 when the zone began before the capture
};
static_assert(sizeof(ProfilerZoneRecord) == 64, "zone record layout");
static_assert(offsetof(ProfilerZoneRecord, name_index) == 56, "zone record layout");

struct ProfilerNameSlot {
    u32 hash;
    u32 index_plus_one;  // 0 = empty
};

struct ProfilerNameEntry {
    u32 offset;
    u32 length;
};

// The first MiB of a thread's zone reservation.
struct ProfilerZoneNameTable {
    ProfilerNameSlot slots[QV_PROFILER_NAME_SLOTS];
    ProfilerNameEntry entries[QV_PROFILER_NAMES];
    u32 count;
    u32 bytes_used;
    char bytes[QV_PROFILER_NAME_TABLE_SIZE - QV_PROFILER_NAME_SLOTS * 8 - QV_PROFILER_NAMES * 8 - 8];
};
static_assert(sizeof(ProfilerZoneNameTable) == QV_PROFILER_NAME_TABLE_SIZE, "name table fills the first MiB");

struct ProfilerZoneStorage {
    u8* base;  // 4 GiB reservation, made on first use
    ProfilerZoneRecord* records;
    u32 count;  // published with a release store
    u32 dropped;
    u64 committed;
    u32 exhausted;
    u8 thread_index;
    u32 last_name;  // index + 1 of the name the last stored zone used, 0 = none
    u32 ending;     // 1 while its thread is in a zone end past the running check; the stop waits for 0
};

struct ProfilerSampling;
struct Arena;
struct OsEntity;

struct ProfilerState {
    u32 thread_ids[QV_PROFILER_THREADS];  // the thread's system id; 0 in a slot claimed but not filled
    u8 thread_indexes[QV_PROFILER_THREADS];
    u32 thread_count;
    u32 table_generation;
    u32 running;
    u32 frame;
    u64 reference_time;
    u64* frame_start_times;             // QV_PROFILER_FRAMES entries in the capture arena; null outside captures
    ProfileHWCounters* frame_counters;  // QV_PROFILER_FRAMES entries; entry j covers frame j to j + 1
    ProfilerHWMark* frame_marks;  // QV_PROFILER_FRAMES + 1 entries; null when hardware counters were off at the start
    u32 frame_count;
    u32 hw_counters_on;  // hardware counters were on at the capture's start
    u32 sample_rate;     // hertz
    u32 sampler_thread_id;
    u64 join_timeout_us;         // how long profile_stop waits for the sampler; 0 = 5 s (tests shorten it)
    ProfilerSampling* sampling;  // the capture's sample arrays, at the start of the capture arena
    OsEntity* sampler;           // the sampler thread until it is joined or left behind
    Arena* capture_arena;
    // Not cleared by the end of a capture: everything above is, except the table generation.
    ProfilerZoneStorage storages[QV_PROFILER_THREADS];
    // Frame marks past their running-flag check: the stop waits for them before it touches the
    // frame tables or frees them.
    u32 frame_marks_in_flight;
};

// Fills the lane runtime's zone table (lane_zone.h) so lane waits open zones; call once at
// start-up, before lanes start.
void profiler_lane_zones_install(void);
ProfilerState* profiler_state(void);
u32 profiler_is_running(void);
ProfilerZone* profiler_zone_begin(ProfilerZone* zone, const char* name);
void profiler_zone_end(ProfilerZone* zone);
void profiler_frame_mark(u32 frame);
void profiler_register_thread(u8 index);
// Held while the thread table changes: by registrations, snapshots and the end of a capture, which
// empties the table, so that an entry is never claimed in one table and filled in the emptied one.
// Never taken on the zone path.
void profiler_table_lock(void);
void profiler_table_unlock(void);
// Enters every thread of the process that is not in the table yet (at most 255 in all), each with
// the lowest free thread index. A process whose thread list cannot be read logs WARN and enters none.
void profiler_snapshot_threads(void);
i32 profiler_thread_slot(void);
i32 profiler_thread_slot_uncached(void);
i32 profiler_thread_slot_of(u32 thread_id);
// The thread index of a slot below the thread count, once the slot is filled: a slot is claimed
// before its index is written, and its id is published last (release), so this waits for the id.
u8 profiler_slot_thread_index(u32 slot);
// The lowest thread index no slot below n holds (255 when all are taken).
u8 profiler_free_thread_index(u32 n);
i32 profiler_zone_name_intern(ProfilerZoneNameTable* table, const char* name, u32 length);
// The hash zone names are interned and merged by: the low 32 bits of wyhash (final version 4,
// default secret, seed 0).
u32 profiler_zone_name_hash(const char* name, u32 length);
// A hardware-counter mark of the calling thread as zones and frames take it: all zero unless
// counters are on and the thread has a counter slot.
void profiler_mark_take(ProfilerHWMark* mark);
