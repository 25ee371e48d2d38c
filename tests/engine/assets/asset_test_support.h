// Shared by the asset runtime's tests: a test blob type with references, a fixture that owns a
// temporary working directory and a system, and a loopback server of files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "os/http_test_server.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_temp_cwd.h"
#include "support/test_arena.h"

// The test's blob type: the header, then an array of references to other assets.
struct TestRefBlob {
    BlobAssetHeader header;
    BlobPtr refs;
};
static_assert(sizeof(TestRefBlob) == 72 && offsetof(TestRefBlob, refs) == 56, "TestRefBlob layout");

inline AssetDepList* test_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    const TestRefBlob* root = (const TestRefBlob*)blob;
    const char* error = nullptr;
    u32 count = 0;
    const BlobAssetRef* refs = (const BlobAssetRef*)asset_blob_array(blob, size, &root->refs, sizeof(BlobAssetRef),
                                                                     "BlobAssetRef", &count, &error);
    *out = {};
    if (error) {
        out->error = error;
        return out;
    }
    if (count == 0) return out;
    out->items = (AssetDep*)scratch->alloc(scratch->user, count * sizeof(AssetDep), 16, 1);
    if (!out->items) {
        out->error = "out of memory for the dependency list";
        return out;
    }
    for (u32 i = 0; i < count; i++) {
        u32 len = 0;
        const char* path = asset_blob_string(blob, size, &refs[i].path, &len, &error);
        if (!path) {
            out->error = error;
            return out;
        }
        out->items[i].path = path;
        out->items[i].raw = len > 4 && strcmp(path + len - 4, ".bin") == 0;
    }
    out->count = count;
    return out;
}

inline void* test_finalize(AssetFinalizeCtx* ctx) {
    TestRefBlob* root = (TestRefBlob*)ctx->data;
    BlobAssetRef* refs = (BlobAssetRef*)blob_rel_resolve(&root->refs);
    for (u32 i = 0; i < ctx->dep_count; i++) refs[i].handle = ctx->dep_handles[i];
    return ctx->data;
}

// Builds a TestRefBlob naming `refs`; `edit` may damage the bytes afterwards.
inline std::string make_blob(const std::vector<std::string>& refs) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    TestRefBlob* root = (TestRefBlob*)blob_builder_alloc(&b, sizeof(TestRefBlob), 8);
    if (!refs.empty()) {
        BlobAssetRef* items = (BlobAssetRef*)blob_builder_alloc_array(&b, &root->refs, sizeof(BlobAssetRef), 8,
                                                                      blob_type_hash("BlobAssetRef"), (u32)refs.size());
        for (size_t i = 0; i < refs.size(); i++)
            blob_builder_string(&b, &items[i].path, refs[i].c_str(), (u32)refs[i].size());
    }
    blob_write_header(&root->header, &b, "TestRefBlob");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

inline void write(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) os_directory_create(path.substr(0, slash).c_str());
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data(), bytes.size()), 1u);
}

// Each test runs in its own process (CTest), so it may own the working directory.
struct AssetsTest : ::testing::Test {
    TestTempCwd cwd;
    const std::string& dir = cwd.dir;
    AssetSystem* sys = nullptr;
    void SetUp() override { cwd.enter("qv_assets"); }
    void TearDown() override {
        if (sys) asset_system_destroy(sys);
        cwd.leave();
    }
    void make(const char* remote = nullptr, u32 remote_only = 0) {
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        d.remote_root = remote;
        d.remote_only = remote_only;
        make_with(d);
    }
    void make_with(const AssetSystemCreateDesc& d) {
        sys = asset_system_create(&d);
        asset_type_register(sys, blob_type_hash("TestRefBlob"), test_finalize, test_deps);
    }
    void settle() {
        for (u32 i = 0; i < 1000000 && !asset_system_is_idle(sys); i++) {
            asset_system_tick(sys);
            os_yield();
        }
        asset_system_tick(sys);
        ASSERT_TRUE(asset_system_is_idle(sys));
    }
    // "p.qva" waiting for its queued dependency "dep.bin": one read slot and a byte budget that
    // the parent's read spends, so the dependency is not read in the parent's step.
    AssetHandle load_waiting_parent() {
        write("cooked/p.qva", make_blob({"dep.bin"}));
        write("assets/dep.bin", "dep");
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        d.reads_per_lane = 1;
        make_with(d);
        AssetBudget budget = {};
        budget.load_bytes = 1;
        asset_system_set_budget(sys, &budget);
        AssetHandle p = load("p.qva");
        // The read may outlast many steps on a busy machine: wait up to 20 s for it.
        for (int i = 0; i < 200000 && asset_get_state(sys, p) != ASSET_STATE_WAITING; i++) {
            asset_system_tick(sys);
            os_sleep_us(100);
        }
        return p;
    }
    AssetHandle load(const char* path, bool raw = false, AssetLoadCallback* cb = nullptr, void* user = nullptr) {
        AssetLoadDesc d = {};
        d.path = path;
        d.on_loaded = cb;
        d.user = user;
        return raw ? asset_load_raw(sys, &d) : asset_load(sys, &d);
    }
};

struct Calls {
    int count = 0;
    AssetHandle handle = 0;
    void* blob = nullptr;
};
inline void count_call(const AssetLoadResult* r) {
    Calls* c = (Calls*)r->user;
    c->count++;
    c->handle = r->handle;
    c->blob = r->blob;
}

// Serves files from a table, one request per connection; every other path is 404.
struct FileServer {
    std::map<std::string, std::string> files;
    std::atomic<int> requests{0};
    ScriptServer server{[this](int fd, int) {
        {
            std::string req = fd_read_request(fd);
            if (req.empty()) return;
            requests++;
            size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            std::string path = req.substr(sp + 1, sp2 - sp - 1);
            auto it = files.find(path);
            std::string body = it == files.end() ? "" : it->second;
            std::string head = it == files.end() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
            head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            fd_send(fd, head + body);
            return;
        }
    }};
};

// A blob laid out by offsets, for records that belong to the libraries above the asset runtime.
struct TestOffsetBlob {
    TestArena arena;
    BlobBuilder b;
    u8* root;
    explicit TestOffsetBlob(u32 root_size) {
        blob_builder_init(&b, arena.arena, 0);
        root = (u8*)blob_builder_alloc(&b, root_size, 8);
    }
    // The array field at `offset` of `record`, with `count` zeroed elements of the named type.
    u8* array(u8* record, u32 offset, u32 elem_size, const char* type, u32 count) {
        return (u8*)blob_builder_alloc_array(&b, (BlobPtr*)(record + offset), elem_size, elem_size % 8 ? 4 : 8,
                                             blob_type_hash(type), count);
    }
    // A StringBlob (or the path of a BlobAssetRef) at `field`; "" leaves it empty.
    void text(u8* field, const std::string& s) {
        if (!s.empty()) blob_builder_string(&b, (StringBlob*)field, s.c_str(), (u32)s.size());
    }
    std::string finish(const char* type) {
        blob_write_header((BlobAssetHeader*)root, &b, type);
        std::string out(b.size, '\0');
        blob_builder_finish_into(&b, out.data());
        return out;
    }
};

// A blob's bytes at an 8-byte aligned address, as the loader hands them to the callbacks.
struct TestAlignedBlob {
    std::vector<u64> words;
    u32 size;
    explicit TestAlignedBlob(const std::string& bytes) : words((bytes.size() + 7) / 8), size((u32)bytes.size()) {
        memcpy(words.data(), bytes.data(), bytes.size());
    }
    u8* data() { return (u8*)words.data(); }
    u64 handle_at(u32 offset) const {
        u64 h;
        memcpy(&h, (const u8*)words.data() + offset, sizeof h);
        return h;
    }
};

struct TestDepResult {
    std::vector<std::string> paths;
    std::vector<u32> raw;
    std::string error;  // the list's error text, "" when none
};

// Runs a dependency callback the way the loader does, over a scratch arena.
inline TestDepResult test_run_deps(AssetDependenciesFn* deps, const std::string& bytes, u32 skip_file_checks = 0) {
    TestAlignedBlob blob(bytes);
    TestArena arena;
    Allocator scratch;
    arena_allocator(&scratch, arena.arena);
    AssetDepList list = {};
    deps(&list, blob.data(), blob.size, skip_file_checks, &scratch);
    TestDepResult out;
    if (list.error) out.error = list.error;
    for (u32 i = 0; i < list.count; i++) {
        out.paths.push_back(list.items[i].path);
        out.raw.push_back(list.items[i].raw);
    }
    return out;
}

// Runs a finalize with the handles given; the blob it wrote to is returned for reading.
inline TestAlignedBlob test_run_finalize(AssetFinalizeFn* finalize, const std::string& bytes,
                                         std::vector<AssetHandle> handles) {
    TestAlignedBlob blob(bytes);
    AssetFinalizeCtx ctx = {
        blob.data(),         blob.size, blob.data(), "t.qva", 0, 0, handles.empty() ? nullptr : handles.data(),
        (u32)handles.size(), nullptr,   nullptr};
    EXPECT_EQ(finalize(&ctx), blob.data());
    return blob;
}
