// The cook-time model import end to end in memory (glb_import_model: parse, reshape, textures,
// materials, the model blob with its coded submeshes, clips; the GPU BC step is off) on the
// 2CylinderEngine sample (Debian's assimp-testmodels) and a generated GLB of about one million
// triangles, against `assimp info` (package assimp-utils, an independent importer run as a black
// box, process start included) on the same files. Ours also orders and encodes every submesh, which
// the peer does not do. Each iteration runs ours, then the peer, on the same file; the row reports
// triangles per second for both, their ratio (ours over peer, in time) and the machine's load.
// The run-time import job on the million-triangle GLB is timed step by step against the cook-time
// import of the same file in the same iteration (no textures: no BC step on either side): its
// longest single step (the frame hitch) and its total. The texture cook of a 1024 x 1024 PNG is
// timed per codec (BC on the Vulkan device, lavapipe will do; ETC2 and ASTC on the CPU after the
// device's mip chain) in source megapixels per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "engine/assets/assets.h"
#include "engine/assets/cook/cook_texture.h"
#include "engine/assets/import/glb_import.h"
#include "engine/assets/import/model_import.h"
#include "engine/gpu/gpu.h"
#include "lib/data/qvtext.h"
#include "lib/image/image_png_write.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"
#include "os/os_time.h"

// The asset system names its caches after the application.
const QvAppConfig qv_app_config = {.name = "import bench"};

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
        std::string p = bench_temp_dir() / "grid.glb";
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
    std::string command = std::string("assimp info \"") + path + "\"";  // split as a command line, not by a shell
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

const char* k_bench_shader_text =
    "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties 1\n  name albedo\n"
    "  type 5\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data 0\n";

// One run of the job over the file: every step timed; the model's triangles come from its submesh
// bounds count (0 when the job failed).
struct RuntimeRun {
    u32 ok;
    u32 steps;
    double longest_s, total_s;
};

RuntimeRun import_bench_runtime(const char* path, Allocator* alloc) {
    RuntimeRun run = {};
    AssetSystemCreateDesc d = {};
    d.reserve_size = QV_GB(1);
    AssetSystem* sys = asset_system_create(&d);
    u32 size = 0;
    void* shader = qvtext_cook_blob(String{k_bench_shader_text, (u32)strlen(k_bench_shader_text)},
                                    &material_shader_blob_asset_type, &size, alloc);
    void* held = asset_heap_alloc(sys, size);
    memcpy(held, shader, size);
    asset_register_memory(sys, "/shaders/standard_material.qvt", held, size);
    OsUserFile file = {path, path, os_file_info(path).size, 0, 0};
    ModelImportDesc desc = {};
    desc.assets = sys;
    desc.files = &file;
    desc.file_count = 1;
    u64 t0 = os_now_ns();
    ModelImportJob* job = model_import_start(&desc);
    i32 r = 0;
    while (r == 0) {
        u64 s0 = os_now_ns();
        r = model_import_step(job);
        asset_system_tick(sys);
        double step = (double)(os_now_ns() - s0) * 1e-9;
        if (step > run.longest_s) run.longest_s = step;
        run.steps++;
    }
    run.total_s = (double)(os_now_ns() - t0) * 1e-9;
    run.ok = r == 1;
    model_import_destroy(job);
    asset_system_destroy(sys);
    return run;
}

void BM_RuntimeImportJob(benchmark::State& state) {
    import_bench_context();
    const char* path = import_bench_grid_path();
    ImportBenchArena arena;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> longest, total, cook;
    u32 steps = 0;
    for (auto _ : state) {
        arena_reset(arena.arena);
        bench_load_sample(&load);
        RuntimeRun run = import_bench_runtime(path, &arena.alloc);
        if (!run.ok) return state.SkipWithError("the run-time import failed");
        u64 t0 = os_now_ns();
        if (!import_bench_ours(path, &arena.alloc)) return state.SkipWithError("the cook-time import failed");
        cook.push_back((double)(os_now_ns() - t0) * 1e-9);
        longest.push_back(run.longest_s);
        total.push_back(run.total_s);
        steps = run.steps;
        state.SetIterationTime(run.total_s);
    }
    state.counters["steps"] = steps;
    state.counters["longest_step_ms"] = bench_median(longest) * 1e3;
    state.counters["total_ms"] = bench_median(total) * 1e3;
    state.counters["cook_import_ms"] = bench_median(cook) * 1e3;
    state.counters["total_vs_cook"] = bench_median(total) / bench_median(cook);
    bench_load_report(state, &load, 1);
}

// The texture cook of one 1024 x 1024 PNG with the outputs of the row's codec.
void BM_TextureCook(benchmark::State& state) {
    import_bench_context();
    static bool gpu = [] {
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = 64;
        desc.height = 64;
        bool ok = gpu_init(&desc) == 1;
        if (ok) tex_mipgen_init();
        return ok;
    }();
    if (!gpu) return state.SkipWithError("no Vulkan device");
    u32 outputs = (u32)state.range(0);
    const u32 side = 1024;
    ImportBenchArena arena;
    TestTempDir dir("qv_cook_bench");
    if (dir.path.empty()) return state.SkipWithError("no temporary folder");
    std::string root = dir.path, assets = root + "/assets", out = root + "/cooked";
    os_directory_create(assets.c_str());
    std::vector<u8> px((size_t)side * side * 4);
    for (u32 i = 0; i < side * side; i++) {
        px[4 * i] = (u8)(i % side);
        px[4 * i + 1] = (u8)(i / side);
        px[4 * i + 2] = (u8)((i * 2654435761u) >> 24);
        px[4 * i + 3] = 255;
    }
    std::vector<u8> png(image_png_write_bound(side, side));
    png.resize(image_png_write(px.data(), side, side, side * 4ull, 1, png.data(), png.size(), &arena.alloc));
    os_write_file((assets + "/t.png").c_str(), png.data(), png.size());
    std::string text = "type TextureBlobAsset\nversion 23\n---\nimage /t u8\nformat TEX_FORMAT_BC1\nis_srgb true\n";
    std::string qvt = assets + "/t.qvt";
    const char* roots[] = {assets.c_str()};
    CookLayout layout = {};
    layout.assets = CookRoots{1, roots, out.c_str()};
    layout.texture_outputs = outputs;
    std::vector<double> times;
    for (auto _ : state) {
        arena_reset(arena.arena);
        os_write_file(qvt.c_str(), text.data(), text.size());
        u32 blob_size = 0;
        u64 t0 = os_now_ns();
        TextureBlobAsset* tex = cook_texture(&layout, qvt.c_str(), text.data(), (u32)text.size(), &blob_size,
                                             &arena.alloc, &texture_blob_asset_type, nullptr, nullptr);
        times.push_back((double)(os_now_ns() - t0) * 1e-9);
        if (!tex) return state.SkipWithError("the texture cook failed");
        state.SetIterationTime(times.back());
    }
    state.counters["mpix_per_s"] = (double)side * side * 1e-6 / bench_median(times);
    bench_report_load(state, 1);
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
BENCHMARK(BM_RuntimeImportJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Outputs 1 BC (BC1 on the device), 2 ETC2, 4 ASTC 4x4.
BENCHMARK(BM_TextureCook)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
