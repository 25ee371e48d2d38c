// cook_bench: the cook cache's costs against the file system work they stand on.
// - cache_check_noop: cook_cache_check of 10,000 stamps whose input and output are untouched,
//   beside stat of the same 20,000 files (each stamp's input and output). The check must be
//   stat-bound: peer/ours at 0.5 or more.
// - content_hash_1gib: cook_file_content_hash of a 1 GiB file in the page cache, beside memcpy of
//   the same bytes held in memory through one 4 MiB chunk buffer (the hash's own buffer shape):
//   peer/ours at 0.5 or more means at least half of memcpy's bandwidth.
// - scene_cook_100k: scene_cook_chunk_text of a generated chunk of 100,000 entities with four
//   components each (a position, a parent reference, a mesh asset reference, a tag), beside the
//   scene text reader's parse of the same text alone (entity_chunk_text_parse into a builder). The
//   cook parses too, then groups, copies and rewrites: peer/ours at 0.25 or more means the cook
//   stays within 4x of the parse. Entities per second in "entities/s".
// Both sides see warm data: the files are written, read once, and the rows alternate batches.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_pair.h"
#include "engine/assets/cook/cook_cache.h"
#include "engine/assets/cook/cook_hash.h"
#include "engine/assets/cook/entity_cook_scene.h"
#include "engine/assets/cook/entity_cook_text.h"
#include "lib/blob_asset.h"
#include "lib/data/reflect.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_temp_dir.h"

namespace {

struct BenchProject {
    TestTempDir folder{"qv_cook_bench"};
    std::string root = folder.path;
};

void cache_check_noop(benchmark::State& state) {
    const u32 n = 10000;
    BenchProject project;
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    type_table_finalize();
    std::string assets = project.root + "/assets", cooked = project.root + "/cooked";
    os_directory_create(assets.c_str());
    os_directory_create(cooked.c_str());
    std::vector<std::string> ins(n), outs(n), keys(n);
    for (u32 i = 0; i < n; i++) {
        ins[i] = assets + "/f" + std::to_string(i) + ".png";
        outs[i] = cooked + "/f" + std::to_string(i) + ".qva";
        keys[i] = cooked + "/cook_deps/f" + std::to_string(i) + ".png.d";
        os_write_file(ins[i].c_str(), "source", 6);
        os_write_file(outs[i].c_str(), "output", 6);
        // Older than any stamp, so the check takes its fast path.
        os_set_file_time(ins[i].c_str(), 1000000000000000ull);
    }
    const char* assets_roots[] = {"unused"};
    CookLayout layout = {{1, assets_roots, strdup(cooked.c_str())}, {1, assets_roots, "unused"}, 0};
    CookCache cache;
    cook_cache_open(&cache, &layout, &a, 1);
    for (u32 i = 0; i < n; i++) {
        const char* in = ins[i].c_str();
        const char* out = outs[i].c_str();
        cook_cache_record_files(&cache, keys[i].c_str(), &in, 1, &out, 1, &a);
    }
    cook_cache_save(&cache);
    Arena* scratch = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator s;
    arena_allocator(&s, scratch);
    bench_pair(
        state, 1,
        [&]() {
            u32 ok = 1;
            for (u32 i = 0; i < n; i++) ok &= cook_cache_check(&cache, keys[i].c_str(), nullptr, 0, &s);
            arena_reset(scratch);
            return (int)ok;
        },
        [&]() {
            u32 ok = 1;
            for (u32 i = 0; i < n; i++) {
                ok &= os_file_info(ins[i].c_str()).exists;
                ok &= os_file_info(outs[i].c_str()).exists;
            }
            return (int)ok;
        });
    cook_cache_close(&cache);
    arena_destroy(scratch);
    arena_destroy(arena);
}

void content_hash_1gib(benchmark::State& state) {
    const u64 size = 1ull << 30;
    BenchProject project;
    std::string path = project.root + "/big.bin";
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; i += 8) {
        u64 v = i * 0x9E3779B97F4A7C15ull;
        memcpy(&bytes[i], &v, 8);
    }
    if (!os_write_file(path.c_str(), bytes.data(), size)) {
        state.SkipWithError("could not write the 1 GiB file");
        return;
    }
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    u32 ok = 0;
    const u64 expect = cook_file_content_hash(path.c_str(), &a, &ok);  // also brings the file into the cache
    std::vector<u8> chunk(COOK_CHUNK_BYTES);
    bench_pair(
        state, 1,
        [&]() {
            u32 hashed = 0;
            u64 h = cook_file_content_hash(path.c_str(), &a, &hashed);
            arena_reset(arena);
            return (int)(hashed && h == expect);
        },
        [&]() {
            for (u64 at = 0; at < size; at += COOK_CHUNK_BYTES) memcpy(chunk.data(), &bytes[at], COOK_CHUNK_BYTES);
            benchmark::DoNotOptimize(chunk.data());
            return (int)(memcmp(chunk.data(), &bytes[size - COOK_CHUNK_BYTES], COOK_CHUNK_BYTES) == 0);
        });
    state.SetBytesProcessed((i64)state.iterations() * (i64)size);
    arena_destroy(arena);
}

// The chunk's component types, registered before the first benchmark finalizes the table.
struct BenchPos {
    f32 x, y, z;
};
struct BenchParent {
    u64 parent;
};
struct BenchMesh {
    BlobAssetRef mesh;
    u32 lod;
};
struct BenchTag {
    u32 tag;
};
const FieldDesc k_pos_fields[] = {field_desc("x", FIELD_TYPE_F32, 0, 4), field_desc("y", FIELD_TYPE_F32, 4, 4),
                                  field_desc("z", FIELD_TYPE_F32, 8, 4)};
const FieldDesc k_parent_fields[] = {field_desc("parent", FIELD_TYPE_ENTITY, 0, 8)};
const FieldDesc k_mesh_fields[] = {field_desc("mesh", FIELD_TYPE_ASSET_REF, 0, 24),
                                   field_desc("lod", FIELD_TYPE_U32, 24, 4)};
const FieldDesc k_tag_fields[] = {field_desc("tag", FIELD_TYPE_U32, 0, 4)};
#define BENCH_TYPE(name, Record, fields)                                                                          \
    TypeDesc {                                                                                                    \
        name, sizeof(Record), alignof(Record), QV_ARRAY_COUNT(fields), 1, fields, type_name_hash64(name), nullptr \
    }
const TypeDesc k_scene_types[] = {
    BENCH_TYPE("BenchPos", BenchPos, k_pos_fields), BENCH_TYPE("EcsParent", BenchParent, k_parent_fields),
    BENCH_TYPE("BenchMesh", BenchMesh, k_mesh_fields), BENCH_TYPE("BenchTag", BenchTag, k_tag_fields)};
const int k_scene_types_registered = [] {
    static const TypeDesc* table[] = {&k_scene_types[0], &k_scene_types[1], &k_scene_types[2], &k_scene_types[3]};
    type_table_register(table, 4);
    return 1;
}();

void scene_cook_100k(benchmark::State& state) {
    const u32 n = 100000;
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_GB(2), 0);
    tctx_set(&ctx);
    type_table_finalize();
    std::string text = "type EntityChunk\nversion 1\n---\n";
    for (u32 i = 1; i <= n; i++) {
        text += "entity " + std::to_string(i) + "\n  component BenchPos\n    x " + std::to_string(i % 97) +
                ".5\n    y 1\n    z -" + std::to_string(i % 13) + "\n  component EcsParent\n    parent " +
                std::to_string(i > 1 ? i - 1 : 0) + "\n  component BenchMesh\n    mesh /meshes/m" +
                std::to_string(i % 100) + " u8\n    lod " + std::to_string(i % 3) + "\n  component BenchTag\n    tag " +
                std::to_string(i) + "\n";
    }
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    bench_pair(
        state, 1,
        [&]() {
            u32 size = 0;
            const EntityChunkBlobAsset* chunk =
                (const EntityChunkBlobAsset*)scene_cook_chunk_text("bench", text.data(), (u32)text.size(), &a, &size);
            int ok = chunk && chunk->entity_count == n && chunk->blocks.size == sizeof(SceneChunkBlock) &&
                     chunk->header.dependencies.size == 100 * sizeof(StringBlob);
            arena_reset(arena);
            return ok;
        },
        [&]() {
            BlobBuilder b;
            blob_builder_begin_sized(&b, (u32)text.size() + 4096);
            EntityChunkText* root = nullptr;
            i32 parsed = entity_chunk_text_parse(String{text.data(), (u32)text.size()}, &root, nullptr, &b, nullptr);
            int ok = parsed && root->entities.size == n * sizeof(EntityBlobAsset);
            blob_builder_end(&b);
            return ok;
        });
    state.counters["entities/s"] =
        benchmark::Counter((double)n * (double)state.iterations(), benchmark::Counter::kIsRate);
    arena_destroy(arena);
}

}  // namespace

BENCHMARK(scene_cook_100k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(cache_check_noop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(content_hash_1gib)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
