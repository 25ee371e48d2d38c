// profiler_capture.h: the layout of a CPU profile capture, the relocatable blob asset that the end
// of a capture writes: stack samples per thread (raw return addresses of this process), the loaded
// modules, frame start times with their hardware counts, and the zones with their names and counts.
// Callers: the capture writer produces it; profile processing, reports and traces read it.
// Threads: a finished blob is immutable and may be read by any thread.
// Never: holds an absolute pointer; every reference is relative (BlobPtr, StringBlob).
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"

// BlobAssetHeader.layout_hash of the CPU profiler's blobs; readers refuse any other number.
#define QV_PROFILE_LAYOUT 2u
// Bytes a profiler blob stays below (its offsets and sizes are 32-bit).
#define QV_PROFILE_BLOB_LIMIT 2147483647ull
// Root type name (its FNV-1a 32 is the header's asset_type_hash) and element type names of the arrays.
#define QV_PROFILE_CAPTURE_TYPE "ProfileCaptureBlob"
#define QV_PROFILE_THREAD_TYPE "ProfileThreadBlob"
#define QV_PROFILE_SAMPLE_TYPE "ProfileSampleBlob"
#define QV_PROFILE_MODULE_TYPE "ProfileModuleBlob"
#define QV_PROFILE_ZONE_TYPE "ProfileZoneBlob"
#define QV_PROFILE_HW_COUNTERS_TYPE "ProfileHWCounters"
#define QV_PROFILE_U64_TYPE "u64"
#define QV_PROFILE_U8_TYPE "u8"
#define QV_PROFILE_STRING_TYPE "StringBlob"
// Return addresses a sample holds at most.
#define QV_PROFILE_MAX_DEPTH 128u

// The five hardware counts of a zone or a frame: what the measured thread itself spent. All zero
// when counters were off or nothing matched.
struct ProfileHWCounters {
    u64 cycles;
    u64 instructions;
    u64 branches;
    u64 branch_misses;
    u64 l1d_cache_misses;
};
static_assert(sizeof(ProfileHWCounters) == 40, "ProfileHWCounters layout");
static_assert(offsetof(ProfileHWCounters, instructions) == 8 && offsetof(ProfileHWCounters, branches) == 16 &&
                  offsetof(ProfileHWCounters, branch_misses) == 24 &&
                  offsetof(ProfileHWCounters, l1d_cache_misses) == 32,
              "ProfileHWCounters layout");

// One stack sample.
struct ProfileSampleBlob {
    u64 timestamp_ns;  // sample time - the capture's reference time; 0 when not later
    u32 frame_number;
    u8 thread_idx;
    u8 depth;  // return addresses in frames
    u16 _pad0;
    BlobPtr frames;  // depth x u64, the interrupted instruction first, absolute addresses of the captured process
};
static_assert(sizeof(ProfileSampleBlob) == 32, "ProfileSampleBlob layout");
static_assert(offsetof(ProfileSampleBlob, frame_number) == 8 && offsetof(ProfileSampleBlob, thread_idx) == 12 &&
                  offsetof(ProfileSampleBlob, depth) == 13 && offsetof(ProfileSampleBlob, frames) == 16,
              "ProfileSampleBlob layout");

// One sampled thread; threads appear in thread-table slot order.
struct ProfileThreadBlob {
    u8 thread_idx;  // the thread's index byte in the thread table
    u8 _pad0[3];
    u32 sample_count;
    BlobPtr samples;  // sample_count x ProfileSampleBlob, in the order they were taken
};
static_assert(sizeof(ProfileThreadBlob) == 24, "ProfileThreadBlob layout");
static_assert(offsetof(ProfileThreadBlob, sample_count) == 4 && offsetof(ProfileThreadBlob, samples) == 8,
              "ProfileThreadBlob layout");

// Bytes of a module's build id a capture keeps.
#define QV_PROFILE_BUILD_ID_SIZE 16u

// One loaded module of the captured process.
struct ProfileModuleBlob {
    u64 base;  // load address
    u64 end;   // load address + image size
    // The first 16 bytes of the loaded image's GNU build id, zero after a shorter one; all zero
    // when none was recorded (no note, or a capture written before ids were kept).
    u8 build_id[QV_PROFILE_BUILD_ID_SIZE];
    StringBlob name;  // file name without folder, UTF-8
};
static_assert(sizeof(ProfileModuleBlob) == 40, "ProfileModuleBlob layout");
static_assert(offsetof(ProfileModuleBlob, end) == 8 && offsetof(ProfileModuleBlob, build_id) == 16 &&
                  offsetof(ProfileModuleBlob, name) == 32,
              "ProfileModuleBlob layout");

// One closed zone. Zones appear grouped by thread-table slot (slot 0 first), within a slot in the
// order they ended.
struct ProfileZoneBlob {
    u64 start_ns;  // zone start - the capture's reference time; 0 when not later
    u64 duration_ns;
    u32 name_idx;  // index into zone_names
    u32 frame_number;
};
static_assert(sizeof(ProfileZoneBlob) == 24, "ProfileZoneBlob layout");
static_assert(offsetof(ProfileZoneBlob, duration_ns) == 8 && offsetof(ProfileZoneBlob, name_idx) == 16 &&
                  offsetof(ProfileZoneBlob, frame_number) == 20,
              "ProfileZoneBlob layout");

// The root, at offset 0 of the blob. header: asset_type_hash of "ProfileCaptureBlob", version 23,
// flags 0, layout_hash QV_PROFILE_LAYOUT, no dependencies.
struct ProfileCaptureBlob {
    BlobAssetHeader header;
    u64 reference_time_ns;  // os_now_ns at the capture's start; every other time is relative to it
    u32 sample_rate;        // hertz
    u8 thread_count;        // threads in the thread table at the stop
    u8 _pad0[3];
    u32 frame_count;  // frame marks, the closing mark of the stop included
    u32 _pad1;
    BlobPtr threads;            // thread_count x ProfileThreadBlob
    BlobPtr modules;            // ProfileModuleBlob
    BlobPtr frame_timestamps;   // frame_count x u64: frame start - reference time, 0 when not later; a frame
                                // number never marked starts with the next marked one
    BlobPtr frame_hw_counters;  // ProfileHWCounters: frame_count - 1 entries when frame_count >= 2 (entry j covers
                                // mark j to mark j + 1), else none; zeros without counters
    BlobPtr zones;              // ProfileZoneBlob
    BlobPtr zone_threads;       // u8 per zone: its thread index
    BlobPtr zone_counters;      // ProfileHWCounters per zone when counters were on at the stop, else empty
    BlobPtr zone_names;         // StringBlob per distinct zone name
};
static_assert(sizeof(ProfileCaptureBlob) == 208, "ProfileCaptureBlob layout");
static_assert(offsetof(ProfileCaptureBlob, reference_time_ns) == 56 &&
                  offsetof(ProfileCaptureBlob, sample_rate) == 64 && offsetof(ProfileCaptureBlob, thread_count) == 68 &&
                  offsetof(ProfileCaptureBlob, frame_count) == 72 && offsetof(ProfileCaptureBlob, threads) == 80 &&
                  offsetof(ProfileCaptureBlob, modules) == 96 &&
                  offsetof(ProfileCaptureBlob, frame_timestamps) == 112 &&
                  offsetof(ProfileCaptureBlob, frame_hw_counters) == 128 &&
                  offsetof(ProfileCaptureBlob, zones) == 144 && offsetof(ProfileCaptureBlob, zone_threads) == 160 &&
                  offsetof(ProfileCaptureBlob, zone_counters) == 176 && offsetof(ProfileCaptureBlob, zone_names) == 192,
              "ProfileCaptureBlob layout");

// ---- Capture stop ----

struct ProfilerZoneStorage;

struct ProfileStopResult {
    void* data;  // the ProfileCaptureBlob, 16-byte aligned; null when no capture ran or nothing was written
    u64 size;    // bytes
};

// Ends the running capture and writes it into one capture blob: from the allocator when given,
// else from the calling thread's temporary arena (valid for the caller's temporary scope). The
// capture is released either way: the thread table is empty afterwards, the capture arena gone
// (or left to a sampler that did not end within the join timeout, which releases it itself), the
// zone storages keep their records until the next start. {null, 0} without a running capture, for
// a blob of 2,147,483,647 bytes or more (logged), or when the temporary arena lacks room (logged).
ProfileStopResult profile_stop(Allocator* allocator);
// Stops into an arena of its own and writes the blob unchanged to path (nothing for a null path
// or an empty capture).
void profile_stop_to_file(const char* path);
// Writes the zone half of the root: zones grouped by storage (slot 0 first), their thread indexes,
// their counter areas when counters_on, and each distinct name once, in the order first met.
void profiler_zones_write_blob(ProfilerZoneStorage* storages, u32 thread_count, u32 counters_on, BlobBuilder* b,
                               ProfileCaptureBlob* root);
