// Tests of profiler zones, frame marks and the lane runtime's zone table.
#include "lib/profiler/profiler_zones.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/lane_barrier.h"
#include "os/os_time.h"

namespace {

// Starts and ends a pretend capture around each test: the capture code itself lives elsewhere,
// so the tests set the running flag and clear the thread table as it would.
struct Capture {
    Capture() {
        ProfilerState* s = profiler_state();
        s->thread_count = 0;
        s->table_generation++;
        s->reference_time = os_now_ns();
        s->frame = 0;
        s->frame_count = 0;
        for (ProfilerZoneStorage& st : s->storages) {
            st.count = 0;
            st.dropped = 0;
            st.exhausted = 0;
            if (st.committed) {
                ProfilerZoneNameTable* t = (ProfilerZoneNameTable*)st.base;
                memset(t->slots, 0, sizeof t->slots);
                t->count = 0;
                t->bytes_used = 0;
            }
        }
        __atomic_store_n(&s->running, 1u, __ATOMIC_RELEASE);
    }
    ~Capture() {
        ProfilerState* s = profiler_state();
        __atomic_store_n(&s->running, 0u, __ATOMIC_RELEASE);
        s->thread_count = 0;
        s->table_generation++;
    }
};

std::string record_name(const ProfilerZoneStorage* st, const ProfilerZoneRecord* r) {
    const ProfilerZoneNameTable* t = (const ProfilerZoneNameTable*)st->base;
    const ProfilerNameEntry& e = t->entries[r->name_index];
    return std::string(t->bytes + e.offset, e.length);
}

TEST(ProfilerZones, nothing_is_recorded_without_a_capture) {
    ProfilerZone z;
    z.start = 123;
    profiler_zone_begin(&z, "idle");
    EXPECT_EQ(z.start, 0u);
    profiler_zone_end(&z);
    profiler_frame_mark(5);
    EXPECT_EQ(profiler_state()->frame, 0u);
}

TEST(ProfilerZones, registered_threads_record_nested_zones_in_end_order) {
    std::thread t([] {
        Capture capture;
        ProfilerZone unregistered;
        profiler_zone_begin(&unregistered, "early");
        EXPECT_EQ(unregistered.start, 0u) << "not in the table yet";
        profiler_register_thread(7);
        ASSERT_EQ(profiler_thread_slot(), 0) << "the generation change invalidates the cached miss";
        profiler_frame_mark(3);
        ProfilerZone outer, inner;
        profiler_zone_begin(&outer, "outer");
        std::string long_name(200, 'x');
        profiler_zone_begin(&inner, long_name.c_str());
        EXPECT_EQ(inner.name_length, 127u);
        EXPECT_EQ(inner.thread_index, 7);
        profiler_zone_end(&inner);
        profiler_zone_end(&outer);
        const ProfilerZoneStorage* st = &profiler_state()->storages[0];
        ASSERT_EQ(st->count, 2u);
        EXPECT_EQ(record_name(st, &st->records[0]), std::string(127, 'x'));
        EXPECT_EQ(record_name(st, &st->records[1]), "outer");
        EXPECT_EQ(st->records[1].frame, 3u);
        EXPECT_GE(st->records[1].duration, st->records[0].duration);
        // A storage keeps what it committed across captures: an earlier capture in this process may have grown it.
        EXPECT_GE(st->committed, QV_MB(3));

        profiler_frame_mark(QV_PROFILER_FRAMES);
        EXPECT_EQ(profiler_state()->frame, QV_PROFILER_FRAMES);
        EXPECT_EQ(profiler_state()->frame_count, 4u) << "a frame past the table is not a recorded frame";
    });
    t.join();
}

// A zone begun in one capture and ended in the next counts as begun at the second's start: its
// storage takes the thread index the thread has now, and the zone starts at 0 in frame 0 and lasts
// from there to its end. Its begin mark belongs to the first capture's counter events, which the
// second one dropped: the record keeps no marks, so its counters come out zero instead of counting
// from another mark. So does a zone whose begin was interrupted after reading the first capture's
// frame and read its begin time only once the second had started.
TEST(ProfilerZones, zone_ended_in_the_next_capture_takes_that_captures_thread_and_start) {
    struct Case {
        const char* name;
        bool begun_after_the_start;  // else begun long before it: as early as a time can be
    } cases[] = {{"begun before the start", false}, {"begin time read after the start", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::thread t([&] {
            ProfilerZone early;
            {
                Capture capture;
                profiler_register_thread(5);
                profiler_frame_mark(7);
                profiler_zone_begin(&early, "early");
                // The mark a thread with a counter slot takes (this machine may have no counters).
                early.begin_mark.ticks = 12345;
                early.begin_mark.counter_slot = 0;
                early.start = 1;
            }
            Capture capture;
            profiler_register_thread(2);
            if (k.begun_after_the_start) early.start = os_now_ns();
            profiler_zone_end(&early);
            const ProfilerZoneStorage* st = &profiler_state()->storages[0];
            ASSERT_EQ(st->count, 1u);
            EXPECT_EQ(record_name(st, &st->records[0]), "early");
            EXPECT_EQ(st->thread_index, 2);
            EXPECT_EQ(st->records[0].start, 0u);
            EXPECT_LE(st->records[0].duration, os_now_ns() - profiler_state()->reference_time)
                << "the zone ends when it ended, not as long after the start as it ran before it";
            EXPECT_EQ(st->records[0].frame, 0u) << "the earlier capture's frame is not kept";
            EXPECT_EQ(st->records[0].counters[0], 0u) << "the earlier capture's begin mark is not kept";
            EXPECT_EQ(st->records[0].counters[2], 0u);
        });
        t.join();
    }
}

// The begin, the end and the capture's start may be read on cores whose clocks differ a little:
// an end that reads earlier than the time it is measured from gives a zone of no length, never
// one of about 2^64 ns.
TEST(ProfilerZones, end_read_before_its_start_lasts_nothing) {
    struct Case {
        const char* name;
        u64 start_ahead_ns;      // added to the begin time
        u64 reference_ahead_ns;  // added to the capture's start; the zone then began before it
        u64 start;               // the record's start: ns after the capture's start
    } cases[] = {
        {"begin read after the end", 1000000000ull, 0, 1000000000ull},
        {"capture start read after the end", 0, 1000000000ull, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::thread t([&] {
            Capture capture;
            profiler_register_thread(1);
            ProfilerState* s = profiler_state();
            ProfilerZone z;
            profiler_zone_begin(&z, "skewed");
            u64 ref = s->reference_time;
            z.start = ref + k.start_ahead_ns;
            s->reference_time = ref + k.reference_ahead_ns;
            profiler_zone_end(&z);
            const ProfilerZoneStorage* st = &s->storages[0];
            ASSERT_EQ(st->count, 1u);
            EXPECT_EQ(st->records[0].start, k.start);
            EXPECT_EQ(st->records[0].duration, 0u);
        });
        t.join();
    }
}

TEST(ProfilerZones, installed_table_gives_lane_barrier_waits_a_zone) {
    profiler_lane_zones_install();
    static LaneBarrier barrier;
    std::thread t([] {
        Capture capture;
        profiler_register_thread(3);
        // The other thread arrives only after this one did, so this one is the waiter.
        std::thread late([] {
            while (__atomic_load_n(&barrier.arrivals, __ATOMIC_ACQUIRE) != 1) cpu_pause();
            lane_barrier_all(&barrier, 2);
        });
        lane_barrier_all(&barrier, 2);
        late.join();
        const ProfilerZoneStorage* st = &profiler_state()->storages[0];
        ASSERT_EQ(st->count, 1u);
        EXPECT_EQ(record_name(st, &st->records[0]), "lane_barrier_wait");
    });
    t.join();
}

TEST(ProfilerZones, repeated_and_alternating_names_keep_their_indexes_across_captures) {
    std::thread t([] {
        const ProfilerZoneStorage* st = &profiler_state()->storages[0];
        auto zone = [](const char* name) {
            ProfilerZone z;
            profiler_zone_begin(&z, name);
            profiler_zone_end(&z);
        };
        {
            Capture capture;
            profiler_register_thread(0);
            for (const char* name : {"alpha", "alpha", "beta", "alpha", "alphabet"}) zone(name);
            ASSERT_EQ(st->count, 5u);
            const u32 expected[] = {0, 0, 1, 0, 2};
            for (u32 i = 0; i < 5; i++) EXPECT_EQ(st->records[i].name_index, expected[i]) << i;
            EXPECT_EQ(record_name(st, &st->records[4]), "alphabet");
        }
        {
            // The next capture's table starts empty: its first name gets index 0 again.
            Capture capture;
            profiler_register_thread(0);
            for (const char* name : {"beta", "alphabet", "alphabet"}) zone(name);
            ASSERT_EQ(st->count, 3u);
            EXPECT_EQ(record_name(st, &st->records[0]), "beta");
            EXPECT_EQ(st->records[0].name_index, 0u);
            EXPECT_EQ(record_name(st, &st->records[1]), "alphabet");
            EXPECT_EQ(st->records[2].name_index, 1u);
        }
    });
    t.join();
}

TEST(ProfilerZones, name_table_holds_4096_names) {
    std::vector<u8> memory(sizeof(ProfilerZoneNameTable));
    ProfilerZoneNameTable* t = (ProfilerZoneNameTable*)memory.data();
    for (u32 i = 0; i < QV_PROFILER_NAMES; i++) {
        std::string name = "zone " + std::to_string(i);
        ASSERT_EQ(profiler_zone_name_intern(t, name.data(), (u32)name.size()), (i32)i);
    }
    EXPECT_EQ(profiler_zone_name_intern(t, "one more", 8), -1);
    EXPECT_EQ(profiler_zone_name_intern(t, "zone 17", 7), 17) << "known names still resolve";
}

TEST(ProfilerZones, thread_table_keeps_255_entries_and_indexes) {
    Capture capture;
    std::thread other([] { profiler_register_thread(0); });
    other.join();
    for (u32 i = 1; i < 256; i++) profiler_register_thread((u8)i);  // the 256th is refused
    EXPECT_EQ(profiler_state()->thread_count, 255u);
    EXPECT_EQ(profiler_thread_slot_uncached(), 1) << "this thread's first entry";
    EXPECT_EQ(profiler_free_thread_index(0), 0);
    EXPECT_EQ(profiler_free_thread_index(255), 255) << "no room left below 255 means 255";
}

}  // namespace
