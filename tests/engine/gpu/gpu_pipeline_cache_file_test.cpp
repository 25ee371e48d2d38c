// The pipeline cache file's bytes without a device: a build read back byte for byte, lookups by
// key, the merge in which this run's blob replaces the loaded one, and a table of damaged or
// foreign files that are refused whole, and driver blob headers against the device.
#include "engine/gpu/internal/gpu_pipeline_cache_file.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "gpu_pipeline_cache_test.h"
#include "support/test_arena.h"
#include "support/test_main_thread.h"

namespace {

// Builds pipeline cache files in memory, reads them back and breaks them on purpose. The fixture's
// build turns items, and perhaps a loaded payload, into bytes; check turns bytes into a payload;
// find asks a payload for a key. A payload points into the bytes it was checked from, so that
// vector must outlive it. The damage table writes at fixed byte offsets, which must follow a
// change of the file layout. The last test holds a driver blob's own header against the same
// identity.
struct GpuPipelineCacheFile : ::testing::Test {
    TestMainThread main_thread;
    TestArena arena;
    // Members are built in the order they are declared: arena must stay above heap, which binds to
    // the allocator the arena hands out.
    Allocator& heap = *arena.get();
    GpuPipelineCacheIdentity id = gpu_cache_test_identity();

    // Returns a copy and frees the built bytes at once, so tests own plain vectors. An empty
    // vector means the build refused, for example when it gets neither items nor a loaded payload.
    std::vector<u8> build(const GpuPipelineCachePayload* loaded, const std::vector<GpuPipelineCacheItem>& items) {
        void* bytes = nullptr;
        u64 size = 0;
        if (!gpu_pipeline_cache_file_build(&id, loaded, items.data(), (u32)items.size(), &heap, &bytes, &size))
            return {};
        std::vector<u8> out((u8*)bytes, (u8*)bytes + size);
        heap.free(heap.user, bytes);
        return out;
    }
    u32 check(const std::vector<u8>& file, GpuPipelineCachePayload* out) {
        return gpu_pipeline_cache_file_check(file.data(), file.size(), &id, out);
    }
    static std::string find(const GpuPipelineCachePayload& p, u64 key) {
        const void* blob = nullptr;
        u32 size = 0;
        if (!gpu_pipeline_cache_file_find(&p, key, &blob, &size)) return "<none>";
        return std::string((const char*)blob, size);
    }
};

TEST_F(GpuPipelineCacheFile, built_file_reads_back_byte_for_byte_and_finds_every_key) {
    std::vector<GpuPipelineCacheItem> items = gpu_cache_test_items();
    std::vector<u8> file = build(nullptr, items);
    ASSERT_FALSE(file.empty());
    GpuPipelineCachePayload p;
    ASSERT_EQ(check(file, &p), (u32)GPU_CACHE_FILE_OK);
    ASSERT_EQ(p.count, items.size());
    for (const GpuPipelineCacheItem& it : items)
        EXPECT_EQ(find(p, it.key), std::string((const char*)it.blob, it.size)) << it.key;
    // Key 5 lies below the lowest key, 0x10, and the all-ones key above the highest, 0x30: a
    // search must come back empty at both ends of the table.
    EXPECT_EQ(find(p, 5), "<none>");
    EXPECT_EQ(find(p, ~0ull), "<none>");
    // The header says what it is; the payload follows it directly.
    GpuPipelineCacheBlob h;
    memcpy(&h, file.data(), sizeof h);
    EXPECT_EQ(h.header.asset_size, file.size());
    EXPECT_EQ(h.backend, GPU_BACKEND_VULKAN);
    // The offset counts from its own field, not from the file's start: the field sits at byte 96,
    // and 96 + 16 = 112, where the payload begins.
    EXPECT_EQ(h.data.offset, 16);
    EXPECT_EQ(h.data.size, file.size() - 112);
    // A file built from the loaded payload alone is the same file.
    EXPECT_EQ(build(&p, {}), file);
}

TEST_F(GpuPipelineCacheFile, this_runs_blob_replaces_the_loaded_one_and_others_are_kept) {
    std::vector<u8> first = build(nullptr, gpu_cache_test_items());
    GpuPipelineCachePayload loaded;
    ASSERT_EQ(check(first, &loaded), (u32)GPU_CACHE_FILE_OK);
    static const char fresh[] = "recompiled", added[] = "new";
    // Key 1 is new and sorts before the loaded keys, while 0x20 is loaded already. The lengths 3
    // and 10 leave out the closing zero byte.
    std::vector<GpuPipelineCacheItem> items = {{1, added, 3}, {0x20, fresh, 10}};
    std::vector<u8> second = build(&loaded, items);
    GpuPipelineCachePayload p;
    ASSERT_EQ(check(second, &p), (u32)GPU_CACHE_FILE_OK);
    // Three loaded entries and two items share key 0x20, so 3 + 2 - 1 = 4 remain.
    EXPECT_EQ(p.count, loaded.count + 1);
    EXPECT_EQ(find(p, 0x20), "recompiled");
    EXPECT_EQ(find(p, 1), "new");
    EXPECT_EQ(find(p, 0x10), find(loaded, 0x10));
    EXPECT_EQ(find(p, 0x30), find(loaded, 0x30));
    // Nothing at all: no file.
    EXPECT_TRUE(build(nullptr, {}).empty());
}

// Byte offsets in a built file of three entries (payload at 112, entries at 120 + 16 i).
void put32(std::vector<u8>& f, size_t at, u32 v) {
    memcpy(&f[at], &v, 4);
}
void put64(std::vector<u8>& f, size_t at, u64 v) {
    memcpy(&f[at], &v, 8);
}
u64 get64(const std::vector<u8>& f, size_t at) {
    u64 v;
    memcpy(&v, &f[at], 8);
    return v;
}
u32 get32(const std::vector<u8>& f, size_t at) {
    u32 v;
    memcpy(&v, &f[at], 4);
    return v;
}
// The header's asset size and the payload size follow a change of length.
void resize(std::vector<u8>& f, size_t size) {
    // The size must be at least 112, or the subtraction wraps. With 112 the payload size becomes 0
    // and the header still agrees with the length.
    f.resize(size);
    put64(f, 8, size);
    put32(f, 100, (u32)(size - 112));
}

// Each case damages a fresh copy of one good file. Where several checks would fail, the earlier
// one answers: 111 bytes give SHORT though the stored asset size is wrong too, and a file cut by
// one byte gives HEADER though its payload also runs past the end.
TEST_F(GpuPipelineCacheFile, damaged_or_foreign_files_are_refused_whole) {
    const std::vector<u8> good = build(nullptr, gpu_cache_test_items());
    // An entry is a key, then the blob's offset and size, so the third entry uses bytes 152, 160
    // and 164. Blob offsets count from the payload: the table ends at 8 + 3 * 16 = 56, so an
    // offset of 40 lands inside it. A count of 2^60 times 16 bytes is 2^64, which wraps to 0 in 64
    // bits, so a plain product would let it through.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        u32 expected;
    } cases[] = {
        {"112 bytes: no entry count", [](std::vector<u8>& f) { resize(f, 112); }, GPU_CACHE_FILE_PAYLOAD},
        {"111 bytes", [](std::vector<u8>& f) { f.resize(111); }, GPU_CACHE_FILE_SHORT},
        {"magic", [](std::vector<u8>& f) { f[1] ^= 1; }, GPU_CACHE_FILE_HEADER},
        {"blob version", [](std::vector<u8>& f) { put32(f, 24, 22); }, GPU_CACHE_FILE_HEADER},
        {"type hash", [](std::vector<u8>& f) { put64(f, 16, get64(f, 16) + 1); }, GPU_CACHE_FILE_HEADER},
        {"asset size", [](std::vector<u8>& f) { put64(f, 8, f.size() + 1); }, GPU_CACHE_FILE_HEADER},
        {"truncated by one byte", [](std::vector<u8>& f) { f.pop_back(); }, GPU_CACHE_FILE_HEADER},
        {"cache version", [](std::vector<u8>& f) { put32(f, 56, 1); }, GPU_CACHE_FILE_VERSION},
        {"backend of another api", [](std::vector<u8>& f) { put32(f, 60, 1); }, GPU_CACHE_FILE_IDENTITY},
        {"vendor", [](std::vector<u8>& f) { put32(f, 64, get32(f, 64) + 1); }, GPU_CACHE_FILE_IDENTITY},
        {"device", [](std::vector<u8>& f) { put32(f, 68, get32(f, 68) + 1); }, GPU_CACHE_FILE_IDENTITY},
        {"driver one newer", [](std::vector<u8>& f) { put64(f, 72, get64(f, 72) + 1); }, GPU_CACHE_FILE_IDENTITY},
        {"uuid low half", [](std::vector<u8>& f) { put64(f, 80, get64(f, 80) ^ 1); }, GPU_CACHE_FILE_IDENTITY},
        {"uuid high half", [](std::vector<u8>& f) { put64(f, 88, get64(f, 88) ^ 1); }, GPU_CACHE_FILE_IDENTITY},
        {"payload element size", [](std::vector<u8>& f) { put32(f, 104, 2); }, GPU_CACHE_FILE_PAYLOAD},
        {"payload element type", [](std::vector<u8>& f) { put32(f, 108, 0); }, GPU_CACHE_FILE_PAYLOAD},
        {"payload past the end", [](std::vector<u8>& f) { put32(f, 100, get32(f, 100) + 1); }, GPU_CACHE_FILE_PAYLOAD},
        {"payload offset back into the header", [](std::vector<u8>& f) { put32(f, 96, 8); }, GPU_CACHE_FILE_PAYLOAD},
        {"payload offset negative", [](std::vector<u8>& f) { put32(f, 96, 0xFFFFFF00u); }, GPU_CACHE_FILE_PAYLOAD},
        {"payload size near 4 GiB", [](std::vector<u8>& f) { put32(f, 100, 0xFFFFFFF0u); }, GPU_CACHE_FILE_PAYLOAD},
        {"count past the table", [](std::vector<u8>& f) { put64(f, 112, 1000); }, GPU_CACHE_FILE_ENTRIES},
        {"count of 2^60", [](std::vector<u8>& f) { put64(f, 112, 1ull << 60); }, GPU_CACHE_FILE_ENTRIES},
        {"equal neighbouring keys", [](std::vector<u8>& f) { put64(f, 136, get64(f, 120)); }, GPU_CACHE_FILE_ENTRIES},
        {"keys descending", [](std::vector<u8>& f) { put64(f, 152, 1); }, GPU_CACHE_FILE_ENTRIES},
        {"blob inside the entry table", [](std::vector<u8>& f) { put32(f, 128, 40); }, GPU_CACHE_FILE_ENTRIES},
        {"last blob one byte past the payload", [](std::vector<u8>& f) { put32(f, 164, get32(f, 164) + 1); },
         GPU_CACHE_FILE_ENTRIES},
        {"blob offset near 4 GiB wraps no sum", [](std::vector<u8>& f) { put32(f, 160, 0xFFFFFFFFu); },
         GPU_CACHE_FILE_ENTRIES},
    };
    GpuPipelineCachePayload p;
    // The undamaged file must pass first, so that a refusal below comes from the damage alone.
    ASSERT_EQ(check(good, &p), (u32)GPU_CACHE_FILE_OK);
    for (const Case& c : cases) {
        std::vector<u8> file = good;
        c.damage(file);
        EXPECT_EQ(check(file, &p), c.expected) << c.what;
        EXPECT_EQ(p.count, 0u) << c.what;
    }
}

// A driver blob's own header against this run's device: one that names it goes to the driver, a
// short, damaged or foreign one to none.
TEST_F(GpuPipelineCacheFile, blob_headers_of_another_device_do_not_fit) {
    // A 32-byte header in Vulkan's layout (size, version, vendor, device, 16 bytes of UUID), then
    // 16 filler bytes in place of driver data.
    std::vector<u8> good(48, 0x77);
    put32(good, 0, GPU_PIPELINE_CACHE_VK_HEADER_SIZE);
    put32(good, 4, 1);
    put32(good, 8, id.vendor_id);
    put32(good, 12, id.device_id);
    put64(good, 16, id.uuid_lo);
    put64(good, 24, id.uuid_hi);
    EXPECT_TRUE(gpu_pipeline_cache_blob_fits(good.data(), (u32)good.size(), &id));
    EXPECT_TRUE(gpu_pipeline_cache_blob_fits(good.data(), 32, &id)) << "a header and no data";
    // The header size must lie between 32 and the blob's length: 31 and 49 fail for these 48
    // bytes. The high UUID half is changed in its top bit, so a comparison that stops early is
    // caught.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
    } cases[] = {
        {"31 bytes", [](std::vector<u8>& f) { f.resize(31); }},
        {"header size 31", [](std::vector<u8>& f) { put32(f, 0, 31); }},
        {"header size past the blob", [](std::vector<u8>& f) { put32(f, 0, 49); }},
        {"header version 2", [](std::vector<u8>& f) { put32(f, 4, 2); }},
        {"vendor", [](std::vector<u8>& f) { put32(f, 8, get32(f, 8) + 1); }},
        {"device", [](std::vector<u8>& f) { put32(f, 12, get32(f, 12) + 1); }},
        {"uuid low half", [](std::vector<u8>& f) { put64(f, 16, get64(f, 16) ^ 1); }},
        {"uuid high half", [](std::vector<u8>& f) { put64(f, 24, get64(f, 24) ^ (1ull << 63)); }},
        {"bytes no driver wrote", [](std::vector<u8>& f) { f.assign(256, 0x5a); }},
    };
    for (const Case& c : cases) {
        std::vector<u8> blob = good;
        c.damage(blob);
        EXPECT_FALSE(gpu_pipeline_cache_blob_fits(blob.data(), (u32)blob.size(), &id)) << c.what;
    }
    // With no bytes the size alone must decide, before the pointer is read.
    EXPECT_FALSE(gpu_pipeline_cache_blob_fits(nullptr, 0, &id));
}

}  // namespace
