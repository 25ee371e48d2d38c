// The cook-time model import end to end in memory (glb_import_model: parse, reshape, textures,
// materials, the model blob with its coded submeshes, clips; the GPU BC step is off) on the
// 2CylinderEngine sample (Debian's assimp-testmodels) and a generated GLB of about one million
// triangles, against `assimp info` (package assimp-utils, an independent importer run as a black
// box, process start included) on the same files. Ours also orders and encodes every submesh, which
// the peer does not do. Each iteration runs ours, then the peer, on the same file; the row reports
// triangles per second for both, their ratio (ours over peer, in time) and the machine's load.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/assets/import/glb_import.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_process.h"
#include "os/os_time.h"

namespace {

const char* k_engine = "/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";

struct ImportBenchArena {
    Arena* arena = arena_create_raw(QV_GB(8), QV_MB(16));
    Allocator alloc;
    ImportBenchArena() { arena_allocator(&alloc, arena); }
    ~ImportBenchArena() { arena_destroy(arena); }
};

// The thread's context with temporary arenas that hold a million-triangle import.
void import_bench_context() {
    static ThreadContext ctx;
    static bool made = false;
    if (made) return;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_GB(4), 0);
    tctx_set(&ctx);
    made = true;
}

// A GLB of a w x h grid of quads (positions, normals, UVs, 32-bit indices) with one material.
std::string import_bench_grid(u32 w, u32 h) {
    u32 vertices = (w + 1) * (h + 1);
    std::vector<f32> pos, nrm, uv;
    for (u32 y = 0; y <= h; y++)
        for (u32 x = 0; x <= w; x++) {
            pos.insert(pos.end(), {(f32)x, (f32)((x * 7 + y * 13) % 5) * 0.1f, (f32)y});
            nrm.insert(nrm.end(), {0, 1, 0});
            uv.insert(uv.end(), {(f32)x / (f32)w, (f32)y / (f32)h});
        }
    std::vector<u32> idx;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u32 a = y * (w + 1) + x, b = a + 1, c = a + w + 1, d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    std::string bin;
    auto add = [&](const void* p, size_t n) {
        size_t at = bin.size();
        bin.append((const char*)p, n);
        return at;
    };
    size_t op = add(pos.data(), pos.size() * 4), on = add(nrm.data(), nrm.size() * 4),
           ou = add(uv.data(), uv.size() * 4), oi = add(idx.data(), idx.size() * 4);
    auto view = [](size_t off, size_t len) {
        return "{\"buffer\":0,\"byteOffset\":" + std::to_string(off) + ",\"byteLength\":" + std::to_string(len) + "}";
    };
    std::string v = std::to_string(vertices);
    std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) +
        "}],\"bufferViews\":[" + view(op, pos.size() * 4) + "," + view(on, nrm.size() * 4) + "," +
        view(ou, uv.size() * 4) + "," + view(oi, idx.size() * 4) +
        "],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":" + v +
        ",\"type\":\"VEC3\"},{\"bufferView\":1,\"componentType\":5126,\"count\":" + v +
        ",\"type\":\"VEC3\"},{\"bufferView\":2,\"componentType\":5126,\"count\":" + v +
        ",\"type\":\"VEC2\"},{\"bufferView\":3,\"componentType\":5125,\"count\":" + std::to_string(idx.size()) +
        ",\"type\":\"SCALAR\"}],\"materials\":[{\"name\":\"Ground\"}],\"meshes\":[{\"name\":\"grid\","
        "\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,"
        "\"material\":0}]}],\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}],\"scene\":0}";
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin += '\0';
    std::string out(12, '\0');
    auto put = [](std::string& s, u32 v) {
        for (u32 i = 0; i < 4; i++) s += (char)(v >> (8 * i));
    };
    std::string head;
    put(head, 0x46546C67u);
    put(head, 2);
    put(head, (u32)(12 + 8 + json.size() + 8 + bin.size()));
    out = head;
    put(out, (u32)json.size());
    put(out, 0x4E4F534Au);
    out += json;
    put(out, (u32)bin.size());
    put(out, 0x004E4942u);
    out += bin;
    return out;
}

const char* import_bench_grid_path() {
    static std::string path = [] {
        std::string p = "/tmp/qv_import_bench_grid.glb";
        std::string glb = import_bench_grid(708, 708);  // 1,002,528 triangles
        os_write_file(p.c_str(), glb.data(), glb.size());
        return p;
    }();
    return path.c_str();
}

MaterialShaderBlobAsset* import_bench_shader(void* user, const char*, Allocator*) {
    return (MaterialShaderBlobAsset*)user;
}

bool import_bench_reader(const GlbReaderDesc* desc, GltfImport* import, Allocator* allocator) {
    GlbReaderDesc d = *desc;
    d.find_shader = import_bench_shader;
    d.find_shader_user = desc->user0;
    return gltf_import_open(&d, import, allocator);
}

// Triangles in every submesh of the model, 0 when the import failed.
u64 import_bench_ours(const char* path, Allocator* alloc) {
    const char* text =
        "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties 1\n  name albedo\n"
        "  type 5\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data 0\n";
    u32 size = 0;
    void* shader = qvtext_cook_blob(String{text, (u32)strlen(text)}, &material_shader_blob_asset_type, &size, alloc);
    ModelImportResult* r = glb_import_model(path, "m/", "m/", shader, nullptr, import_bench_reader, alloc);
    if (!r->ok) return 0;
    const ModelBlobAsset* m = (const ModelBlobAsset*)r->model;
    u64 triangles = 0;
    const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_rel_resolve(&m->meshes);
    for (u32 i = 0; i < blob_ptr_count(&m->meshes); i++) {
        const SubMeshBlobAsset* subs = (const SubMeshBlobAsset*)blob_rel_resolve(&meshes[i].submeshes);
        for (u32 s = 0; s < blob_ptr_count(&meshes[i].submeshes); s++)
            if (subs[s].compressed_vertices.size) triangles += subs[s].index_count / 3;
    }
    return triangles;
}

void BM_ImportEndToEnd(benchmark::State& state, const char* (*file)(void)) {
    import_bench_context();
    const char* path = file();
    std::string command = std::string("assimp info ") + path;
    ImportBenchArena arena;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u64 triangles = 0;
    for (auto _ : state) {
        arena_reset(arena.arena);
        bench_load_sample(&load);
        u64 t0 = os_now_ns();
        triangles = import_bench_ours(path, &arena.alloc);
        u64 t1 = os_now_ns();
        if (!triangles) return state.SkipWithError("our import failed");
        OsCmdResult peer_run = os_cmd_run(command.c_str(), 0, &arena.alloc);
        u64 t2 = os_now_ns();
        if (!peer_run.ok || !peer_run.output || !strstr(peer_run.output, "Faces:"))
            return state.SkipWithError("assimp info failed (package assimp-utils)");
        ours.push_back((double)(t1 - t0) * 1e-9);
        peer.push_back((double)(t2 - t1) * 1e-9);
        state.SetIterationTime(ours.back());
    }
    double o = bench_median(ours), p = bench_median(peer);
    state.counters["triangles"] = (double)triangles;
    state.counters["tri_per_s"] = (double)triangles / o;
    state.counters["peer_tri_per_s"] = (double)triangles / p;
    state.counters["time_vs_peer"] = o / p;  // target: at most 3
    bench_load_report(state, &load, 1);
}

const char* import_bench_engine() {
    return k_engine;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ImportEndToEnd, cylinder_engine, import_bench_engine)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ImportEndToEnd, grid_1m_triangles, import_bench_grid_path)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
