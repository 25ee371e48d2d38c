// Tests of capture processing: the call tree shared by threads, frame entries in the order their
// addresses were first met (also past the tables' first capacities), names of unnamed addresses
// and threads, what is carried over unchanged, and the refusals.
#include "lib/profiler/profile_process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <utility>

#include "lib/memory.h"
#include "os/os_log.h"
#include "os/os_profiler.h"
#include "profile_fixture.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

struct Processed : FixtureProcessed {
    ProfileView v = {};
    explicit Processed(const std::vector<u8>& capture) : FixtureProcessed(capture) {
        if (blob) profile_view(blob, &v);
    }
    std::string text(i32 i) const {
        u32 len = 0;
        const char* t = profile_view_string(&v, i, &len);
        return t ? std::string(t, len) : "<none>";
    }
};

TEST(ProfileProcess, small_capture_becomes_tree_frames_strings_and_copies) {
    FixtureCapture c = fixture_small_capture();
    std::vector<u8> capture = fixture_capture_blob(c);
    Processed p(capture);
    ASSERT_NE(p.blob, nullptr);
    const ProfileProcessedBlob* b = p.blob;
    EXPECT_EQ(b->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(b->header.asset_size, p.size);
    EXPECT_EQ(b->header.asset_type_hash, blob_type_hash("ProfileProcessedBlob"));
    EXPECT_EQ(b->header.version, 23u);
    EXPECT_EQ(b->header.layout_hash, 2u);
    EXPECT_EQ(b->reference_time_ns, 1000u);
    EXPECT_EQ(b->sample_rate_hz, 1000u);
    EXPECT_EQ(b->frame_count, 3u) << "frame marks, not whole frames";

    ASSERT_EQ(p.v.thread_count, 2u);
    EXPECT_EQ(p.v.threads[0].thread_idx, 1u) << "capture order is kept";
    EXPECT_EQ(p.text(p.v.threads[0].name_idx), "thread 1");
    EXPECT_EQ(p.v.threads[1].thread_idx, 0u);
    EXPECT_EQ(p.text(p.v.threads[1].name_idx), "main thread");
    EXPECT_EQ(p.v.threads[1].sample_count, 0u);
    EXPECT_EQ(p.v.threads[1].samples.size, 0u);

    ASSERT_EQ(p.v.threads[0].sample_count, 6u);
    const ProfileProcessedSample* s = profile_thread_samples(&p.v.threads[0]);
    const i32 stacks[] = {1, 1, -1, 2, 4, 3};
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(s[i].stack_idx, stacks[i]) << i;
        EXPECT_EQ(s[i].timestamp_ns, c.threads[0].samples[i].timestamp_ns);
        EXPECT_EQ(s[i].frame_number, c.threads[0].samples[i].frame);
    }
    // A>B, A>C, A>D and A>D>A: the same address under two paths has two nodes.
    const ProfileStackNode nodes[] = {{-1, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}};
    ASSERT_EQ(p.v.node_count, 5u);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(p.v.nodes[i].parent, nodes[i].parent) << i;
        EXPECT_EQ(p.v.nodes[i].frame_idx, nodes[i].frame_idx) << i;
    }
    const char* names[] = {"0x0000000000001000", "0x0000000000002000", "0x0000000000003000", "0x0000000000004000"};
    ASSERT_EQ(p.v.frame_count, 4u);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(p.text(p.v.frames[i].name_idx), names[i]);
        EXPECT_EQ(p.v.frames[i].module_idx, -1);
        EXPECT_EQ(p.v.frames[i].file_idx, -1);
        EXPECT_EQ(p.v.frames[i].line, 0u);
    }
    // Carried over byte for byte.
    ASSERT_EQ(p.v.timestamp_count, 3u);
    EXPECT_EQ(p.v.timestamps[1], 2000000u);
    ASSERT_EQ(p.v.frame_counter_count, 2u);
    EXPECT_EQ(p.v.frame_counters[0].branch_misses, 5u);
    ASSERT_EQ(p.v.zone_count, 6u);
    EXPECT_EQ(p.v.zones[3].name_idx, 9u);
    EXPECT_EQ(p.v.zone_thread_count, 6u);
    EXPECT_EQ(p.v.zone_threads[5], 0u);
    ASSERT_EQ(p.v.zone_counter_count, 6u);
    EXPECT_EQ(p.v.zone_counters[1].l1d_cache_misses, 150u);
    ASSERT_EQ(p.v.zone_name_count, 2u);
    EXPECT_EQ(std::string(blob_string_text(&p.v.zone_names[1]), p.v.zone_names[1].len), "idle");
}

// Processes the capture and checks it against the numbering a plain search gives, outermost frame
// first: each address and each (parent, frame) path numbered in the order first met; every
// sample's node, the frame table and the call tree. The counts of addresses and paths.
// capture is c's blob unless the caller lays the same samples out otherwise.
static void expect_first_met_order(const FixtureCapture& c, size_t* address_count, size_t* node_count,
                                   const std::vector<u8>* capture = nullptr) {
    std::vector<u8> own;
    if (!capture) own = fixture_capture_blob(c), capture = &own;
    Processed p(*capture);
    ASSERT_NE(p.blob, nullptr);
    std::map<u64, i32> address_index;
    std::map<std::pair<i32, i32>, i32> node_index;
    std::vector<u64> addresses;
    std::vector<std::pair<i32, i32>> nodes;
    for (const FixtureThread& t : c.threads) {
        const ProfileProcessedThread* th = &p.v.threads[&t - c.threads.data()];
        const ProfileProcessedSample* out = profile_thread_samples(th);
        for (size_t i = 0; i < t.samples.size(); i++) {
            i32 parent = -1;
            for (size_t d = t.samples[i].frames.size(); d-- > 0;) {
                u64 a = t.samples[i].frames[d];
                if (!address_index.count(a)) {
                    address_index[a] = (i32)addresses.size();
                    addresses.push_back(a);
                }
                std::pair<i32, i32> key{parent, address_index[a]};
                if (!node_index.count(key)) {
                    node_index[key] = (i32)nodes.size();
                    nodes.push_back(key);
                }
                parent = node_index[key];
            }
            ASSERT_EQ(out[i].stack_idx, parent) << "thread " << (int)t.thread_idx << " sample " << i;
        }
    }
    *address_count = addresses.size();
    *node_count = nodes.size();
    ASSERT_EQ(p.v.frame_count, addresses.size());
    ASSERT_EQ(p.v.node_count, nodes.size());
    for (size_t i = 0; i < addresses.size(); i++) {
        char hex[19];
        snprintf(hex, sizeof hex, "0x%016llx", (unsigned long long)addresses[i]);
        ASSERT_EQ(p.text(p.v.frames[i].name_idx), hex) << i;
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        ASSERT_EQ(p.v.nodes[i].parent, nodes[i].first) << i;
        ASSERT_EQ(p.v.nodes[i].frame_idx, nodes[i].second) << i;
    }
}

// Enough distinct addresses and paths to outgrow the tables' first capacities (1024 addresses,
// 4096 nodes): the numbering must still be the order first met, as a plain search would give it.
TEST(ProfileProcess, large_tables_keep_first_met_order) {
    FixtureCapture c;
    c.timestamps = {0, 1000};
    c.threads = {{0, {}}, {3, {}}};
    u64 x = 12345;
    for (u32 i = 0; i < 3000; i++) {
        FixtureSample s{i, 0, {}};
        u32 depth = 1 + i % 6;
        for (u32 d = 0; d < depth; d++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            s.frames.push_back(0x100 + ((x >> 33) % 2500) * 16);  // addresses repeat, paths mostly do not
        }
        c.threads[i % 2].samples.push_back(s);
    }
    size_t addresses = 0, nodes = 0;
    expect_first_met_order(c, &addresses, &nodes);
    ASSERT_GT(addresses, 1024u);
    ASSERT_GT(nodes, 4096u);
}

// Deep stacks that share their outer frames and then part, some deeper than a run of new paths is
// added at once, with addresses first met below a new path and recursion repeating an address:
// numbered in the order first met all the same.
TEST(ProfileProcess, deep_stacks_that_part_keep_first_met_order) {
    FixtureCapture c;
    c.timestamps = {0, 1000};
    c.threads = {{0, {}}};
    u64 x = 777;
    for (u32 i = 0; i < 400; i++) {
        FixtureSample s{i, 0, {}};
        u32 depth = QV_PROFILE_MAX_DEPTH - (i * 37) % 100;
        s.frames.resize(depth);
        for (u32 d = depth; d-- > 0;) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            u32 from_top = depth - 1 - d;
            u64 spread = from_top < 20 ? 2 : from_top < 60 ? 40 : 100000;  // shared, then parting, then new
            s.frames[d] = 0x4000 + ((x >> 33) % spread) * 16;
        }
        if (i % 7 == 0) s.frames[depth / 2] = s.frames[depth / 2 + 1];  // recursion: a frame calls itself
        c.threads[0].samples.push_back(s);
    }
    size_t addresses = 0, nodes = 0;
    expect_first_met_order(c, &addresses, &nodes);
    ASSERT_GT(nodes, 20000u);
}

// Samples whose return addresses are windows of one shared array, as relative array pointers may
// lay them out: every window starts at its own outermost address, so the capture holds more
// paths than return addresses, past the room the tables set aside from its size. Numbered in the
// order first met all the same.
TEST(ProfileProcess, samples_sharing_their_frames_keep_first_met_order) {
    const u32 depth = 32, windows = QV_PROFILE_MAX_DEPTH - depth + 1;
    FixtureCapture c;
    c.timestamps = {0, 1000};
    c.threads = {{0, {}}};
    FixtureSample all{0, 0, {}};
    for (u32 k = 0; k < QV_PROFILE_MAX_DEPTH; k++) all.frames.push_back(0x100000 + 16 * k);
    c.threads[0].samples.push_back(all);
    for (u32 i = 0; i < 2 * windows; i++) {  // each window twice: the second time its path is found
        auto from = all.frames.begin() + i % windows;
        c.threads[0].samples.push_back({i + 1, 0, {from, from + depth}});
    }

    // Stored with one address each, then pointed into the first sample's array.
    FixtureCapture stored = c;
    for (u32 i = 1; i <= 2 * windows; i++) stored.threads[0].samples[i].frames.resize(1);
    std::vector<u8> capture = fixture_capture_blob(stored);
    const auto* root = (const ProfileCaptureBlob*)capture.data();
    auto* thread = (const ProfileThreadBlob*)blob_rel_resolve(&root->threads.offset);
    auto* samples = (ProfileSampleBlob*)blob_rel_resolve(&thread->samples.offset);
    const u8* first = (const u8*)blob_rel_resolve(&samples[0].frames.offset);
    for (u32 i = 1; i <= 2 * windows; i++) {
        samples[i].depth = (u8)depth;
        samples[i].frames.size = 8 * depth;
        samples[i].frames.offset = (i32)(first + 8 * ((i - 1) % windows) - (const u8*)&samples[i].frames.offset);
    }

    size_t addresses = 0, nodes = 0;
    expect_first_met_order(c, &addresses, &nodes, &capture);
    ASSERT_GT(nodes, 2 * (capture.size() / 8));
}

// A capture kept in a file may come back with a thread whose count disagrees with the samples it
// holds: the samples held are processed, as they are when the counts agree.
TEST(ProfileProcess, thread_counts_that_disagree_with_their_samples_give_the_samples_held) {
    FixtureCapture c = fixture_small_capture();
    for (u32 i = 0; i < 200; i++)
        c.threads[0].samples.push_back({500 + i, 0, {kFixtureA + 8 * i, kFixtureB + 8 * (i % 7), kFixtureA}});
    std::vector<u8> capture = fixture_capture_blob(c);
    Processed agreed(capture);
    ASSERT_NE(agreed.blob, nullptr);
    const u32 held = (u32)c.threads[0].samples.size();
    const u32 counts[] = {0, 1, held - 1, held + 1000};
    for (u32 count : counts) {
        SCOPED_TRACE(count);
        std::vector<u8> changed = capture;
        const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)changed.data();
        auto* threads = (ProfileThreadBlob*)blob_ptr_get(
            &root->threads, sizeof(ProfileThreadBlob), blob_type_hash(QV_PROFILE_THREAD_TYPE), QV_PROFILE_THREAD_TYPE);
        threads[0].sample_count = count;
        Processed p(changed);
        ASSERT_NE(p.blob, nullptr);
        ASSERT_EQ(p.v.threads[0].sample_count, held);
        ASSERT_EQ(p.v.node_count, agreed.v.node_count);
        const ProfileProcessedSample* got = profile_thread_samples(&p.v.threads[0]);
        const ProfileProcessedSample* want = profile_thread_samples(&agreed.v.threads[0]);
        for (u32 i = 0; i < held; i++) ASSERT_EQ(got[i].stack_idx, want[i].stack_idx) << i;
    }
}

// Two builds of one library with functions at the same offsets and explicit build ids; the file
// the captured addresses belong to is replaced by the other build and loaded again.
const char* const k_process_swap_source =
    "__attribute__((noinline)) static int %s_first(int x) { volatile int y = x; return y * %d + 1; }\n"
    "__attribute__((noinline)) static int %s_second(int x) { volatile int y = x; return y * %d + 2; }\n"
    "void* get_fn(int which) { return which ? (void*)%s_second : (void*)%s_first; }\n";
const char* const k_process_swap_old_id = "11111111111111111111111111111111aaaaaaaa";
const char* const k_process_swap_new_id = "22222222222222222222222222222222bbbbbbbb";

bool process_swap_build(const std::string& dir, const char* build, int factor, const char* build_id) {
    char source[1024];
    snprintf(source, sizeof source, k_process_swap_source, build, factor, build, factor + 2, build, build);
    std::ofstream(dir + "/" + build + ".c") << source;
    std::string sh = "cd '" + dir + "' && gcc -g -O0 -shared -fPIC -Wl,--build-id=0x" + build_id + " " + build +
                     ".c -o " + build + ".so";
    return system(sh.c_str()) == 0;
}

std::vector<u8> process_swap_id(const char* hex) {
    std::vector<u8> id;
    for (u32 i = 0; hex[i] && hex[i + 1]; i += 2) id.push_back((u8)std::stoi(std::string(hex + i, 2), nullptr, 16));
    return id;
}

// Where get_fn's two functions of a loaded library lie, 2 bytes in.
std::vector<u64> process_swap_addresses(void* handle) {
    auto get_fn = (void* (*)(int))dlsym(handle, "get_fn");
    if (!get_fn) return {};
    return {(u64)(uintptr_t)get_fn(0) + 2, (u64)(uintptr_t)get_fn(1) + 2};
}

// The loaded module holding addr as the module list reads it.
FixtureModule process_swap_module(u64 addr) {
    std::vector<OsModule> listed(os_module_list(nullptr, 0) + 8);
    listed.resize(std::min<size_t>(os_module_list(listed.data(), (u32)listed.size()), listed.size()));
    for (const OsModule& m : listed)
        if (addr >= m.base && addr < m.end)
            return {m.base, m.end, std::vector<u8>(m.build_id, m.build_id + m.build_id_length), m.name};
    return {};
}

TEST(ProfileProcess, a_module_replaced_since_the_capture_is_not_named_from_the_new_file) {
    TestTempDir dir("profile_process_swap");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(process_swap_build(dir.path, "old", 3, k_process_swap_old_id));
    ASSERT_TRUE(process_swap_build(dir.path, "new", 3, k_process_swap_new_id));
    std::string library = dir.path + "/libswap.so";
    ASSERT_EQ(system(("cp '" + dir.path + "/old.so' '" + library + "'").c_str()), 0);

    // Captured: the old build loaded, its module as the module list reads it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::vector<u64> captured = process_swap_addresses(handle);
    ASSERT_EQ(captured.size(), 2u);
    FixtureModule module = process_swap_module(captured[0]);
    EXPECT_EQ(module.name, "libswap.so");
    EXPECT_EQ(module.build_id, process_swap_id(k_process_swap_old_id)) << "the loaded image's build id";
    dlclose(handle);

    // The update: the new build installed in its place and loaded again. It usually lands where the
    // old one was; where it does not (other mappings made meanwhile), the captured addresses and
    // module record are taken at the same offsets in its place, as a capture made there would hold.
    std::string install =
        "cp '" + dir.path + "/new.so' '" + library + ".part' && mv '" + library + ".part' '" + library + "'";
    ASSERT_EQ(system(install.c_str()), 0);
    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::vector<u64> reloaded = process_swap_addresses(handle);
    ASSERT_EQ(reloaded.size(), 2u);
    if (reloaded != captured) {
        FixtureModule moved = process_swap_module(reloaded[0]);
        module.base = moved.base;
        module.end = moved.end;
        captured = reloaded;
    }

    struct Case {
        const char* what;
        std::vector<u8> recorded;
        std::string names;  // of the two addresses
        u32 warnings;
    };
    char hex0[19], hex1[19];
    snprintf(hex0, sizeof hex0, "0x%016llx", (unsigned long long)captured[0]);
    snprintf(hex1, sizeof hex1, "0x%016llx", (unsigned long long)captured[1]);
    const Case cases[] = {
        {"the old build recorded", process_swap_id(k_process_swap_old_id), std::string(hex0) + " " + hex1, 1},
        {"the build loaded now recorded", process_swap_id(k_process_swap_new_id), "new_first new_second", 0},
        {"no id recorded (an older capture)", {}, "new_first new_second", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureCapture capture;
        capture.timestamps = {0, 1000};
        capture.threads = {{0, {{10, 0, {captured[0]}}, {20, 0, {captured[1], captured[0]}}}}};
        capture.modules = {{0x1000, 0x2000, process_swap_id(k_process_swap_old_id), "elsewhere.so"}, module};
        capture.modules[1].build_id = c.recorded;
        TestLogCapture log;
        Processed p(fixture_capture_blob(capture));
        ASSERT_NE(p.blob, nullptr);
        ASSERT_EQ(p.v.frame_count, 2u);
        EXPECT_EQ(p.text(p.v.frames[0].name_idx) + " " + p.text(p.v.frames[1].name_idx), c.names);
        u32 warnings = 0;
        for (const TestLogCapture::Line& line : log.lines) {
            if (line.message.find("libswap.so") == std::string::npos) continue;
            warnings++;
            EXPECT_EQ(line.level, (i32)OS_LOG_WARN);
            EXPECT_NE(line.message.find("11111111111111111111111111111111 then"), std::string::npos) << line.message;
        }
        EXPECT_EQ(warnings, c.warnings) << "one warning names the replaced module";
        if (c.warnings) {
            EXPECT_EQ(p.v.frames[0].module_idx, -1);
            EXPECT_EQ(p.v.frames[0].file_idx, -1) << "nor are its lines read from the new file";
        } else {
            EXPECT_EQ(p.text(p.v.frames[0].module_idx), "libswap.so");
        }
    }
    dlclose(handle);
}

TEST(ProfileProcess, refusals_leave_nothing_allocated) {
    TestLogCapture log;
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    ProfileProcessedBlob* blob = nullptr;
    u32 size = 0;

    FixtureCapture c = fixture_small_capture();
    c.layout = 1;
    std::vector<u8> old_layout = fixture_capture_blob(c);
    EXPECT_EQ(profile_process((const ProfileCaptureBlob*)old_layout.data(), &blob, &size, &alloc), 0u);
    EXPECT_EQ(log.last(), "profiler: capture layout 1 is not 2; recapture it");

    std::vector<u8> not_a_blob(256, 0);
    EXPECT_EQ(profile_process((const ProfileCaptureBlob*)not_a_blob.data(), &blob, &size, &alloc), 0u);
    EXPECT_EQ(profile_process(nullptr, &blob, &size, &alloc), 0u);
    EXPECT_EQ(arena->pos, 0u);

    ProfileProcessedBlob other = {};
    other.header.layout_hash = 7;
    EXPECT_EQ(profile_processed_check(&other), 0u);
    EXPECT_EQ(log.last(), "profiler: processed profile layout 7 is not 2; reprocess the capture");
    arena_destroy(arena);
}

}  // namespace
