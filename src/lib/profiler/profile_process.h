// profile_process.h: the processed CPU profile, a relocatable blob made from one capture blob:
// every distinct return address becomes one frame entry named by function, module, source file
// and line; every distinct call path one node of a call tree shared by all threads; every sample
// points at the node of its innermost frame; all texts sit in one string table. Frame marks,
// frame counters and zones are carried over unchanged.
// Callers: applications that profile themselves, after profile_stop; the report and the trace
// writers read the result.
// Threads: the calling thread, on arenas of its own (sized from the capture, not limited by the
// thread's temporary arenas); the result is immutable and may be read by any thread.
// Never: changes the capture; leaves an allocation in the caller's allocator on failure.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/profiler/profiler_capture.h"

#define QV_PROFILE_PROCESSED_TYPE "ProfileProcessedBlob"
#define QV_PROFILE_PROCESSED_THREAD_TYPE "ProfileProcessedThread"
#define QV_PROFILE_PROCESSED_SAMPLE_TYPE "ProfileProcessedSample"
#define QV_PROFILE_STACK_NODE_TYPE "ProfileStackNode"
#define QV_PROFILE_FRAME_ENTRY_TYPE "ProfileFrameEntry"

struct ProfileProcessedSample {
    u64 timestamp_ns;  // since the profile's reference time
    u32 frame_number;  // frame current when the sample was taken
    i32 stack_idx;     // node of the innermost frame; -1 for a sample without addresses
};
static_assert(sizeof(ProfileProcessedSample) == 16, "ProfileProcessedSample layout");
static_assert(offsetof(ProfileProcessedSample, frame_number) == 8 && offsetof(ProfileProcessedSample, stack_idx) == 12,
              "ProfileProcessedSample layout");

struct ProfileProcessedThread {
    u8 thread_idx;  // 0 is the main thread
    u8 _pad[3];
    i32 name_idx;  // "main thread", or "thread %" with the index
    u32 sample_count;
    BlobPtr samples;  // ProfileProcessedSample, in time order
};
static_assert(sizeof(ProfileProcessedThread) == 28, "ProfileProcessedThread layout");
static_assert(offsetof(ProfileProcessedThread, name_idx) == 4 && offsetof(ProfileProcessedThread, sample_count) == 8 &&
                  offsetof(ProfileProcessedThread, samples) == 12,
              "ProfileProcessedThread layout");

// One call path: (parent, frame) is unique in the table.
struct ProfileStackNode {
    i32 parent;     // -1 for an outermost frame
    i32 frame_idx;  // entry of frame_table
};
static_assert(sizeof(ProfileStackNode) == 8, "ProfileStackNode layout");

// One distinct return address, in the order first met.
struct ProfileFrameEntry {
    i32 name_idx;    // always valid: unnamed addresses are named by their hexadecimal value
    i32 module_idx;  // or -1
    i32 file_idx;    // or -1
    u32 line;        // or 0
};
static_assert(sizeof(ProfileFrameEntry) == 16, "ProfileFrameEntry layout");

// The root. header: asset_type_hash of "ProfileProcessedBlob", version 23, layout_hash
// QV_PROFILE_LAYOUT. String indexes outside string_table are read as unknown.
struct ProfileProcessedBlob {
    BlobAssetHeader header;
    u64 reference_time_ns;
    u32 sample_rate_hz;
    u32 frame_count;            // frame marks; whole frames are one fewer
    BlobPtr threads;            // ProfileProcessedThread, in capture order
    BlobPtr stack_table;        // ProfileStackNode
    BlobPtr frame_table;        // ProfileFrameEntry
    BlobPtr string_table;       // StringBlob
    BlobPtr frame_timestamps;   // frame_count x u64, ns since reference_time_ns
    BlobPtr frame_hw_counters;  // ProfileHWCounters per whole frame
    BlobPtr zones;              // ProfileZoneBlob
    BlobPtr zone_threads;       // u8 per zone
    BlobPtr zone_counters;      // ProfileHWCounters per zone, or empty
    BlobPtr zone_names;         // StringBlob, indexed by a zone's name_idx
};
static_assert(sizeof(ProfileProcessedBlob) == 232, "ProfileProcessedBlob layout");
static_assert(offsetof(ProfileProcessedBlob, reference_time_ns) == 56 &&
                  offsetof(ProfileProcessedBlob, sample_rate_hz) == 64 &&
                  offsetof(ProfileProcessedBlob, frame_count) == 68 && offsetof(ProfileProcessedBlob, threads) == 72 &&
                  offsetof(ProfileProcessedBlob, stack_table) == 88 &&
                  offsetof(ProfileProcessedBlob, frame_table) == 104 &&
                  offsetof(ProfileProcessedBlob, string_table) == 120 &&
                  offsetof(ProfileProcessedBlob, frame_timestamps) == 136 &&
                  offsetof(ProfileProcessedBlob, frame_hw_counters) == 152 &&
                  offsetof(ProfileProcessedBlob, zones) == 168 && offsetof(ProfileProcessedBlob, zone_threads) == 184 &&
                  offsetof(ProfileProcessedBlob, zone_counters) == 200 &&
                  offsetof(ProfileProcessedBlob, zone_names) == 216,
              "ProfileProcessedBlob layout");

// Processes a capture into a new processed blob from the allocator (16-byte aligned; the caller
// frees it there): 1 with *blob_out and *size_out set, else 0 with nothing allocated. 0 without a
// message for a null capture or one without the blob magic; logged for another layout, a result
// of 2 GB or more, or memory that cannot be had.
u32 profile_process(const ProfileCaptureBlob* capture, ProfileProcessedBlob** blob_out, u32* size_out,
                    Allocator* allocator);
// 1 when the blob has the processed layout; else logs ERROR and gives 0. Every reader calls it first.
u32 profile_processed_check(const ProfileProcessedBlob* blob);

// ---- Reading ----

// The arrays of a processed profile, resolved through their typed pointers (null and 0 when empty).
struct ProfileView {
    const ProfileProcessedThread* threads;
    u32 thread_count;
    const ProfileStackNode* nodes;
    u32 node_count;
    const ProfileFrameEntry* frames;
    u32 frame_count;
    const StringBlob* strings;
    u32 string_count;
    const u64* timestamps;
    u32 timestamp_count;
    const ProfileHWCounters* frame_counters;
    u32 frame_counter_count;
    const ProfileZoneBlob* zones;
    u32 zone_count;
    const u8* zone_threads;
    u32 zone_thread_count;
    const ProfileHWCounters* zone_counters;
    u32 zone_counter_count;
    const StringBlob* zone_names;
    u32 zone_name_count;
};

void profile_view(const ProfileProcessedBlob* blob, ProfileView* out);
const ProfileProcessedSample* profile_thread_samples(const ProfileProcessedThread* thread);
// The indexes of the view's threads ordered by thread_idx (capture order among equals), into
// order (thread_count entries).
void profile_thread_order(const ProfileView* view, u32* order);
// The text of string index i, or null when i is out of range (read as unknown); *length its bytes.
const char* profile_view_string(const ProfileView* view, i32 i, u32* length);
// The frame entries of the call path ending at a node, outermost first: the innermost max of them
// when the path is deeper; a node or frame index out of range ends the walk. Their number.
u32 profile_stack_frames(const ProfileView* view, i32 node, i32* out, u32 max);
