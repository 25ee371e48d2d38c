// Tests of background file reads.
#include "os/os_async_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/os_file.h"
#include "os/os_memory.h"
#include "os/os_user_files.h"
#include "os_test_util.h"

// Repeats short waits until the state leaves OS_READ_PENDING. After 100000 rounds it gives up and
// returns OS_READ_PENDING, so a stuck read fails the caller's comparison instead of looping
// forever.
static u32 wait_final(OsReadRequest r) {
    u32 state = OS_READ_PENDING;
    for (int i = 0; i < 100000 && state == OS_READ_PENDING; i++) state = os_read_wait(r, 100);
    return state;
}

TEST(OsAsyncRead, whole_file_reads_hand_over_their_buffers) {
    TempDir dir;
    std::string p = dir / "data.bin";
    std::string content(200000, 0);
    // The bytes step by 7 modulo 256, so the pattern repeats only after 256 bytes and a misplaced
    // piece is likely to show. Zero bytes occur in it, which is why the comparisons below build
    // strings from an explicit size.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 7);
    ASSERT_EQ(os_write_file(p.c_str(), content.data(), content.size()), 1u);
    TestArena arena;

    OsReadRequest queued = os_start_read_file(p.c_str());
    ASSERT_NE(queued, nullptr);
    ASSERT_EQ(wait_final(queued), (u32)OS_READ_DONE);
    EXPECT_EQ(os_read_size(queued), content.size());
    // The byte count belongs to ranged reads: a whole-file read keeps OS_READ_UNKNOWN here even
    // when done, and tells its length through os_read_size.
    EXPECT_EQ(os_read_bytes(queued), OS_READ_UNKNOWN);
    OsFileData d = {};
    // A successful take passes the buffer to the caller, who frees it with the same size. No
    // os_read_release follows a successful take in this test.
    ASSERT_EQ(os_read_take(queued, &d), 1u);
    EXPECT_EQ(std::string((char*)d.data, d.size), content);
    os_free(d.data, d.size);

    OsReadRequest copied = os_start_read_file(p.c_str());
    ASSERT_EQ(wait_final(copied), (u32)OS_READ_DONE);
    // The result goes to the arena this time, so no os_free follows.
    ASSERT_EQ(os_read_take_copy(copied, &d, arena.get()), 1u);
    EXPECT_EQ(std::string((char*)d.data, d.size), content);

    OsReadRequest pooled = os_start_read_file_v2(p.c_str(), arena.get());
    ASSERT_EQ(wait_final(pooled), (u32)OS_READ_DONE);
    EXPECT_EQ(os_read_take_copy(pooled, &d, arena.get()), 0u);  // not a page-memory read
    // The refused copy must leave the request usable, since the same handle is taken here.
    ASSERT_EQ(os_read_take(pooled, &d), 1u);
    EXPECT_EQ(std::string((char*)d.data, d.size), content);

    OsReadRequest deferred = os_start_read_file_deferred(p.c_str(), arena.get());
    ASSERT_NE(deferred, nullptr);
    ASSERT_EQ(wait_final(deferred), (u32)OS_READ_DONE);
    ASSERT_EQ(os_read_take(deferred, &d), 1u);
    EXPECT_EQ(std::string((char*)d.data, d.size), content);
}

TEST(OsAsyncRead, empty_and_missing_files) {
    TempDir dir;
    std::string empty = dir / "empty", missing = dir / "missing";
    ASSERT_EQ(os_write_file(empty.c_str(), nullptr, 0), 1u);
    TestArena arena;
    // The initializers start all five reads before the loop looks at the first one, so the
    // requests are outstanding side by side.
    struct Case {
        const char* what;
        OsReadRequest request;
        u32 state;
    } cases[] = {
        {"queued empty", os_start_read_file(empty.c_str()), OS_READ_FAILED},  // no page block of 0 bytes
        {"pooled empty", os_start_read_file_v2(empty.c_str(), arena.get()), OS_READ_DONE},
        {"queued missing", os_start_read_file(missing.c_str()), OS_READ_FAILED},
        {"pooled missing", os_start_read_file_v2(missing.c_str(), arena.get()), OS_READ_FAILED},
        {"deferred missing", os_start_read_file_deferred(missing.c_str(), arena.get()), OS_READ_FAILED},
    };
    for (const Case& c : cases) {
        // A missing file still gives a handle; the failure is told by the state, not by a null
        // request.
        ASSERT_NE(c.request, nullptr) << c.what;
        EXPECT_EQ(wait_final(c.request), c.state) << c.what;
        if (c.state == OS_READ_DONE) {
            EXPECT_EQ(os_read_size(c.request), 0u);
        }
        // Failed requests are released like finished ones, as no take has ended them.
        os_read_release(c.request);
    }
    // A null request counts as failed and may be released, so the result of a refused start can be
    // passed on without a check.
    EXPECT_EQ(os_read_poll(nullptr), (u32)OS_READ_FAILED);
    EXPECT_EQ(os_read_wait(nullptr, 0), (u32)OS_READ_FAILED);
    os_read_release(nullptr);
}

TEST(OsAsyncRead, ranges_stop_at_the_end_of_the_file) {
    TempDir dir;
    std::string p = dir / "r";
    ASSERT_EQ(os_write_file(p.c_str(), "0123456789", 10), 1u);
    char buf[16] = {};
    // Offset 10 is exactly the end of the ten-byte file. That is a finished read of 0 bytes, not a
    // failure.
    OsReadRequest past = os_start_read_file_range(p.c_str(), 10, 4, buf);
    ASSERT_NE(past, nullptr);
    EXPECT_EQ(os_read_bytes(past), 0u);  // done at once
    EXPECT_EQ(os_read_poll(past), (u32)OS_READ_DONE);
    os_read_release(past);

    // Bytes 7 to 14 are asked for, but the file ends after byte 9, so 10 - 7 = 3 bytes arrive.
    OsReadRequest across = os_start_read_file_range(p.c_str(), 7, 8, buf);
    ASSERT_EQ(wait_final(across), (u32)OS_READ_DONE);
    EXPECT_EQ(os_read_bytes(across), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    OsFileData d;
    EXPECT_EQ(os_read_take(across, &d), 0u);  // ranged reads own no buffer
    os_read_release(across);

    // A length of 0 or a null buffer is refused with a null handle, unlike the missing file below,
    // which gives a handle in the failed state.
    EXPECT_EQ(os_start_read_file_range(p.c_str(), 0, 0, buf), nullptr);
    EXPECT_EQ(os_start_read_file_range(p.c_str(), 0, 4, nullptr), nullptr);
    OsReadRequest missing = os_start_read_file_range((dir / "none").c_str(), 0, 4, buf);
    // Polled once with no wait before it: the failure must already be known when the start
    // returns.
    EXPECT_EQ(os_read_poll(missing), (u32)OS_READ_FAILED);
    os_read_release(missing);
}

TEST(OsAsyncRead, user_file_entries_read_their_path_and_refuse_folders) {
    TempDir dir;
    std::string p = dir / "dropped.bin";
    ASSERT_EQ(os_write_file(p.c_str(), "abcdef", 6), 1u);
    char buf[8] = {};
    // "dropped.bin" has 11 characters, so the first field points at the last component inside p.
    // Both pointers borrow p's storage, and p must stay unchanged while the entry is in use.
    OsUserFile file = {p.c_str() + p.size() - 11, p.c_str(), 6, 0, 0};
    // Three bytes from offset 2 of "abcdef" are "cde".
    OsReadRequest r = os_start_read_range_entry(&file, 2, 3, buf);
    ASSERT_EQ(wait_final(r), (u32)OS_READ_DONE);
    EXPECT_EQ(std::string(buf, 3), "cde");
    os_read_release(r);

    // The folder has a path that exists and the last field set; no_path has that field clear and a
    // null path. Each entry thus gives its own reason to be refused.
    OsUserFile folder = {"x", dir.path.c_str(), 0, 0, 1};
    OsUserFile no_path = {"x", nullptr, 0, 0, 0};
    EXPECT_EQ(os_start_read_range_entry(&folder, 0, 3, buf), nullptr);
    EXPECT_EQ(os_start_read_range_entry(&no_path, 0, 3, buf), nullptr);
    EXPECT_EQ(os_start_read_range_entry(nullptr, 0, 3, buf), nullptr);
}

TEST(OsAsyncRead, one_poll_completes_every_finished_queued_read) {
    TempDir dir;
    std::string p = dir / "r";
    ASSERT_EQ(os_write_file(p.c_str(), "abcdef", 6), 1u);
    char a[4], b[4];
    OsReadRequest ra = os_start_read_file_range(p.c_str(), 0, 3, a);
    OsReadRequest rb = os_start_read_file_range(p.c_str(), 3, 3, b);
    // Only ra is polled; rb's completion is collected on the way.
    for (int i = 0; i < 100000 && os_read_bytes(rb) == OS_READ_UNKNOWN; i++) {
        // The result is ignored because the loop watches rb, which is neither polled nor waited
        // on. The pauses bound the loop: 100000 rounds of at least 50 microseconds are 5 seconds
        // or more.
        os_read_poll(ra);
        usleep(50);
    }
    EXPECT_EQ(os_read_bytes(rb), 3u);
    EXPECT_EQ(std::string(b, 3), "def");
    // The loop ends on rb alone, so ra may still be pending and gets its own wait.
    EXPECT_EQ(wait_final(ra), (u32)OS_READ_DONE);
    os_read_release(ra);
    os_read_release(rb);
}

TEST(OsAsyncRead, waiting_on_a_queued_read_returns_once_it_is_done) {
    TempDir dir;
    std::string p = dir / "r";
    ASSERT_EQ(os_write_file(p.c_str(), "abcdef", 6), 1u);
    // Both queued forms, waited on without a limit: the wait ends with the read, not the limit.
    char buf[4] = {};
    // Both reads start before the first wait, so the second may already be finished when its turn
    // comes. The wait must return in that case too.
    OsReadRequest requests[] = {os_start_read_file(p.c_str()), os_start_read_file_range(p.c_str(), 2, 3, buf)};
    for (OsReadRequest r : requests) {
        ASSERT_NE(r, nullptr);
        // The thread holds its own reference to the promise. If it is detached below, it can still
        // set the value after this function has returned.
        auto state = std::make_shared<std::promise<u32>>();
        std::future<u32> waited = state->get_future();
        std::thread waiter([state, r] { state->set_value(os_read_wait(r, ~0ull)); });
        // The time limit sits on the future, not on os_read_wait, which is given the largest
        // possible limit and would otherwise hang the test with it.
        if (waited.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            waiter.detach();  // still asleep: the request cannot be released under it
            FAIL() << "os_read_wait did not return once the read was done";
        }
        waiter.join();
        EXPECT_EQ(waited.get(), (u32)OS_READ_DONE);
        os_read_release(r);
    }
    EXPECT_EQ(std::string(buf, 3), "cde");
}

// The three reads whose file is opened on the caller's thread, of path (the range into buf).
struct CallerStart {
    const char* what;
    std::function<OsReadRequest()> start;
};
// The lambdas copy the path string but only the pointers to the arena and buf, which must outlive
// them. Nothing is opened until start is called, so the caller chooses the thread that opens the
// file.
static std::vector<CallerStart> caller_thread_starts(const std::string& path, TestArena* arena, char* buf, u32 size) {
    return {
        {"queued whole file", [=] { return os_start_read_file(path.c_str()); }},
        {"pooled whole file", [=] { return os_start_read_file_v2(path.c_str(), arena->get()); }},
        {"range", [=] { return os_start_read_file_range(path.c_str(), 0, size, buf); }},
    };
}

TEST(OsAsyncRead, a_fifo_started_from_the_calling_thread_fails_without_blocking_it) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TestArena arena;
    char buf[4];
    for (const CallerStart& c : caller_thread_starts(fifo, &arena, buf, sizeof buf)) {
        // No writer ever comes: a start that waits for one never returns on its own.
        std::promise<OsReadRequest> started;
        std::future<OsReadRequest> request = started.get_future();
        // The start runs on a thread of its own so that this one can time it. The thread uses
        // started and c by reference and therefore has to be joined before the round ends.
        std::thread caller([&] { started.set_value(c.start()); });
        bool returned = request.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // A reading open blocked on a fifo returns once a writer opens it. O_NONBLOCK keeps this
        // open from blocking in turn if no reader is there; without the step, the join below could
        // wait forever.
        if (!returned) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck start go
        caller.join();
        EXPECT_TRUE(returned) << c.what << ": the start waited for a writer";
        OsReadRequest r = request.get();
        ASSERT_NE(r, nullptr) << c.what;
        // The start does not block and does not return null either: the refusal of the fifo shows
        // up as a failed read.
        EXPECT_EQ(wait_final(r), (u32)OS_READ_FAILED) << c.what;
        os_read_release(r);
    }
}

// A regular file another process holds a lease on is read as any reader reads it: its open waits
// for the holder to let the lease go, where an open that never waits would fail the read.
TEST(OsAsyncRead, a_leased_file_started_from_the_calling_thread_is_read_once_the_lease_goes) {
    TempDir dir;
    std::string leased = dir / "leased";
    ASSERT_EQ(os_write_file(leased.c_str(), "leased", 6), 1u);
    TestArena arena;
    char buf[6];
    for (const CallerStart& c : caller_thread_starts(leased, &arena, buf, sizeof buf)) {
        // Each start gets a fresh holder, because the read before it made the previous one let its
        // lease go.
        LeaseHolder holder(leased);
        // Without a lease the open would have nothing to wait for, and the round would prove
        // nothing.
        ASSERT_TRUE(holder.holding) << "no write lease could be taken here";
        OsReadRequest r = c.start();
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(wait_final(r), (u32)OS_READ_DONE) << c.what;
        os_read_release(r);
    }
    // Only the range start writes to buf, so one check after the loop is enough. The whole-file
    // reads are judged by their state and released with their buffers untaken.
    EXPECT_EQ(std::string(buf, sizeof buf), "leased");
}

TEST(OsAsyncRead, pooled_wait_of_zero_returns_while_pending) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TestArena arena;
    // The worker blocks opening the fifo until a writer comes: the read stays pending.
    OsReadRequest r = os_start_read_file_deferred(fifo.c_str(), arena.get());
    ASSERT_NE(r, nullptr);
    // A limit of 0 only looks at the state; the next wait has a limit that runs out. Both must
    // report a pending read, not a failed one.
    EXPECT_EQ(os_read_wait(r, 0), (u32)OS_READ_PENDING);
    EXPECT_EQ(os_read_wait(r, 2000), (u32)OS_READ_PENDING);
    int w = -1;
    for (int i = 0; i < 5000 && w < 0; i++) {
        // A nonblocking open for writing fails while no reader is at the fifo. The worker may not
        // have reached its own open yet, so this retries, for 5 seconds or more in all.
        w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w < 0) usleep(1000);
    }
    ASSERT_GE(w, 0);
    close(w);
    EXPECT_EQ(wait_final(r), (u32)OS_READ_FAILED);  // a fifo is not a file to read whole
    os_read_release(r);
}

TEST(OsAsyncRead, releasing_pending_reads_and_reads_from_many_threads) {
    TempDir dir;
    std::string big = dir / "big", small = dir / "small";
    // 4 << 20 is 4194304 bytes, large enough that a read is likely to be still under way when it
    // is released.
    std::string content(4 << 20, 'q');
    ASSERT_EQ(os_write_file(big.c_str(), content.data(), content.size()), 1u);
    ASSERT_EQ(os_write_file(small.c_str(), "0123456789abcdef", 16), 1u);
    // Released while still reading: the slots come back only once nothing touches them.
    for (int i = 0; i < 16; i++) os_read_release(os_start_read_file(big.c_str()));

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no lock; they are read after the
    // joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; i++) {
                char buf[8] = {};
                // Offsets run from 0 to 7, so 8 bytes always fit in the 16-byte file. For t = 3
                // and i = 6 the offset is 9 % 8 = 1 and "12345678" is expected.
                u32 offset = (u32)((t + i) % 8);
                OsReadRequest r = os_start_read_file_range(small.c_str(), offset, 8, buf);
                if (!r) {
                    failures[t]++;
                    continue;
                }
                // This drops 33 of each thread's 100 reads (i = 2, 5, up to 98), so releases of
                // unread requests mix with the other threads' starts and waits.
                if (i % 3 == 2) {
                    os_read_release(r);  // dropped unread
                    continue;
                }
                u32 state = wait_final(r);
                if (state != OS_READ_DONE || os_read_bytes(r) != 8 ||
                    std::string(buf, 8) != std::string("0123456789abcdef").substr(offset, 8))
                    failures[t]++;
                os_read_release(r);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(failures[t], 0) << t;
}

TEST(OsAsyncRead, releasing_pending_pooled_reads_waits_for_the_worker) {
    TempDir dir;
    std::string big = dir / "big";
    std::string content(1 << 20, 'p');
    ASSERT_EQ(os_write_file(big.c_str(), content.data(), content.size()), 1u);
    TestArena arena;
    // Released at once, while the pool still reads: each release must wait for its worker and
    // come back, and the slot it frees must not be finished by that worker afterwards.
    for (int i = 0; i < 16; i++) {
        os_read_release(os_start_read_file_v2(big.c_str(), arena.get()));
        os_read_release(os_start_read_file_deferred(big.c_str(), arena.get()));
        char buf[4] = {};
        // This read may be given a slot that was just freed. A late finish by the old worker would
        // then show as a wrong state, count or content here.
        OsReadRequest next = os_start_read_file_range(big.c_str(), 0, 4, buf);
        ASSERT_NE(next, nullptr);
        ASSERT_EQ(wait_final(next), (u32)OS_READ_DONE);
        EXPECT_EQ(std::string(buf, 4), "pppp");
        os_read_release(next);
    }
}
