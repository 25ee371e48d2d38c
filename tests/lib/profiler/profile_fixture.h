// Synthetic CPU profile captures for the processing tests: threads with their samples (return
// addresses innermost first), frame marks with counters, and zones with names and counters, built
// into a capture blob as the capture writer lays it out; and the tests' file and command helpers.
#pragma once

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/profiler/profile_process.h"
#include "lib/profiler/profiler_capture.h"

struct FixtureSample {
    u64 timestamp_ns;
    u32 frame;
    std::vector<u64> frames;  // innermost first
};

struct FixtureThread {
    u8 thread_idx;
    std::vector<FixtureSample> samples;
};

struct FixtureZone {
    u64 start_ns, duration_ns;
    u32 name_idx, frame;
    u8 thread_idx;
    ProfileHWCounters counters;
};

struct FixtureModule {
    u64 base, end;
    std::vector<u8> build_id;  // as recorded: its first 16 bytes are kept, none for an older capture
    std::string name;
};

struct FixtureCapture {
    u64 reference_time_ns = 0;
    u32 sample_rate = 1000;
    u32 layout = QV_PROFILE_LAYOUT;
    std::vector<FixtureThread> threads;
    std::vector<u64> timestamps;
    std::vector<ProfileHWCounters> frame_counters;
    std::vector<FixtureZone> zones;
    bool zone_counters = false;
    std::vector<std::string> zone_names;
    std::vector<FixtureModule> modules;
};

// A file's bytes ("" when it cannot be read).
inline std::string fixture_slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell command's standard output.
inline std::string fixture_run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// The capture blob; the vector's storage is 16-byte aligned (malloc).
inline std::vector<u8> fixture_capture_blob(const FixtureCapture& c) {
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    BlobBuilder b;
    blob_builder_init(&b, arena, QV_MB(1));
    auto* root = (ProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(ProfileCaptureBlob), 8);
    root->reference_time_ns = c.reference_time_ns;
    root->sample_rate = c.sample_rate;
    root->thread_count = (u8)c.threads.size();
    root->frame_count = (u32)c.timestamps.size();
    auto* threads = (ProfileThreadBlob*)blob_builder_alloc_array(
        &b, &root->threads, sizeof(ProfileThreadBlob), 4, blob_type_hash("ProfileThreadBlob"), (u32)c.threads.size());
    for (size_t t = 0; t < c.threads.size(); t++) {
        threads[t].thread_idx = c.threads[t].thread_idx;
        threads[t].sample_count = (u32)c.threads[t].samples.size();
        auto* samples = (ProfileSampleBlob*)blob_builder_alloc_array(&b, &threads[t].samples, sizeof(ProfileSampleBlob),
                                                                     8, blob_type_hash("ProfileSampleBlob"),
                                                                     (u32)c.threads[t].samples.size());
        for (size_t i = 0; i < c.threads[t].samples.size(); i++) {
            const FixtureSample& s = c.threads[t].samples[i];
            samples[i].timestamp_ns = s.timestamp_ns;
            samples[i].frame_number = s.frame;
            samples[i].thread_idx = c.threads[t].thread_idx;
            samples[i].depth = (u8)s.frames.size();
            u64* frames = (u64*)blob_builder_alloc_array(&b, &samples[i].frames, 8, 8, blob_type_hash("u64"),
                                                         (u32)s.frames.size());
            if (!s.frames.empty()) memcpy(frames, s.frames.data(), 8 * s.frames.size());
        }
    }
    auto* modules = (ProfileModuleBlob*)blob_builder_alloc_array(
        &b, &root->modules, sizeof(ProfileModuleBlob), 8, blob_type_hash("ProfileModuleBlob"), (u32)c.modules.size());
    for (size_t i = 0; i < c.modules.size(); i++) {
        const FixtureModule& m = c.modules[i];
        modules[i].base = m.base;
        modules[i].end = m.end;
        memcpy(modules[i].build_id, m.build_id.data(), std::min<size_t>(m.build_id.size(), 16));
        blob_builder_string(&b, &modules[i].name, m.name.data(), (u32)m.name.size());
    }
    u64* ts = (u64*)blob_builder_alloc_array(&b, &root->frame_timestamps, 8, 8, blob_type_hash("u64"),
                                             (u32)c.timestamps.size());
    if (!c.timestamps.empty()) memcpy(ts, c.timestamps.data(), 8 * c.timestamps.size());
    auto* fc =
        (ProfileHWCounters*)blob_builder_alloc_array(&b, &root->frame_hw_counters, sizeof(ProfileHWCounters), 8,
                                                     blob_type_hash("ProfileHWCounters"), (u32)c.frame_counters.size());
    if (!c.frame_counters.empty()) memcpy(fc, c.frame_counters.data(), 40 * c.frame_counters.size());
    u32 zones = (u32)c.zones.size();
    auto* z = (ProfileZoneBlob*)blob_builder_alloc_array(&b, &root->zones, sizeof(ProfileZoneBlob), 8,
                                                         blob_type_hash("ProfileZoneBlob"), zones);
    u8* zt = (u8*)blob_builder_alloc_array(&b, &root->zone_threads, 1, 1, blob_type_hash("u8"), zones);
    auto* zc =
        (ProfileHWCounters*)blob_builder_alloc_array(&b, &root->zone_counters, sizeof(ProfileHWCounters), 8,
                                                     blob_type_hash("ProfileHWCounters"), c.zone_counters ? zones : 0);
    for (u32 i = 0; i < zones; i++) {
        z[i] = {c.zones[i].start_ns, c.zones[i].duration_ns, c.zones[i].name_idx, c.zones[i].frame};
        zt[i] = c.zones[i].thread_idx;
        if (c.zone_counters) zc[i] = c.zones[i].counters;
    }
    auto* names = (StringBlob*)blob_builder_alloc_array(&b, &root->zone_names, sizeof(StringBlob), 4,
                                                        blob_type_hash("StringBlob"), (u32)c.zone_names.size());
    for (size_t i = 0; i < c.zone_names.size(); i++)
        blob_builder_string(&b, &names[i], c.zone_names[i].data(), (u32)c.zone_names[i].size());
    blob_write_header(&root->header, &b, "ProfileCaptureBlob");
    root->header.layout_hash = c.layout;
    std::vector<u8> out(b.size);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    arena_destroy(arena);
    return out;
}

// Addresses no module holds: they keep their hexadecimal names.
constexpr u64 kFixtureA = 0x1000, kFixtureB = 0x2000, kFixtureC = 0x3000, kFixtureD = 0x4000;

// Two frames (2 ms and 3 ms); thread 1 listed before the main thread, which has no samples.
// Thread 1, frame 0: A>B twice, a sample without addresses, A>C; frame 1: A>D>A (recursion) and
// A>D (outermost first). Zones: two "hot" in frame 0 with counters, "idle" and one of an unknown
// name in frame 1, one past the last frame, and one on the main thread.
inline FixtureCapture fixture_small_capture() {
    FixtureCapture c;
    c.reference_time_ns = 1000;
    c.sample_rate = 1000;
    c.timestamps = {0, 2000000, 5000000};
    c.frame_counters = {{1000, 2000, 200, 5, 500}, {}};
    c.threads = {{1,
                  {{100, 0, {kFixtureB, kFixtureA}},
                   {200, 0, {kFixtureB, kFixtureA}},
                   {300, 0, {}},
                   {400, 0, {kFixtureC, kFixtureA}},
                   {2100000, 1, {kFixtureA, kFixtureD, kFixtureA}},
                   {2200000, 1, {kFixtureD, kFixtureA}}}},
                 {0, {}}};
    c.zone_names = {"hot", "idle"};
    c.zone_counters = true;
    c.zones = {{10, 1500000, 0, 0, 1, {100, 300, 0, 0, 150}},
               {20, 250000, 0, 0, 1, {100, 300, 0, 0, 150}},
               {2000000, 1000000, 1, 1, 1, {}},
               {2100000, 500000, 9, 1, 1, {}},
               {6000000, 10, 0, 5, 1, {}},
               {30, 40, 0, 0, 0, {}}};
    return c;
}

// A capture processed in this process; the processed blob (null when processing failed) lives as
// long as the record.
struct FixtureProcessed {
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator alloc;
    ProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    explicit FixtureProcessed(const std::vector<u8>& capture) {
        arena_allocator(&alloc, arena);
        profile_process((const ProfileCaptureBlob*)capture.data(), &blob, &size, &alloc);
    }
    ~FixtureProcessed() { arena_destroy(arena); }
};
