// Tests of the loading step: memory handed in and static data, the lane file heaps, request
// order and rising priorities, the byte budget with urgent work, counters and cancelled fetches.
#include <condition_variable>
#include <mutex>

#include "engine/assets/asset_test_support.h"
#include "lib/compress.h"
#include "support/test_log_capture.h"

namespace {

// Looks for the text as a substring of each captured line tagged "assets", so a test can give just
// the fixed part of a message; lines with other tags are skipped even if their text matches.
bool logged(const TestLogCapture& log, const std::string& text) {
    for (const auto& l : log.lines)
        if (l.tag == "assets" && l.message.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(AssetsTest, memory_and_static_data_load_without_files) {
    make();
    std::string blob = make_blob({});
    TestArena arena;
    Allocator heap;
    arena_allocator(&heap, arena.arena);
    u32 packed_size = 0;
    void* packed = zstd_compress_alloc(blob.data(), (u32)blob.size(), 3, &heap, &packed_size);
    std::string broken((const char*)packed, packed_size);
    // XOR with a nonzero mask is sure to change the byte, whatever value the compressor put there.
    // The change is made in a copy, so the intact frame in packed can still serve the "zst.qva"
    // case.
    broken[broken.size() - 6] ^= 0x5a;  // the body no longer decodes to the stated size
    std::string not_a_frame = "plain bytes, no frame";
    // The failing cases take different paths: "bad.qva" has a readable frame whose body is
    // damaged, while "nosize.qva" is no frame at all, so there is no decoded size to read from it.
    // A null message means that no log line is looked for.
    struct Case {
        const char* path;  // as requested
        const std::string* bytes;
        u32 compressed;
        u32 state;
        const char* message;
    } cases[] = {
        {"st.qva", &blob, 0, ASSET_STATE_READY, nullptr},
        {"zst.qva", nullptr, 1, ASSET_STATE_READY, nullptr},
        {"bad.qva", &broken, 1, ASSET_STATE_FAILED, "zstd decode failed for asset: cooked/bad.qva"},
        {"nosize.qva", &not_a_frame, 1, ASSET_STATE_FAILED,
         "asset cooked/nosize.qva: zstd frame without a content size"},
    };
    std::string zst((const char*)packed, packed_size);
    // The table was built before this string existed, so its second row held a null pointer until
    // here. The registration loop below dereferences every row's pointer and must come after this
    // line.
    cases[1].bytes = &zst;
    for (const Case& c : cases) {
        // Static data are registered under the mapped path, "cooked/st.qva", while the load
        // further down asks for "st.qva". asset_register_memory, in contrast, is given the path as
        // requested.
        std::string mapped = std::string("cooked/") + c.path;
        if (c.compressed)
            asset_register_static_compressed(sys, mapped.c_str(), c.bytes->data(), (u32)c.bytes->size());
        else
            asset_register_static(sys, mapped.c_str(), c.bytes->data(), (u32)c.bytes->size());
    }
    void* mine = asset_heap_alloc(sys, blob.size());
    memcpy(mine, blob.data(), blob.size());
    // The leading slash is dropped when the path is mapped: the load of "mem.qva" below finds this
    // memory, and the later refusal names it "cooked/mem.qva".
    ASSERT_EQ(asset_register_memory(sys, "/mem.qva", mine, (u32)blob.size()), 1u);
    TestLogCapture log;
    std::vector<AssetHandle> handles;
    for (const Case& c : cases) handles.push_back(load(c.path));
    AssetHandle mem = load("mem.qva");
    settle();
    for (size_t i = 0; i < handles.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(asset_get_state(sys, handles[i]), cases[i].state);
        if (cases[i].message) {
            EXPECT_TRUE(logged(log, cases[i].message));
        }
    }
    const AssetEntry* st = asset_get_entry(sys, handles[0]);
    EXPECT_NE(st->bytes, (const void*)blob.data()) << "static data stay the caller's; the entry has a copy";
    // The entry reports the size after decompression, not the packed size that was registered.
    EXPECT_EQ(asset_get_entry(sys, handles[1])->size, blob.size());
    ASSERT_TRUE(asset_is_ready(sys, mem));
    EXPECT_EQ(asset_get_blob(sys, mem), mine) << "registered memory is used in place";

    // The memory is the system's from the call on, also when it is refused.
    void* again = asset_heap_alloc(sys, 16);
    EXPECT_EQ(asset_register_memory(sys, "mem.qva", again, 16), 0u);
    EXPECT_TRUE(logged(log, "asset_register_memory: cooked/mem.qva is already registered or loaded"));
    void* pending = asset_heap_alloc(sys, 16);
    EXPECT_EQ(asset_register_memory(sys, "later.qva", pending, 16), 1u);
    // Unregistering works while nothing has loaded the memory yet. The first call removes the
    // registration and returns 1; the second finds nothing left and returns 0.
    EXPECT_EQ(asset_unregister_memory(sys, "later.qva"), 1u);
    EXPECT_EQ(asset_unregister_memory(sys, "later.qva"), 0u);
    // Static data are looked up by the hash of the mapped path, and loading the asset does not use
    // up the registration.
    EXPECT_NE(asset_find_static(sys, blob_type_hash("cooked/st.qva")), nullptr);
    asset_release(sys, mem);
    EXPECT_EQ(asset_get_state(sys, mem), 0u);
}

TEST_F(AssetsTest, a_file_larger_than_its_lane_heap_fails_with_the_heap_sizes) {
    // 2 << 20 is 2 MB, twice the 1 MB that lane_reserve_size gives the lane's heap below, so the
    // file cannot fit even when the heap is empty.
    write("assets/big.bin", std::string(2 << 20, 'x'));
    write("assets/small.bin", "small");
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    d.lane_reserve_size = 1 << 20;
    d.commit_size = 256 << 10;
    make_with(d);
    TestLogCapture log;
    AssetHandle big = load("big.bin", true);
    AssetHandle small = load("small.bin", true);
    settle();
    EXPECT_EQ(asset_get_state(sys, big), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(asset_is_ready(sys, small));
    EXPECT_TRUE(logged(log,
                       "asset assets/big.bin: 2 MB does not fit this lane's file heap "
                       "(AssetSystemCreateDesc.lane_reserve_size, 1 MB)"));
    EXPECT_TRUE(logged(log, "file read error for asset: assets/big.bin (this lane's file heap can still give "));
    AssetSystemStats stats = asset_system_stats(sys);
    // The five bytes are the text "small". The refused file adds nothing to the live count or to
    // the total.
    EXPECT_EQ(stats.live_bytes, 5u);
    EXPECT_EQ(stats.total_bytes, 5u);
    // The lane's own count may be above the five bytes asked for, so this is a lower bound; after
    // the release it must be exactly zero.
    EXPECT_GE(asset_system_lane_bytes(sys), 5u);
    asset_release(sys, small);
    EXPECT_EQ(asset_system_stats(sys).live_bytes, 0u);
    EXPECT_EQ(asset_system_lane_bytes(sys), 0u) << "the bytes went back to their lane heap";
}

// The dependency list and its requests live in the lane's arena, which is as large as its file
// heap: a blob that fits the heap may still list more than the arena holds.
TEST_F(AssetsTest, a_dependency_list_past_the_lane_arena_fails_that_asset_alone) {
    std::vector<std::string> many;
    // The longest name, "d/dep_5999.bin", has 14 characters, so the names take about 84 KB and the
    // blob itself fits the 1 MB heap. Spread over 6000 dependencies, a 1 MB arena has about 174
    // bytes for each, which the requests outgrow.
    for (int i = 0; i < 6000; i++) many.push_back("d/dep_" + std::to_string(i) + ".bin");
    // One dependency whose path is just over 200 KB: here the count is tiny, and the room runs out
    // on the length of the path instead.
    std::string long_path = "long/" + std::string(200 << 10, 'x') + ".qva";
    struct Case {
        const char* name;
        std::vector<std::string> refs;  // the deferred requests alone outgrow the arena / only their mapping does
    } cases[] = {{"many.qva", many}, {"long.qva", {long_path}}};
    for (const Case& c : cases) write(std::string("cooked/") + c.name, make_blob(c.refs));
    write("cooked/fine.qva", make_blob({"fine.bin"}));
    write("assets/fine.bin", "fine");
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    d.lane_reserve_size = 1 << 20;
    make_with(d);
    TestLogCapture log;
    std::vector<AssetHandle> handles;
    for (const Case& c : cases) handles.push_back(load(c.name));
    AssetHandle fine = load("fine.qva");
    settle();
    for (size_t i = 0; i < handles.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(asset_get_state(sys, handles[i]), (u32)ASSET_STATE_FAILED);
        // The number in brackets is the count of dependencies, not bytes: 6000 for "many.qva" and
        // 1 for "long.qva".
        std::string message = std::string("asset cooked/") + cases[i].name + ": its dependency list (" +
                              std::to_string(cases[i].refs.size()) +
                              ") does not fit this lane's arena (AssetSystemCreateDesc.lane_reserve_size, 1 MB)";
        EXPECT_TRUE(logged(log, message));
        asset_release(sys, handles[i]);
    }
    EXPECT_TRUE(asset_is_ready(sys, fine)) << "the step's other results keep their room";
    asset_release(sys, fine);
    // Zero live entries also means that "fine.bin", which was requested on behalf of "fine.qva",
    // went away with its parent.
    EXPECT_EQ(asset_live_count(sys), 0u) << "nothing requested for the refused lists stays behind";
}

// A finalize that leaves the lane's arena all but spent, and one whose scratch then no longer fits.
void* lane_arena_hog_finalize(AssetFinalizeCtx* ctx) {
    // Asking for all but 64 bytes of what is left makes the result independent of how much the
    // step has used before. On success at most 64 bytes remain, too few for the other finalize's
    // 4096.
    u64 left = ctx->allocator->remaining(ctx->allocator->user);
    return ctx->allocator->alloc(ctx->allocator->user, left - 64, 8, 0) ? ctx->data : nullptr;
}
void* lane_arena_hungry_finalize(AssetFinalizeCtx* ctx) {
    // A null return from a finalize makes its asset fail, which is how the shortage becomes
    // visible in the asset's state.
    return ctx->allocator->alloc(ctx->allocator->user, 4096, 16, 0) ? ctx->data : nullptr;
}
// Overwrites the type hash in the header of an otherwise ordinary blob, so that loading it runs
// the finalize registered under the same type name.
std::string lane_arena_blob(const char* type) {
    std::string b = make_blob({});
    u64 hash = blob_type_hash(type);
    memcpy(&b[offsetof(BlobAssetHeader, asset_type_hash)], &hash, sizeof hash);
    return b;
}

TEST_F(AssetsTest, what_no_longer_fits_a_spent_lane_arena_fails_that_asset_or_waits_a_step) {
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    d.lane_reserve_size = 1 << 20;
    d.reads_per_lane = 1;  // one read at a time: the hog's step takes the others after it
    make_with(d);
    asset_type_register(sys, blob_type_hash("LaneArenaHogBlob"), lane_arena_hog_finalize, nullptr);
    asset_type_register(sys, blob_type_hash("LaneArenaHungryBlob"), lane_arena_hungry_finalize, nullptr);
    std::string hog = lane_arena_blob("LaneArenaHogBlob");
    std::string hungry = lane_arena_blob("LaneArenaHungryBlob");
    std::string plain = make_blob({});
    TestArena arena;
    Allocator heap;
    arena_allocator(&heap, arena.arena);
    u32 packed_size = 0;
    void* packed = zstd_compress_alloc(plain.data(), (u32)plain.size(), 3, &heap, &packed_size);
    asset_register_static(sys, "cooked/hog.qva", hog.data(), (u32)hog.size());
    asset_register_static(sys, "cooked/hungry.qva", hungry.data(), (u32)hungry.size());
    asset_register_static_compressed(sys, "cooked/zst.qva", packed, packed_size);
    // More results than the lane's first results array holds: growing it needs the spent arena.
    std::vector<std::string> raws;
    for (int i = 0; i < 80; i++) {
        raws.push_back("r" + std::to_string(i) + ".bin");
        // No files are written for these names, so the raw loads below can become ready from the
        // static data alone.
        asset_register_static(sys, ("cooked/" + raws.back()).c_str(), "raw", 3);
    }
    TestLogCapture log;
    struct Case {
        const char* path;
        bool raw;
        u32 state;
    } cases[] = {{"hog.qva", false, ASSET_STATE_READY},
                 {"zst.qva", false, ASSET_STATE_FAILED},
                 {"hungry.qva", false, ASSET_STATE_FAILED}};
    std::vector<AssetHandle> handles;
    // The hog has to be requested first: equal priorities are served in request order, so the
    // arena is already spent when the compressed blob and the hungry one get their turn.
    for (const Case& c : cases) handles.push_back(load(c.path, c.raw));
    std::vector<AssetHandle> raw_handles;
    for (const std::string& r : raws) raw_handles.push_back(load(r.c_str(), true));
    settle();
    for (size_t i = 0; i < handles.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(asset_get_state(sys, handles[i]), cases[i].state);
        asset_release(sys, handles[i]);
    }
    // The frame is intact here. Decoding fails for want of room in the arena, and the message is
    // the same as for damaged data.
    EXPECT_TRUE(logged(log, "zstd decode failed for asset: cooked/zst.qva"));
    for (AssetHandle h : raw_handles) {
        EXPECT_TRUE(asset_is_ready(sys, h)) << "work the spent arena had no result for waits for the next step";
        asset_release(sys, h);
    }
    EXPECT_EQ(asset_live_count(sys), 0u);
}

struct Order {
    std::vector<std::string> names;
};
// Each file of the ordering test holds its own letter, so the first byte of the blob is enough to
// tell which load completed.
void note_order(const AssetLoadResult* r) {
    ((Order*)r->user)->names.push_back(std::string((const char*)r->blob, 1));
}

TEST_F(AssetsTest, the_queue_serves_higher_priorities_first_and_equal_ones_in_request_order) {
    for (const char* n : {"a", "b", "c", "d", "e"}) write(std::string("assets/") + n + ".bin", n);
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    d.reads_per_lane = 1;  // one read at a time: completions follow the queue
    make_with(d);
    Order order;
    struct {
        const char* path;
        i32 priority;
    } requests[] = {{"a.bin", 0}, {"b.bin", 5}, {"c.bin", 1}, {"d.bin", 5}, {"e.bin", -3}};
    for (auto& r : requests) {
        AssetLoadDesc desc = {};
        desc.path = r.path;
        desc.priority = r.priority;
        desc.on_loaded = note_order;
        desc.user = &order;
        asset_load_raw(sys, &desc);
    }
    settle();
    // The two requests at 5 come first, "b" before "d" as they were made, then "c" at 1, "a" at 0
    // and "e" at -3.
    EXPECT_EQ(order.names, (std::vector<std::string>{"b", "d", "c", "a", "e"}));
}

TEST_F(AssetsTest, the_byte_budget_stops_normal_work_but_never_urgent_work) {
    for (int i = 0; i < 6; i++) write("assets/n" + std::to_string(i) + ".bin", "normal");
    for (int i = 0; i < 3; i++) write("assets/u" + std::to_string(i) + ".bin", "urgent");
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    d.reads_per_lane = 2;
    make_with(d);
    AssetBudget budget = {};
    // Each file holds six bytes, so a budget of one byte is exceeded by the very first one.
    budget.load_bytes = 1;
    asset_system_set_budget(sys, &budget);
    std::vector<AssetHandle> normal, urgent;
    for (int i = 0; i < 6; i++) normal.push_back(load(("n" + std::to_string(i) + ".bin").c_str(), true));
    // Requested after the normal loads, so request order alone would have put them last.
    for (int i = 0; i < 3; i++) {
        AssetLoadDesc desc = {};
        std::string path = "u" + std::to_string(i) + ".bin";
        desc.path = path.c_str();
        desc.priority = ASSET_PRIORITY_URGENT;
        urgent.push_back(asset_load_raw(sys, &desc));
    }
    // Exactly one step: a second one would bring a fresh budget and could start normal work, which
    // the checks below expect to be still queued.
    asset_system_tick(sys);
    for (AssetHandle h : urgent) EXPECT_TRUE(asset_is_ready(sys, h)) << "urgent work is taken past the budget";
    for (AssetHandle h : normal) EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_QUEUED);
    EXPECT_EQ(asset_system_stats(sys).pending, 6u);
    settle();
    for (AssetHandle h : normal) EXPECT_TRUE(asset_is_ready(sys, h));
}

TEST_F(AssetsTest, budgets_shorter_than_any_work_still_let_each_step_take_some) {
    struct Case {
        const char* name;
        f32 load_ms;
        u64 load_bytes;
    } cases[] = {
        {"time", 1e-6f, 0},
        {"time_and_bytes", 1e-6f, 1},
        {"bytes", 0, 1},
    };
    for (int i = 0; i < 3; i++) write("assets/w" + std::to_string(i) + ".bin", "work");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh system, so the one from the case before is destroyed at the end
        // of the loop body and the fixture's pointer is cleared.
        make();
        AssetBudget budget = {};
        // 1e-6 ms is one nanosecond, gone before any work can finish. If a step checked the budget
        // before taking its first item, the loop below would run to its limit with nothing loaded.
        budget.load_ms = c.load_ms;
        budget.load_bytes = c.load_bytes;
        asset_system_set_budget(sys, &budget);
        std::vector<AssetHandle> handles;
        for (int i = 0; i < 3; i++) handles.push_back(load(("w" + std::to_string(i) + ".bin").c_str(), true));
        // The reads may outlast many steps on a busy machine: wait up to 20 s for them.
        for (int i = 0; i < 200000 && !asset_system_is_idle(sys); i++) {
            asset_system_tick(sys);
            os_sleep_us(100);
        }
        asset_system_tick(sys);
        for (AssetHandle h : handles) EXPECT_TRUE(asset_is_ready(sys, h));
        asset_system_destroy(sys);
        sys = nullptr;
    }
}

TEST_F(AssetsTest, raising_a_waiting_parent_raises_its_queued_dependency_and_lowering_requeues) {
    AssetHandle p = load_waiting_parent();
    // Must hold before the next line: the parent is waiting because its blob has been read and its
    // dependency requested, which is what makes deps[0] usable.
    ASSERT_EQ(asset_get_state(sys, p), (u32)ASSET_STATE_WAITING);
    AssetHandle dep = asset_get_entry(sys, p)->deps[0];
    EXPECT_EQ(asset_get_state(sys, dep), (u32)ASSET_STATE_QUEUED);
    EXPECT_EQ(asset_get_priority(sys, dep), 0);
    asset_set_priority(sys, p, 7);
    EXPECT_EQ(asset_get_priority(sys, p), 7);
    EXPECT_EQ(asset_get_priority(sys, dep), 7) << "raising goes down to the dependencies";
    // The dependency goes from 7 to 2 while still queued.
    asset_set_priority(sys, dep, 2);
    EXPECT_EQ(asset_get_priority(sys, dep), 2);
    EXPECT_EQ(asset_get_priority(sys, p), 7) << "lowering touches only the entry";
    settle();
    EXPECT_TRUE(asset_is_ready(sys, p));
    EXPECT_TRUE(asset_is_ready(sys, dep)) << "the item pushed at the lowered priority was served";
}

TEST_F(AssetsTest, pending_counts_queued_entries_not_the_queue_items_left_behind) {
    enum { RELEASE, LOWER, RAISE, REPLACE, RELEASE_BOTH };
    struct Case {
        // Changing a priority leaves the old queue item behind, so "lowered" and "raised" can have
        // more items than entries and must still count 2. "replaced" counts 1 because the entry
        // gets its data directly and no longer waits for a load.
        const char* name;
        u32 action;  // done to "a.bin" (and "b.bin" for RELEASE_BOTH) before any step
        u32 pending;
    } cases[] = {
        {"released", RELEASE, 1},           {"lowered", LOWER, 2}, {"raised", RAISE, 2}, {"replaced", REPLACE, 1},
        {"both_released", RELEASE_BOTH, 0},
    };
    write("assets/a.bin", "a");
    write("assets/b.bin", "b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        AssetHandle a = load("a.bin", true);
        AssetHandle b = load("b.bin", true);
        if (c.action == RELEASE || c.action == RELEASE_BOTH) asset_release(sys, a);
        if (c.action == RELEASE_BOTH) asset_release(sys, b);
        if (c.action == LOWER) asset_set_priority(sys, a, -5);
        if (c.action == RAISE) asset_set_priority(sys, a, 5);
        if (c.action == REPLACE) asset_replace_data(sys, a, asset_heap_alloc(sys, 4), 4);
        EXPECT_EQ(asset_system_stats(sys).pending, c.pending);
        // No step has run yet, so nothing is being read and idleness depends on the pending count
        // alone. With both entries released the system is idle at once, even if their items are
        // still in the queue.
        EXPECT_EQ(asset_system_is_idle(sys), c.pending == 0);
        settle();
        // Leftover items must be dropped without being counted a second time; otherwise the count
        // would end below zero and wrap to a large number.
        EXPECT_EQ(asset_system_stats(sys).pending, 0u);
        asset_system_destroy(sys);
        sys = nullptr;
    }
}

// Holds every answer until released, so that a fetch is still running when its entry goes.
struct HeldServer {
    // The mutex, condition variable and flag are declared before the server because its handler
    // uses them: members are built in this order and destroyed in reverse, so they exist before
    // the server starts and outlast it.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    ScriptServer server{[this](int fd, int) {
        if (fd_read_request(fd).empty()) return;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers both orders of events: a request that arrives after release() goes
        // straight through, and a spurious wakeup goes back to waiting.
        cv.wait(lock, [this] { return open; });
        fd_send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    }};
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so a handler cannot check the flag, miss the change and then sleep
        // through the notification.
        open = true;
        cv.notify_all();
    }
};

TEST_F(AssetsTest, releasing_an_asset_during_its_fetch_cancels_the_slot) {
    HeldServer held;
    make(held.server.url("/").c_str(), 1);
    AssetHandle h = load("slow.bin", true);
    // One step is enough to start the fetch. The server holds its answer, so the entry is sure to
    // be still loading when it is released.
    asset_system_tick(sys);
    EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_LOADING);
    EXPECT_FALSE(asset_system_is_idle(sys));
    asset_release(sys, h);
    asset_system_tick(sys);
    // The release itself only drops the entry; the count is checked after a further step, and the
    // system is idle then although the server has not answered.
    EXPECT_EQ(asset_system_stats(sys).cancelled, 1u);
    EXPECT_TRUE(asset_system_is_idle(sys));
    // Lets a handler that is still waiting finish before the server and its condition variable are
    // destroyed. The checks above are EXPECT rather than ASSERT, so a failed one does not skip
    // this call.
    held.release();
}

}  // namespace
