// Texture encoding speed and quality on libjxl-testdata's photos: ETC2 RGB, ETC2 RGBA and
// two-channel EAC against astcenc's ASTC 4x4 (quality 60) in the same run (one thread each), BC1
// and BC7 encoded on the Vulkan device (lavapipe will do) against ETC2 RGB (4 bits per texel) and
// ASTC 4x4 (8 bits per texel), and the CPU 2 x 2 downsample against memcpy of its source. Quality
// is the PSNR of the blocks as Mesa's OpenGL decodes them (an independent decoder). Without the
// photos a generated picture stands in (said in the row's label).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "../tests/support/test_gl_decode.h"
#include "bench_util.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "lib/image/image.h"
#include "lib/image/tex_block_encode.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_init.h"

namespace {

struct Photo {
    std::string name;
    u32 width = 0, height = 0;
    std::vector<u8> rgba;
};

// The photo cut to whole blocks, or a generated picture of smooth ramps and detail.
Photo load_photo(const char* path, bool keep_alpha) {
    Photo p;
    Arena* arena = arena_create_raw(QV_MB(256), 0);
    Allocator a;
    arena_allocator(&a, arena);
    OsFileData file = os_read_file(path, &a);
    ImageInfo info = {};
    u8* px = file.ok ? image_decode_rgba8(file.data, file.size, nullptr, &info) : nullptr;
    if (px) {
        p.name = strrchr(path, '/') + 1;
        p.width = info.width & ~3u;
        p.height = info.height & ~3u;
        p.rgba.resize((u64)p.width * p.height * 4);
        for (u32 y = 0; y < p.height; y++)
            memcpy(&p.rgba[(u64)y * p.width * 4], px + (u64)y * info.width * 4, p.width * 4);
        image_free(px, &info);
    } else {
        p.name = "generated";
        p.width = 2048;
        p.height = 1536;
        p.rgba.resize((u64)p.width * p.height * 4);
        for (u32 y = 0; y < p.height; y++)
            for (u32 x = 0; x < p.width; x++) {
                u8* q = &p.rgba[((u64)y * p.width + x) * 4];
                q[0] = (u8)(x / 8), q[1] = (u8)(y / 6), q[2] = (u8)((x * y) >> 7), q[3] = (u8)(255 - (x ^ y) % 64);
            }
    }
    if (!keep_alpha)
        for (u64 i = 0; i < (u64)p.width * p.height; i++) p.rgba[i * 4 + 3] = 255;
    arena_destroy(arena);
    return p;
}

const Photo& photo(bool alpha) {
    static Photo opaque = load_photo("/usr/share/libjxl-testdata/jxl/flower/flower.png", false);
    static Photo with_alpha = load_photo("/usr/share/libjxl-testdata/jxl/flower/flower_alpha.png", true);
    return alpha ? with_alpha : opaque;
}

TestGlDecoder& oracle() {
    static TestGlDecoder gl;
    return gl;
}

f64 decoded_psnr(u32 gl_format, const Photo& p, const std::vector<u8>& blocks, u32 channels) {
    std::vector<u8> decoded = oracle().decode(gl_format, p.width, p.height, blocks.data(), (u32)blocks.size());
    if (decoded.empty()) return 0.0;
    return test_psnr(decoded.data(), p.rgba.data(), (u64)p.width * p.height, channels);
}

enum Codec { CODEC_ETC2_RGB, CODEC_ETC2_RGBA, CODEC_EAC_RG, CODEC_ASTC };

void encode(u32 codec, const Photo& p, std::vector<u8>* out) {
    u32 blocks = p.width / 4 * (p.height / 4);
    switch (codec) {
        case CODEC_ETC2_RGB:
            out->resize((u64)blocks * 8);
            etc2_compress_rgb(p.rgba.data(), out->data(), blocks, p.width);
            break;
        case CODEC_ETC2_RGBA:
            out->resize((u64)blocks * 16);
            etc2_compress_rgba(p.rgba.data(), out->data(), blocks, p.width);
            break;
        case CODEC_EAC_RG:
            out->resize((u64)blocks * 16);
            eac_compress_rg(p.rgba.data(), out->data(), blocks, p.width);
            break;
        default: {
            out->resize((u64)blocks * 16);
            u32 size = (u32)out->size();
            if (astc_compress_4x4(p.rgba.data(), p.width, p.height, 0, out->data(), &size) != 0) out->clear();
        }
    }
}

// One thread encodes the whole photo per iteration; the output buffer is made once, outside.
void BM_CpuEncode(benchmark::State& state) {
    u32 codec = (u32)state.range(0);
    const Photo& p = photo(codec == CODEC_ETC2_RGBA);
    std::vector<u8> out;
    encode(codec, p, &out);
    if (out.empty()) {
        state.SkipWithError("encoder refused the photo");
        return;
    }
    static const u32 formats[] = {0x9274, 0x9278, 0x9272, 0x93B0};
    static const u32 channels[] = {7, 15, 3, 7};
    f64 psnr = decoded_psnr(formats[codec], p, out, channels[codec]);
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        encode(codec, p, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpix/s"] =
        benchmark::Counter((f64)p.width * p.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["psnr"] = psnr;
    bench_load_report(state, &load, 1);
    static const char* names[] = {"etc2_rgb", "etc2_rgba", "eac_rg", "astc_4x4"};
    state.SetLabel(std::string(names[codec]) + " " + p.name);
}
BENCHMARK(BM_CpuEncode)
    ->Arg(CODEC_ETC2_RGB)
    ->Arg(CODEC_ETC2_RGBA)
    ->Arg(CODEC_EAC_RG)
    ->Arg(CODEC_ASTC)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ETC2 RGB and two-channel EAC against astcenc's ASTC 4x4 (quality 60, one thread) on the same
// opaque photo in one row: each iteration runs the three encoders in turn, the order rotating, so
// that they share the machine's state. The speeds are medians over the iterations; "x/astc" is the
// median of astcenc's time over the encoder's (the target is at least 10); PSNR is Mesa's decode of
// each output against the photo (RGB for ETC2 and ASTC, red and green for EAC).
void BM_EtcEacVsAstc(benchmark::State& state) {
    static const u32 codecs[] = {CODEC_ETC2_RGB, CODEC_EAC_RG, CODEC_ASTC};
    static const char* names[] = {"etc2_rgb", "eac_rg", "astc"};
    static const u32 formats[] = {0x9274, 0x9272, 0x93B0};
    static const u32 channels[] = {7, 3, 7};
    const Photo& p = photo(false);
    std::vector<u8> out[3];
    for (u32 k = 0; k < 3; k++) {
        encode(codecs[k], p, &out[k]);
        if (out[k].empty()) {
            state.SkipWithError("an encoder refused the photo");
            return;
        }
        state.counters[std::string(names[k]) + "_psnr"] = decoded_psnr(formats[k], p, out[k], channels[k]);
    }
    f64 mpix = (f64)p.width * p.height / 1e6;
    std::vector<f64> rate[3], ratio[2];
    BenchLoad load;
    bench_load_begin(&load);
    u32 turn = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        f64 ms[3];
        for (u32 i = 0; i < 3; i++) {
            u32 k = (turn + i) % 3;
            auto start = std::chrono::steady_clock::now();
            encode(codecs[k], p, &out[k]);
            benchmark::DoNotOptimize(out[k].data());
            ms[k] = std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (out[k].empty()) {
                state.SkipWithError("an encoder failed");
                return;
            }
            rate[k].push_back(mpix / (ms[k] / 1e3));
        }
        turn++;
        for (u32 k = 0; k < 2; k++) ratio[k].push_back(ms[2] / ms[k]);
        state.SetIterationTime((ms[0] + ms[1] + ms[2]) / 1e3);
    }
    for (u32 k = 0; k < 3; k++) state.counters[std::string(names[k]) + "_Mpix/s"] = bench_median(rate[k]);
    for (u32 k = 0; k < 2; k++) state.counters[std::string(names[k]) + "/astc"] = bench_median(ratio[k]);
    bench_load_report(state, &load, 1);
    state.SetLabel(p.name + " (" + std::to_string(p.width) + "x" + std::to_string(p.height) + ")");
}
BENCHMARK(BM_EtcEacVsAstc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The 2 x 2 downsample against memcpy of its source ----

void BM_Downsample(benchmark::State& state) {
    bool tables = state.range(0) == 1;
    const Photo& p = photo(false);
    std::vector<u8> out((u64)(p.width / 2) * (p.height / 2) * 4);
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    TexSrgbLuts luts;
    tex_srgb_luts_init(&luts, &a);
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        tex_downsample_2x2_rgba8(p.rgba.data(), p.width, p.height, out.data(), tables ? &luts : nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["source_GB/s"] =
        benchmark::Counter((f64)p.rgba.size() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    bench_load_report(state, &load, 1);
    state.SetLabel(std::string(tables ? "srgb tables " : "bytes ") + p.name);
    arena_destroy(arena);
}
BENCHMARK(BM_Downsample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpySource(benchmark::State& state) {
    const Photo& p = photo(false);
    std::vector<u8> out(p.rgba.size());
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        memcpy(out.data(), p.rgba.data(), p.rgba.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["source_GB/s"] =
        benchmark::Counter((f64)p.rgba.size() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_MemcpySource)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- BC on the Vulkan device ----

struct GpuSession {
    ThreadContext ctx;
    bool ok = false;
    GpuSession() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = 64;
        desc.height = 64;
        ok = gpu_init(&desc) == 1;
        if (ok) tex_mipgen_init();
    }
};

GpuSession& gpu_session() {
    static GpuSession session;
    return session;
}

// A 512 x 512 crop of the photo: lavapipe runs the encoders on the CPU, BC7's search is long.
Photo crop(const Photo& p, u32 size) {
    Photo c;
    c.name = p.name + " 512 crop";
    c.width = c.height = size;
    c.rgba.resize((u64)size * size * 4);
    u32 x0 = (p.width - size) / 2 & ~3u, y0 = (p.height - size) / 2 & ~3u;
    for (u32 y = 0; y < size; y++)
        memcpy(&c.rgba[(u64)y * size * 4], &p.rgba[((u64)(y0 + y) * p.width + x0) * 4], size * 4);
    return c;
}

void BM_GpuBc(benchmark::State& state) {
    GpuSession& gpu = gpu_session();
    if (!gpu.ok) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    u32 mode = (u32)state.range(0);
    static Photo c = crop(photo(false), 512);
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    TexBcLevels levels = {};
    TexBcJob job = {};
    job.pixels = c.rgba.data();
    job.width = c.width;
    job.height = c.height;
    job.mode = mode;
    job.max_size = c.width;
    job.blocks_out = &levels;
    f64 psnr = 0;
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        job.ok = 0;
        if (!tex_mipgen_build_bc_batch(&job, 1, &a)) {
            state.SkipWithError("the batch failed");
            break;
        }
        std::vector<u8> level0(levels.levels[0].data, levels.levels[0].data + levels.levels[0].size);
        psnr = decoded_psnr(mode == TEX_BC_MODE_BC7 ? 0x8E8C : 0x83F0, c, level0, 7);
    }
    state.counters["Mpix/s"] =
        benchmark::Counter((f64)c.width * c.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["psnr"] = psnr;
    bench_load_report(state, &load, 2);
    state.SetLabel(std::string(mode == TEX_BC_MODE_BC7 ? "bc7 " : "bc1 ") + c.name + " (whole chain, lavapipe)");
    arena_destroy(arena);
}
BENCHMARK(BM_GpuBc)
    ->Arg(TEX_BC_MODE_BC1)
    ->Arg(TEX_BC_MODE_BC7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The CPU codecs on the same crop, for the per-bit-rate comparison.
void BM_CpuCrop(benchmark::State& state) {
    u32 codec = (u32)state.range(0);
    static Photo c = crop(photo(false), 512);
    std::vector<u8> out;
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        bench_load_sample(&load);
        encode(codec, c, &out);
    }
    state.counters["Mpix/s"] =
        benchmark::Counter((f64)c.width * c.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["psnr"] = decoded_psnr(codec == CODEC_ASTC ? 0x93B0 : 0x9274, c, out, 7);
    bench_load_report(state, &load, 1);
    state.SetLabel(std::string(codec == CODEC_ASTC ? "astc_4x4 " : "etc2_rgb ") + c.name);
}
BENCHMARK(BM_CpuCrop)->Arg(CODEC_ETC2_RGB)->Arg(CODEC_ASTC)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
