// Tests of capture stop and the capture blob: the blob's layout read back field by field, the
// edges of frames and threads, the failures, a sampler left behind, and the samples of a child
// program with known hot functions.
#include "lib/profiler/profiler_capture.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/memory.h"
#include "lib/profiler/profiler_sampler.h"
#include "lib/profiler/profiler_zones.h"
#include "lib/thread_context.h"
#include "os/os_profiler.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// The allocator profile_stop writes into, with its own arena.
struct StopMemory {
    Arena* arena = arena_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);
    Allocator allocator;
    StopMemory() { arena_allocator(&allocator, arena); }
    ~StopMemory() { arena_destroy(arena); }
};

template <typename T>
const T* items(const BlobPtr& p, const char* type) {
    EXPECT_EQ(p.type_size, sizeof(T)) << type;
    EXPECT_EQ(p.typehash, blob_type_hash(type)) << type;
    return (const T*)blob_ptr_get(&p, sizeof(T), blob_type_hash(type), type);
}

std::string text_of(const StringBlob& s) {
    return std::string(blob_string_text(&s), s.len);
}

// Ends any capture a failed test left running and empties the thread table.
void reset_profiler() {
    if (profiler_is_running()) profile_stop(nullptr);
    ProfilerState* p = profiler_state();
    p->thread_count = 0;
    p->table_generation++;
}

void check_header(const ProfileStopResult& r) {
    ASSERT_NE(r.data, nullptr);
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
    EXPECT_EQ(root->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(root->header.asset_size, r.size);
    EXPECT_EQ(root->header.asset_type_hash, blob_type_hash("ProfileCaptureBlob"));
    EXPECT_EQ(root->header.version, 23u);
    EXPECT_EQ(root->header.layout_hash, 2u);
    EXPECT_EQ(root->header.dependencies.size, 0u);
}

__attribute__((noinline)) void busy_in_zones(std::atomic<int>* stop, const char* name) {
    while (!stop->load(std::memory_order_relaxed)) {
        ProfilerZone z;
        profiler_zone_begin(&z, name);
        for (int i = 0; i < 20000; i++) __asm__ volatile("");
        profiler_zone_end(&z);
    }
}

TEST(ProfilerCapture, blob_holds_threads_samples_modules_frames_and_zones) {
    reset_profiler();
    std::atomic<int> stop{0}, ready{0};
    std::thread worker([&] {
        profiler_register_thread(5);
        ready = 1;
        while (!profiler_is_running() && !stop) std::this_thread::yield();
        busy_in_zones(&stop, "shared");
    });
    while (!ready) std::this_thread::yield();
    profiler_register_thread(2);
    profile_start(400);
    profiler_frame_mark(0);
    ProfilerZone z;
    profiler_zone_begin(&z, "shared");
    os_sleep_us(20000);
    profiler_zone_end(&z);
    profiler_zone_begin(&z, "main only");
    profiler_zone_end(&z);
    profiler_frame_mark(1);
    os_sleep_us(300000);
    StopMemory memory;
    ProfileStopResult r = profile_stop(&memory.allocator);
    stop = 1;
    worker.join();
    check_header(r);
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
    EXPECT_EQ(root->sample_rate, 400u);
    EXPECT_GT(root->reference_time_ns, 0u);

    // Threads in table order, the worker sampled in its zones.
    ASSERT_EQ(root->thread_count, 2);
    const ProfileThreadBlob* threads = items<ProfileThreadBlob>(root->threads, "ProfileThreadBlob");
    EXPECT_EQ((const u8*)threads - (const u8*)root, 208) << "the threads follow the root";
    EXPECT_EQ(threads[0].thread_idx, 5);
    EXPECT_EQ(threads[1].thread_idx, 2);
    EXPECT_GE(threads[0].sample_count, 10u) << "120 at the nominal rate; fewer on a loaded machine";
    const ProfileSampleBlob* samples = items<ProfileSampleBlob>(threads[0].samples, "ProfileSampleBlob");
    u64 last = 0, f = (u64)(uintptr_t)&busy_in_zones;
    u32 in_busy = 0;
    for (u32 i = 0; i < threads[0].sample_count; i++) {
        const ProfileSampleBlob& s = samples[i];
        EXPECT_EQ(s.thread_idx, 5);
        EXPECT_GE(s.timestamp_ns, last) << "samples in the order taken";
        last = s.timestamp_ns;
        EXPECT_LE(s.frame_number, 1u);
        ASSERT_GE(s.depth, 1);
        const u64* frames = items<u64>(s.frames, "u64");
        EXPECT_EQ(s.frames.size, 8u * s.depth);
        for (u32 d = 0; d < s.depth; d++) in_busy += frames[d] > f && frames[d] < f + 2048;
    }
    EXPECT_GE(in_busy, threads[0].sample_count / 2) << "the worker's stacks pass through its loop";

    // The test program itself is among the modules, with the first 16 bytes of its build id.
    const ProfileModuleBlob* modules = items<ProfileModuleBlob>(root->modules, "ProfileModuleBlob");
    std::vector<OsModule> listed(os_module_list(nullptr, 0) + 8);
    listed.resize(std::min<size_t>(os_module_list(listed.data(), (u32)listed.size()), listed.size()));
    bool found = false;
    for (u32 i = 0; i < blob_ptr_count(&root->modules); i++) {
        if (f >= modules[i].base && f < modules[i].end) {
            found = true;
            EXPECT_EQ(text_of(modules[i].name), "test_profiler");
            for (const OsModule& m : listed) {
                if (m.base != modules[i].base) continue;
                EXPECT_GE(m.build_id_length, 16u) << "the linker's default build id";
                EXPECT_EQ(memcmp(modules[i].build_id, m.build_id, 16), 0);
            }
        }
    }
    EXPECT_TRUE(found);

    // Two marks and the closing one: three start times, two frames of (zero) counts.
    EXPECT_EQ(root->frame_count, 3u);
    const u64* times = items<u64>(root->frame_timestamps, "u64");
    ASSERT_EQ(blob_ptr_count(&root->frame_timestamps), 3u);
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
    const ProfileHWCounters* fc = items<ProfileHWCounters>(root->frame_hw_counters, "ProfileHWCounters");
    ASSERT_EQ(blob_ptr_count(&root->frame_hw_counters), 2u);
    EXPECT_EQ(fc[1].cycles, 0u);

    // Zones grouped by slot; the name both threads used is listed once.
    u32 zones = blob_ptr_count(&root->zones);
    const ProfileZoneBlob* zb = items<ProfileZoneBlob>(root->zones, "ProfileZoneBlob");
    const u8* zt = items<u8>(root->zone_threads, "u8");
    ASSERT_EQ(blob_ptr_count(&root->zone_threads), zones);
    EXPECT_EQ(root->zone_counters.size, 0u) << "counters are off in this capture";
    const StringBlob* names = items<StringBlob>(root->zone_names, "StringBlob");
    ASSERT_EQ(blob_ptr_count(&root->zone_names), 2u);
    EXPECT_EQ(text_of(names[0]), "shared");
    EXPECT_EQ(text_of(names[1]), "main only");
    std::map<u8, std::set<u32>> names_by_thread;
    u8 previous = zt[0];
    for (u32 i = 0; i < zones; i++) {
        names_by_thread[zt[i]].insert(zb[i].name_idx);
        if (zt[i] != previous) {
            EXPECT_EQ(zt[i], 2) << "the worker's slot first, then the main thread's";
        }
        previous = zt[i];
    }
    EXPECT_EQ(names_by_thread[5], (std::set<u32>{0}));
    EXPECT_EQ(names_by_thread[2], (std::set<u32>{0, 1}));
    const ProfileZoneBlob& main_shared = zb[zones - 2];
    EXPECT_GE(main_shared.duration_ns, 20000000u);
    EXPECT_EQ(main_shared.frame_number, 0u);
    EXPECT_EQ(zb[zones - 1].frame_number, 0u);

    EXPECT_EQ(profiler_state()->thread_count, 0u) << "the end of a capture empties the table";
}

TEST(ProfilerCapture, snapshot_threads_are_sampled_without_registering) {
    reset_profiler();
    std::atomic<int> stop{0};
    std::atomic<u32> spinner{0}, sleeper{0};
    std::thread spin([&] {
        spinner = os_thread_id();
        busy_in_zones(&stop, "unregistered");
    });
    // A thread blocked in a sleep is interrupted by every sample and must sleep on undisturbed.
    std::thread sleep([&] {
        sleeper = os_thread_id();
        u64 start = os_now_ns();
        os_sleep_us(300000);
        EXPECT_GE(os_now_ns() - start, 300000000u) << "the sleep resumed its deadline after each signal";
    });
    while (!spinner || !sleeper) std::this_thread::yield();
    profiler_snapshot_threads();
    profile_start(300);
    // A second snapshot during the capture enters the sampler too, which never samples itself.
    profiler_snapshot_threads();
    ProfilerState* p = profiler_state();
    i32 sampler_slot = profiler_thread_slot_of(p->sampler_thread_id);
    ASSERT_GE(sampler_slot, 0);
    os_sleep_us(300000);
    EXPECT_EQ(__atomic_load_n(&p->sampling->sample_counts[sampler_slot], __ATOMIC_ACQUIRE), 0u);
    StopMemory memory;
    ProfileStopResult r = profile_stop(&memory.allocator);
    stop = 1;
    spin.join();
    sleep.join();
    check_header(r);
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
    EXPECT_GE(root->thread_count, 3) << "this thread and the two others at least";
    const ProfileThreadBlob* threads = items<ProfileThreadBlob>(root->threads, "ProfileThreadBlob");
    u32 sampled = 0;
    for (u32 t = 0; t < root->thread_count; t++) sampled += threads[t].sample_count > 0;
    EXPECT_GE(sampled, 2u);
    // Zones need a table slot, which the spinner got through the snapshot.
    EXPECT_GT(blob_ptr_count(&root->zones), 0u);
    ASSERT_EQ(blob_ptr_count(&root->zone_names), 1u);
    EXPECT_EQ(text_of(items<StringBlob>(root->zone_names, "StringBlob")[0]), "unregistered");
}

TEST(ProfilerCapture, a_full_sample_array_moves_with_its_samples_unchanged) {
    reset_profiler();
    std::atomic<int> stop{0};
    std::thread worker([&] {
        profiler_register_thread(9);
        busy_in_zones(&stop, "busy");
    });
    while (__atomic_load_n(&profiler_state()->thread_count, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    // Sampling as fast as the threads answer, until the first array of 4096 samples has moved.
    profile_start(1000000);
    const ProfilerSampling* s = profiler_state()->sampling;
    u64 deadline = os_now_ns() + 20000000000ull;
    while (__atomic_load_n(&s->sample_counts[0], __ATOMIC_ACQUIRE) < 4200 && os_now_ns() < deadline) os_sleep_us(10000);
    EXPECT_EQ(s->sample_capacities[0], 8192u);
    StopMemory memory;
    ProfileStopResult r = profile_stop(&memory.allocator);
    stop = 1;
    worker.join();
    check_header(r);
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
    ASSERT_EQ(root->thread_count, 1);
    const ProfileThreadBlob* thread = items<ProfileThreadBlob>(root->threads, "ProfileThreadBlob");
    ASSERT_GE(thread->sample_count, 4200u);
    const ProfileSampleBlob* samples = items<ProfileSampleBlob>(thread->samples, "ProfileSampleBlob");
    for (u32 i = 1; i < thread->sample_count; i++) {
        ASSERT_GE(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
        ASSERT_EQ(samples[i].thread_idx, 9) << i;
        ASSERT_GE(samples[i].depth, 1) << i;
    }
}

// Zones are written while their threads still end zones under new names (as at a stop, for the
// threads already past the running check): each zone keeps the very name it was recorded with.
TEST(ProfilerCapture, zones_written_while_threads_add_names_keep_their_names) {
    reset_profiler();
    const u32 kThreads = 4, kNames = 4000;
    std::atomic<u32> ready{0}, named{0};
    std::vector<std::thread> workers;
    for (u32 t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            profiler_register_thread((u8)(10 + t));
            ready++;
            while (!profiler_is_running()) std::this_thread::yield();
            // Zone i of thread index x is named "x-i": every zone brings a new name.
            for (u32 i = 0; i < kNames; i++) {
                char name[16];
                snprintf(name, sizeof name, "%u-%u", 10 + t, i);
                ProfilerZone z;
                profiler_zone_begin(&z, name);
                profiler_zone_end(&z);
                named++;
                for (int k = 0; k < 500; k++) __asm__ volatile("");
            }
        });
    }
    while (ready < kThreads) std::this_thread::yield();
    profile_start(1000);
    while (named < 200) std::this_thread::yield();
    ProfilerState* p = profiler_state();
    StopMemory memory;
    bool wrong = false;
    for (u32 round = 0; named < kThreads * kNames && round < 1000 && !wrong; round++) {
        TempScope scope = temp_scope_begin(memory.arena);
        Arena* build = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
        BlobBuilder b;
        blob_builder_init(&b, build, QV_MB(1));
        ProfileCaptureBlob* root = (ProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(ProfileCaptureBlob), 8);
        profiler_zones_write_blob(p->storages, kThreads, 0, &b, root);
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, &memory.allocator, &data, &size);
        arena_destroy(build);
        root = (ProfileCaptureBlob*)data;
        u32 zones = blob_ptr_count(&root->zones), name_count = blob_ptr_count(&root->zone_names);
        const ProfileZoneBlob* zb = items<ProfileZoneBlob>(root->zones, "ProfileZoneBlob");
        const u8* zt = items<u8>(root->zone_threads, "u8");
        const StringBlob* names = items<StringBlob>(root->zone_names, "StringBlob");
        u32 seen[256] = {};
        for (u32 i = 0; i < zones && !wrong; i++) {
            std::string expected = std::to_string(zt[i]) + "-" + std::to_string(seen[zt[i]]++);
            std::string got = zb[i].name_idx < name_count ? text_of(names[zb[i].name_idx]) : "(no name)";
            wrong = got != expected;
            EXPECT_EQ(got, expected) << "round " << round << ", zone " << i;
        }
        temp_scope_end(scope);
    }
    for (std::thread& w : workers) w.join();
    profile_stop(nullptr);
}

TEST(ProfilerCapture, frame_edges_and_an_empty_table) {
    struct Case {
        const char* name;
        std::vector<u32> marks;  // frame numbers marked before the stop
        u32 frame_count, hw_entries;
    } cases[] = {
        {"no mark", {}, 0, 0},
        {"one mark", {0}, 2, 1},
        {"three marks", {0, 1, 2}, 4, 3},
        // A frame number never marked lasted no time: it starts with the next marked one.
        {"frames 1 and 2 never marked", {0, 3}, 5, 4},
    };
    for (const Case& c : cases) {
        reset_profiler();
        profile_start(100);
        for (u32 frame : c.marks) profiler_frame_mark(frame);
        StopMemory memory;
        ProfileStopResult r = profile_stop(&memory.allocator);
        check_header(r);
        const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
        EXPECT_EQ(root->thread_count, 0) << c.name;
        EXPECT_EQ(root->threads.size, 0u) << c.name;
        EXPECT_EQ(root->frame_count, c.frame_count) << c.name;
        ASSERT_EQ(blob_ptr_count(&root->frame_timestamps), c.frame_count) << c.name;
        const u64* times = items<u64>(root->frame_timestamps, "u64");
        for (u32 i = 1; i < c.frame_count; i++) {
            bool marked = std::find(c.marks.begin(), c.marks.end(), i) != c.marks.end() || i == c.frame_count - 1;
            if (marked) {
                EXPECT_GE(times[i], times[i - 1]) << c.name << " " << i;
            } else {
                EXPECT_EQ(times[i], times[i + 1]) << c.name << " " << i;
            }
        }
        EXPECT_EQ(blob_ptr_count(&root->frame_hw_counters), c.hw_entries) << c.name;
        EXPECT_EQ(root->zones.size, 0u) << c.name;
    }
}

TEST(ProfilerCapture, stop_without_allocator_needs_room_in_the_temp_arena) {
    reset_profiler();
    std::thread t([] {
        Arena* temp = temp_arena_get(nullptr);
        {
            // Fits: the blob lives in the caller's temporary arena.
            profile_start(100);
            ProfileStopResult r = profile_stop(nullptr);
            check_header(r);
            EXPECT_GE((u8*)r.data, temp->buffer);
            EXPECT_LT((u8*)r.data, temp->buffer + temp->reserved);
        }
        // Room for the writer's own scratch memory but not for 20,000 zones of 25 bytes.
        profiler_register_thread(0);
        profile_start(100);
        for (u32 i = 0; i < 20000; i++) {
            ProfilerZone z;
            profiler_zone_begin(&z, "many");
            profiler_zone_end(&z);
        }
        TempScope scope = temp_scope_begin(temp);
        arena_push(temp, arena_remaining(temp) - QV_KB(128), 16, 0);
        TestLogCapture log;
        ProfileStopResult r = profile_stop(nullptr);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.size, 0u);
        bool said = false;
        for (const auto& line : log.lines)
            said |= line.message.find("capture does not fit the temp arena; pass profile_stop an allocator") !=
                    std::string::npos;
        EXPECT_TRUE(said);
        EXPECT_EQ(profiler_is_running(), 0u) << "the capture is released all the same";
        temp_scope_end(scope);
    });
    t.join();
}

TEST(ProfilerCapture, sampler_left_behind_after_the_join_timeout_keeps_its_arena) {
    reset_profiler();
    std::atomic<int> stop{0};
    std::thread worker([&] {
        profiler_register_thread(1);
        while (!stop) os_sleep_us(1000);
    });
    while (__atomic_load_n(&profiler_state()->thread_count, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    // At 1 hertz the sampler sleeps about a second between passes: the stop gives up on it at once.
    profile_start(1);
    os_sleep_us(50000);
    u32 sampler = profiler_state()->sampler_thread_id;
    profiler_state()->join_timeout_us = 1;
    StopMemory memory;
    ProfileStopResult r = profile_stop(&memory.allocator);
    check_header(r);
    // A new capture starts while the old sampler still sleeps; the old one must neither touch it
    // nor find its own arena gone when it wakes.
    profile_start(50);
    os_sleep_us(100000);
    ProfileStopResult second = profile_stop(&memory.allocator);
    check_header(second);
    u64 deadline = os_now_ns() + 3000000000ull;
    bool gone = false;
    while (!gone && os_now_ns() < deadline) {
        u32 ids[512];
        i32 n = os_thread_list(ids, 512);
        gone = true;
        for (i32 i = 0; i < n && i < 512; i++) gone &= ids[i] != sampler;
        if (!gone) os_sleep_us(20000);
    }
    EXPECT_TRUE(gone) << "the abandoned sampler ended by itself";
    stop = 1;
    worker.join();
}

// Sleeps in short steps until a counter another thread bumps has moved past a value.
void capture_race_wait_past(const std::atomic<u64>& counter, u64 value) {
    while (counter.load() <= value) os_sleep_us(50);
}

// Keeps the calling thread (and the threads it starts from now on) on the processor it runs on.
bool capture_race_pin() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Lets the calling thread run only when no other thread of its processor would.
bool capture_race_idle() {
    sched_param idle = {};
    return sched_setscheduler(0, SCHED_IDLE, &idle) == 0;
}

// Starts a capture and ends its sampler (which sleeps between passes at 500 hertz), so that the
// stop itself never waits unless it waits for the threads a test races it with.
void capture_race_start_unsampled() {
    profile_start(500);
    ProfilerSampling* s = profiler_state()->sampling;
    __atomic_store_n(&s->stop, 1u, __ATOMIC_RELEASE);
    while (__atomic_load_n(&s->owner, __ATOMIC_ACQUIRE) != PROFILER_SAMPLER_EXITED) os_sleep_us(50);
}

TEST(ProfilerCapture, frame_marks_on_another_thread_never_outlive_the_stop) {
    // The marking thread shares one processor with the stopping thread, so the stopper's wake-up
    // interrupts it wherever it is, often inside a mark, and it runs again when the stopper
    // sleeps. The sampler (sleeping between passes at 500 hertz) is ended first, so that the stop
    // itself never waits unless it waits for the mark.
    reset_profiler();
    std::thread stopper([] {
        ASSERT_TRUE(capture_race_pin());
        std::atomic<u64> marks{0};
        std::atomic<int> done{0};
        std::thread marker([&] {
            for (u32 frame = 0; !done.load(std::memory_order_relaxed); frame = (frame + 1) & 63) {
                profiler_frame_mark(frame);
                marks.fetch_add(1, std::memory_order_relaxed);
            }
        });
        StopMemory memory;
        for (u32 round = 0; round < 6; round++) {
            capture_race_start_unsampled();
            capture_race_wait_past(marks, marks.load() + 100);
            ProfileStopResult r = profile_stop(&memory.allocator);
            check_header(r);
            const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
            EXPECT_EQ(blob_ptr_count(&root->frame_timestamps), root->frame_count) << "round " << round;
            // A mark interrupted before the stop finishes now, with the capture's memory gone.
            capture_race_wait_past(marks, marks.load() + 100);
        }
        done = 1;
        marker.join();
    });
    stopper.join();
}

// A zone end under way when a capture stops belongs to that capture or to none: it never lands in
// the next one with the old capture's start and frame, or with a name the emptied name table lacks.
// The zone threads share one processor with the stopping thread and run only when nothing else
// would (SCHED_IDLE): the stopper's wake-up interrupts them wherever they are, often inside a zone
// end, and they run on only when the stopper waits, as the next start does for its sampler.
// Capture r marks frame r + 1 at its start: its zones carry that frame or 0.
TEST(ProfilerCapture, zone_ends_under_way_at_a_stop_stay_out_of_the_next_capture) {
    reset_profiler();
    std::thread stopper([] {
        ASSERT_TRUE(capture_race_pin());
        std::atomic<u64> zones{0};
        std::atomic<int> done{0};
        std::vector<std::thread> zoners;
        for (u32 t = 0; t < 8; t++) {
            zoners.emplace_back([&] {
                ASSERT_TRUE(capture_race_idle());
                // Two names in turn: each end looks its name up in the table.
                for (u32 i = 0; !done.load(std::memory_order_relaxed); i++) {
                    ProfilerZone z;
                    profiler_zone_begin(&z, i & 1 ? "race zone b" : "race zone a");
                    profiler_zone_end(&z);
                    zones.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        StopMemory memory;
        u32 wrong = 0;
        for (u32 round = 0; round < 8 && !wrong; round++) {
            profiler_snapshot_threads();
            capture_race_start_unsampled();
            profiler_frame_mark(round + 1);
            capture_race_wait_past(zones, zones.load() + 200);
            TempScope scope = temp_scope_begin(memory.arena);
            ProfileStopResult r = profile_stop(&memory.allocator);
            check_header(r);
            const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
            u32 count = blob_ptr_count(&root->zones), names = blob_ptr_count(&root->zone_names);
            const ProfileZoneBlob* zb = items<ProfileZoneBlob>(root->zones, "ProfileZoneBlob");
            const StringBlob* texts = items<StringBlob>(root->zone_names, "StringBlob");
            EXPECT_GE(count, 1u) << "round " << round;
            for (u32 i = 0; i < count; i++) {
                const ProfileZoneBlob& z = zb[i];
                bool named = z.name_idx < names && text_of(texts[z.name_idx]).rfind("race zone ", 0) == 0;
                bool framed = z.frame_number == 0 || z.frame_number == round + 1;
                if (named && framed) continue;
                if (wrong++ < 3)
                    ADD_FAILURE() << "round " << round << ", zone " << i << " of " << count << ": frame "
                                  << z.frame_number << ", name " << z.name_idx << " of " << names;
            }
            temp_scope_end(scope);
        }
        done = 1;
        for (std::thread& z : zoners) z.join();
    });
    stopper.join();
}

// Threads entering the table while a capture stops are entered whole, in the capture that ends
// (whose table is then emptied) or in the next one: the emptied table holds no entry past its
// count, and the refusal of an entry to a full table does not take the count below zero. The
// registering threads share one processor with the stopper and run only when it waits, as above.
TEST(ProfilerCapture, threads_entering_the_table_at_a_stop_enter_it_whole) {
    reset_profiler();
    std::thread stopper([] {
        ASSERT_TRUE(capture_race_pin());
        const u32 k_registrants = 4;
        std::atomic<u64> entries{0};
        std::atomic<u32> held{0};
        std::atomic<int> done{0}, hold{0};
        std::vector<std::thread> registrants;
        for (u32 t = 0; t < k_registrants; t++) {
            registrants.emplace_back([&, t] {
                ASSERT_TRUE(capture_race_idle());
                while (!done.load()) {
                    if (hold.load()) {
                        held++;
                        while (hold.load()) os_sleep_us(50);
                        held--;
                    }
                    // The table fills within a capture's first entries; later ones are refused.
                    profiler_register_thread((u8)t);
                    entries.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        StopMemory memory;
        ProfilerState* p = profiler_state();
        for (u32 round = 0; round < 8; round++) {
            capture_race_start_unsampled();
            capture_race_wait_past(entries, entries.load() + 300);
            TempScope scope = temp_scope_begin(memory.arena);
            check_header(profile_stop(&memory.allocator));
            temp_scope_end(scope);
            hold = 1;
            while (held.load() < k_registrants) os_sleep_us(50);
            u32 count = __atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE);
            u32 stale = 0;
            for (u32 i = count; i < QV_PROFILER_THREADS; i++) stale += p->thread_ids[i] != 0;
            hold = 0;
            // A count past the table would leave the next stop waiting for entries never filled.
            EXPECT_LE(count, QV_PROFILER_THREADS) << "round " << round;
            EXPECT_EQ(stale, 0u) << "round " << round << ": entries past the count of " << count;
            if (count > QV_PROFILER_THREADS || stale) break;
        }
        done = 1;
        hold = 0;
        for (std::thread& r : registrants) r.join();
    });
    stopper.join();
    reset_profiler();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, f)) out += buffer;
    pclose(f);
    return out;
}

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

struct Range {
    u64 start = 0, end = 0;
};

// The child's run: its functions' address ranges and, per function, the worker's samples whose
// interrupted instruction lies in it.
struct ChildRun {
    std::map<std::string, Range> ranges;
    std::map<std::string, u32> leaf;
    u32 worker_samples = 0;
    u32 zone_names = 0;
    u32 frame_count = 0;
};

void run_child(const std::string& prefix, ChildRun* out) {
    std::string blob_path = testing::TempDir() + "qv_profile_child_" + std::to_string(getpid()) + ".qvcapture";
    std::string text = run(prefix + QV_PROFILE_CHILD + " " + blob_path + " 500 1000");
    std::istringstream lines(text);
    std::string name, start, end;
    while (lines >> name >> start >> end)
        out->ranges[name] = {strtoull(start.c_str(), nullptr, 16), strtoull(end.c_str(), nullptr, 16)};
    ASSERT_EQ(out->ranges.size(), 2u) << text;
    std::vector<u8> blob = read_file(blob_path);
    unlink(blob_path.c_str());
    ASSERT_GE(blob.size(), sizeof(ProfileCaptureBlob));
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)blob.data();
    ASSERT_EQ(root->header.asset_size, blob.size());
    ASSERT_EQ(root->header.layout_hash, 2u);
    const ProfileThreadBlob* threads = items<ProfileThreadBlob>(root->threads, "ProfileThreadBlob");
    const ProfileThreadBlob* worker = nullptr;
    for (u32 t = 0; t < root->thread_count; t++)
        if (threads[t].thread_idx == 1) worker = &threads[t];
    ASSERT_NE(worker, nullptr);
    out->worker_samples = worker->sample_count;
    const ProfileSampleBlob* samples = items<ProfileSampleBlob>(worker->samples, "ProfileSampleBlob");
    for (u32 i = 0; i < worker->sample_count; i++) {
        if (samples[i].depth == 0) continue;
        u64 pc = items<u64>(samples[i].frames, "u64")[0];
        for (const auto& [fn, range] : out->ranges)
            if (pc >= range.start && pc < range.end) out->leaf[fn]++;
    }
    out->zone_names = blob_ptr_count(&root->zone_names);
    out->frame_count = root->frame_count;
}

TEST(ProfilerCapture, child_program_hottest_function_holds_its_samples) {
    ChildRun child;
    ASSERT_NO_FATAL_FAILURE(run_child("", &child));
    // About 500 samples in a second; a loaded machine gives fewer, as the busy worker answers only
    // when it gets a processor.
    EXPECT_GE(child.worker_samples, 50u);
    u32 hot = child.leaf["profile_child_hot"], warm = child.leaf["profile_child_warm"];
    EXPECT_GT(hot, warm * 3 / 2) << "hot " << hot << ", warm " << warm;
    EXPECT_GE(hot + warm, child.worker_samples * 3 / 4) << "the worker runs almost only these two";
    // The zones around them and the frame marks were captured with the samples.
    EXPECT_EQ(child.zone_names, 2u);
    EXPECT_GE(child.frame_count, 20u);
}

// perf, run as a black box where the machine lets it sample, must find the same hottest function.
TEST(ProfilerCapture, child_program_hottest_function_agrees_with_perf) {
    // A folder of the test's own: perf keeps the probe's recording beside the next one as ".old".
    // Without its build-id cache, which it keeps in the user's ~/.debug (the report reads the
    // binaries where they are).
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_profile_child"));
    std::string data = dir / "child.perf";
    std::string record = "perf record -q --no-buildid-cache -e cpu-clock ";
    std::string probe = run(record + "-o " + data + " -- true 2>&1 && echo recorded");
    if (probe.find("recorded") == std::string::npos) GTEST_SKIP() << "perf cannot record here: " << probe;
    ChildRun child;
    ASSERT_NO_FATAL_FAILURE(run_child(record + "-F 997 -o " + data + " -- ", &child));
    std::string report = run("perf report -i " + data + " --stdio --sort symbol 2>/dev/null");
    // The first user-space line ("[.]") of the report, sorted by share, names perf's hottest symbol.
    std::istringstream lines(report);
    std::string line, perf_top;
    while (perf_top.empty() && std::getline(lines, line)) {
        size_t at = line.find("[.] ");
        if (line.empty() || line[0] == '#' || at == std::string::npos) continue;
        std::istringstream words(line.substr(at + 4));
        words >> perf_top;
    }
    std::string ours = child.leaf["profile_child_hot"] >= child.leaf["profile_child_warm"] ? "profile_child_hot"
                                                                                           : "profile_child_warm";
    EXPECT_EQ(perf_top, ours) << report.substr(0, 2000);
}

}  // namespace
