// Image codec speed against libpng, spng and zlib in the same binary: PNG decode to RGBA8 of photos
// and flat UI pictures vs libpng and spng side by side, our PNG decode at each CPU level, PNG write
// at the screenshot level vs libpng at compression level 1 (time and size), inflate vs zlib, and
// JPEG decode at each CPU level on libjxl-testdata's JPEG files vs writing the same pixels as PNG
// with our writer at the screenshot level (a sanity ratio), and WebP decode against our PNG decoder
// on the same pixels (below). The write and inflate image is libjxl-testdata's flower_alpha.png
// when installed, else a generated 2048 x 1536 picture.
#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/lib/image/libpng_reference.h"
#include "../tests/lib/image/webp_test_encoder.h"
#include "bench_util.h"
#include "lib/image/image.h"
#include "lib/image/image_png_write.h"
#include "lib/image/inflate.h"
#include "lib/image/png.h"
#include "lib/image/webp.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_cpu_level.h"
#include "os/os_init.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

namespace {

Bytes read_file(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    u8 buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

struct Source {
    u32 width = 0, height = 0;
    Bytes rgba;
    Bytes png;  // libpng at its defaults
};

LibpngImage libpng_layout(const Source& s, int level) {
    LibpngImage im = {};
    im.width = s.width;
    im.height = s.height;
    im.colour_type = PNG_COLOR_TYPE_RGBA;
    im.bit_depth = 8;
    im.interlace = PNG_INTERLACE_NONE;
    im.rows = s.rgba;
    im.compression_level = level;
    return im;
}

const Source& source(void) {
    static Source s;
    if (!s.rgba.empty()) return s;
    Bytes file = read_file("/usr/share/libjxl-testdata/jxl/flower/flower_alpha.png");
    if (!file.empty()) s.rgba = libpng_decode_rgba8(file, &s.width, &s.height);
    if (s.rgba.empty()) {
        s.width = 2048;
        s.height = 1536;
        s.rgba.resize((size_t)s.width * s.height * 4);
        u32 x32 = 2463534242u;
        for (u32 y = 0; y < s.height; y++) {
            for (u32 x = 0; x < s.width; x++) {
                x32 ^= x32 << 13;
                x32 ^= x32 >> 17;
                x32 ^= x32 << 5;
                u8* p = &s.rgba[((size_t)y * s.width + x) * 4];
                p[0] = (u8)(x / 8 + y / 16 + (x32 & 3));
                p[1] = (u8)((x * y) / 4096 + (x32 >> 8 & 3));
                p[2] = (u8)(128 + (x - y) / 32);
                p[3] = 255;
            }
        }
    }
    s.png = libpng_encode(libpng_layout(s, 6));
    return s;
}

// A thread context whose cached CPU level is the one under test, capped at what the CPU runs.
ThreadContext* context_at(i32 level) {
    static ThreadContext ctx;
    static bool made = false;
    if (!made) {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
        made = true;
    }
    ctx.cpu_level_cache = (u8)(level + 1);
    return &ctx;
}

// ---- PNG decode against libpng and spng ----
//
// The pictures are files as they come: two photos (libjxl-testdata's 2268 x 1512 flower, RGB and
// RGBA) and two flat UI pictures (the launcher's own 1100 x 640 screenshot, and the same scaled
// to 2200 x 1280 and written by libpng at its default level). Each decoder gets the file in memory
// and writes RGBA8 into fresh os_alloc memory of the image's size, freed after each decode, as our
// decoder's callers receive it; each checks CRCs and the Adler-32 (libpng and spng by default).
// One iteration runs the three decoders in turn, the order rotating, so that they share the
// machine's state; the counters are the medians of the iterations, ratios are peer time / ours
// (above 1: ours faster), and "oversubscribed" is the share of iterations after which more threads
// were runnable than there are processors (the figures then are noisy). Peak memory counts the
// output and each decoder's own allocations (ours: its working set, allocated exactly).
struct PngPicture {
    std::string name;
    Bytes file;
    u32 width = 0, height = 0;
    Bytes pixels;  // libpng's decode, which the others must equal
};

const PngPicture& png_picture(u32 index) {
    static PngPicture pictures[4];
    PngPicture& p = pictures[index];
    if (!p.file.empty()) return p;
    const char* flower = "/usr/share/libjxl-testdata/jxl/flower/";
    const std::string launcher = std::string(QV_TEST_DATA) + "/../../docs/launcher.png";
    switch (index) {
        case 0:
            p.name = "photo RGB 2268x1512";
            p.file = read_file(std::string(flower) + "flower.png");
            break;
        case 1:
            p.name = "photo RGBA 2268x1512";
            p.file = read_file(std::string(flower) + "flower_alpha.png");
            break;
        case 2:
            p.name = "UI 1100x640";
            p.file = read_file(launcher);
            break;
        default: {
            p.name = "UI 2200x1280";
            Bytes small = read_file(launcher);
            u32 w = 0, h = 0;
            Bytes rgba = small.empty() ? Bytes() : libpng_decode_rgba8(small, &w, &h);
            if (rgba.empty()) break;
            Source big;
            big.width = w * 2;
            big.height = h * 2;
            big.rgba.resize((size_t)big.width * big.height * 4);
            for (u32 y = 0; y < big.height; y++) {
                for (u32 x = 0; x < big.width; x++) {
                    memcpy(&big.rgba[((size_t)y * big.width + x) * 4], &rgba[((size_t)(y / 2) * w + x / 2) * 4], 4);
                }
            }
            p.file = libpng_encode(libpng_layout(big, 6));
            break;
        }
    }
    if (!p.file.empty()) p.pixels = libpng_decode_rgba8(p.file, &p.width, &p.height);
    return p;
}

// Counts a peer's live and peak bytes; every block carries its size in a 16-byte prefix.
struct PeerMemory {
    i64 live = 0, peak = 0;
};

void* peer_malloc(void* user, size_t size) {
    PeerMemory* m = (PeerMemory*)user;
    u64* block = (u64*)malloc(size + 16);
    if (!block) return nullptr;
    block[0] = size;
    m->live += (i64)size;
    if (m->live > m->peak) m->peak = m->live;
    return block + 2;
}

void peer_free(void* user, void* p) {
    if (!p) return;
    u64* block = (u64*)p - 2;
    ((PeerMemory*)user)->live -= (i64)block[0];
    free(block);
}

void* peer_realloc(void* user, void* p, size_t size) {
    void* q = peer_malloc(user, size);
    if (q && p) {
        u64 old = ((u64*)p - 2)[0];
        memcpy(q, p, old < size ? old : size);
        peer_free(user, p);
    }
    return q;
}

thread_local PeerMemory* t_spng_memory;
void* spng_malloc(size_t size) {
    return peer_malloc(t_spng_memory, size);
}
void* spng_realloc(void* p, size_t size) {
    return peer_realloc(t_spng_memory, p, size);
}
void* spng_calloc(size_t count, size_t size) {
    void* p = peer_malloc(t_spng_memory, count * size);
    if (p) memset(p, 0, count * size);
    return p;
}
void spng_free_block(void* p) {
    peer_free(t_spng_memory, p);
}

enum { PNG_DECODER_QV, PNG_DECODER_LIBPNG, PNG_DECODER_SPNG, PNG_DECODERS };
const char* const PNG_DECODER_NAMES[PNG_DECODERS] = {"qv", "libpng", "spng"};

// One decode into fresh memory: the pixels (os_alloc, the caller frees them), null on failure.
u8* png_decode_with(u32 decoder, const PngPicture& p, PeerMemory* memory) {
    u64 size = (u64)p.width * p.height * 4;
    if (decoder == PNG_DECODER_QV) {
        ImageInfo info;
        return image_decode_rgba8(p.file.data(), p.file.size(), nullptr, &info);
    }
    u8* out = (u8*)os_alloc(size);
    u32 ok = 0;
    if (decoder == PNG_DECODER_LIBPNG) {
        LibpngDecodeSetup setup = {1, memory, peer_malloc, peer_free};
        u32 w, h;
        ok = libpng_decode_rgba8_into(p.file.data(), p.file.size(), out, size, &setup, &w, &h);
    } else {
        t_spng_memory = memory;
        spng_alloc alloc = {spng_malloc, spng_realloc, spng_calloc, spng_free_block};
        spng_ctx* ctx = spng_ctx_new2(&alloc, 0);
        size_t need = 0;
        ok = ctx && spng_set_png_buffer(ctx, p.file.data(), p.file.size()) == 0 &&
             spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &need) == 0 && need == size &&
             spng_decode_image(ctx, out, size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0;
        spng_ctx_free(ctx);
    }
    if (!ok) {
        os_free(out, size);
        return nullptr;
    }
    return out;
}

void BM_png_decode_vs_peers(benchmark::State& state) {
    const PngPicture& p = png_picture((u32)state.range(0));
    if (p.pixels.empty()) {
        state.SkipWithError("picture missing (libjxl-testdata, docs/launcher.png)");
        return;
    }
    context_at(os_cpu_level_detect());
    u64 size = (u64)p.width * p.height * 4;
    // Outputs checked equal, and peak memory, before the timed runs.
    f64 peak_kib[PNG_DECODERS];
    for (u32 k = 0; k < PNG_DECODERS; k++) {
        PeerMemory memory;
        u8* out = png_decode_with(k, p, &memory);
        if (!out || memcmp(out, p.pixels.data(), size) != 0) {
            if (out) os_free(out, size);
            state.SkipWithError((std::string(PNG_DECODER_NAMES[k]) + " output differs from libpng's").c_str());
            return;
        }
        os_free(out, size);
        if (k == PNG_DECODER_QV) {
            const char* error = nullptr;
            PngHeader h = png_read_header_copy(p.file.data(), p.file.size(), &error);
            memory.peak = (i64)png_working_set_size(&h);
        }
        peak_kib[k] = (f64)(memory.peak + (i64)size) / 1024.0;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<f64> ms[PNG_DECODERS], ratio[PNG_DECODERS];
    u32 turn = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        f64 t[PNG_DECODERS];
        for (u32 i = 0; i < PNG_DECODERS; i++) {
            u32 k = (turn + i) % PNG_DECODERS;
            PeerMemory memory;
            auto start = std::chrono::steady_clock::now();
            u8* out = png_decode_with(k, p, &memory);
            auto end = std::chrono::steady_clock::now();
            if (!out) {
                state.SkipWithError("a decode failed");
                return;
            }
            os_free(out, size);
            t[k] = std::chrono::duration<f64, std::milli>(end - start).count();
            ms[k].push_back(t[k]);
        }
        turn++;
        for (u32 k = 1; k < PNG_DECODERS; k++) ratio[k].push_back(t[k] / t[0]);
        state.SetIterationTime(t[0] / 1e3);
    }
    for (u32 k = 0; k < PNG_DECODERS; k++) {
        state.counters[std::string(PNG_DECODER_NAMES[k]) + "_ms"] = bench_median(ms[k]);
        state.counters[std::string(PNG_DECODER_NAMES[k]) + "_peak_KiB"] = peak_kib[k];
        if (k) state.counters[std::string(PNG_DECODER_NAMES[k]) + "/qv"] = bench_median(ratio[k]);
    }
    bench_load_report(state, &load, 1);
    state.SetLabel(p.name + " " + os_cpu_level_name(os_cpu_level_detect()));
}
BENCHMARK(BM_png_decode_vs_peers)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Our decoder alone at each CPU level on the RGBA photo.
void BM_png_decode_qv(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("CPU level not available");
        return;
    }
    context_at(level);
    const PngPicture& p = png_picture(1);
    if (p.pixels.empty()) {
        state.SkipWithError("libjxl-testdata is not installed");
        return;
    }
    for (auto _ : state) {
        ImageInfo info;
        u8* pixels = image_decode_rgba8(p.file.data(), p.file.size(), nullptr, &info);
        if (!pixels) {
            state.SkipWithError(info.error);
            return;
        }
        benchmark::DoNotOptimize(pixels);
        image_free(pixels, &info);
    }
    state.SetLabel(os_cpu_level_name(level));
    state.counters["MP/s"] =
        benchmark::Counter((double)p.width * p.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_png_decode_qv)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_png_write_qv(benchmark::State& state) {
    u32 write_level = (u32)state.range(0);
    context_at(os_cpu_level_detect());
    const Source& s = source();
    Bytes out(image_png_write_bound(s.width, s.height));
    Arena* arena = arena_create(QV_MB(256), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    u64 n = 0;
    for (auto _ : state) {
        arena_reset(arena);
        n = image_png_write(s.rgba.data(), s.width, s.height, (u64)s.width * 4, write_level, out.data(), out.size(),
                            &a);
        benchmark::DoNotOptimize(n);
    }
    arena_destroy(arena);
    state.counters["bytes"] = (double)n;
    state.counters["MP/s"] =
        benchmark::Counter((double)s.width * s.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_png_write_qv)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

void BM_png_write_libpng_level1(benchmark::State& state) {
    const Source& s = source();
    LibpngImage im = libpng_layout(s, 1);
    size_t n = 0;
    for (auto _ : state) {
        Bytes out = libpng_encode(im);
        n = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = (double)n;
    state.counters["MP/s"] =
        benchmark::Counter((double)s.width * s.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_png_write_libpng_level1)->Unit(benchmark::kMillisecond);

// The raw filtered rows of the image, compressed by zlib at level 6, inflated both ways.
struct InflateInput {
    Bytes raw, z;
};

const InflateInput& inflate_input(void) {
    static InflateInput in;
    if (!in.z.empty()) return in;
    const Source& s = source();
    for (u32 y = 0; y < s.height; y++) {
        in.raw.push_back(2);
        const u8* row = s.rgba.data() + (size_t)y * s.width * 4;
        for (u32 i = 0; i < s.width * 4; i++) in.raw.push_back((u8)(row[i] - (y ? row[i - (size_t)s.width * 4] : 0)));
    }
    uLongf n = compressBound((uLong)in.raw.size());
    in.z.resize(n);
    compress2(in.z.data(), &n, in.raw.data(), (uLong)in.raw.size(), 6);
    in.z.resize(n);
    return in;
}

void BM_inflate_qv(benchmark::State& state) {
    const InflateInput& in = inflate_input();
    Arena* arena = arena_create(QV_MB(1), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    InflateState* st = inflate_state_create(&a);
    Bytes out(in.raw.size());
    for (auto _ : state) {
        u64 len = 0;
        i32 r = zlib_inflate_buffer(st, in.z.data(), in.z.size(), out.data(), out.size(), nullptr, &len);
        benchmark::DoNotOptimize(r);
    }
    arena_destroy(arena);
    state.SetBytesProcessed((i64)in.raw.size() * state.iterations());
}
BENCHMARK(BM_inflate_qv)->Unit(benchmark::kMillisecond);

void BM_inflate_zlib(benchmark::State& state) {
    const InflateInput& in = inflate_input();
    Bytes out(in.raw.size());
    for (auto _ : state) {
        uLongf n = (uLongf)out.size();
        int r = uncompress(out.data(), &n, in.z.data(), (uLong)in.z.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((i64)in.raw.size() * state.iterations());
}
BENCHMARK(BM_inflate_zlib)->Unit(benchmark::kMillisecond);

// WebP decode at each CPU level in megapixels per second against our PNG decoder on the same
// pixels: a lossless stream from the test-side encoder (predictor, subtract green, colour cache) of
// a generated 1024 x 512 picture, and the 1024 x 512 lossy fixture (an independent encoder's key
// frame), each next to the PNG of the same decoded pixels written by our PNG writer.
Bytes read_fixture(const char* name) {
    return read_file(std::string(QV_TEST_DATA) + "/image/webp/" + name);
}

struct Pictures {
    u32 width = 1024, height = 512;
    Bytes lossy, lossless, lossless_png, lossy_png;
};

Bytes png_of(const u8* rgba, u32 w, u32 h) {
    Arena* arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    Bytes out(image_png_write_bound(w, h));
    u64 n = image_png_write(rgba, w, h, (u64)w * 4, 3, out.data(), out.size(), &a);
    out.resize(n);
    arena_destroy(arena);
    return out;
}

const Pictures& pictures(void) {
    static Pictures p;
    if (!p.lossless.empty()) return p;
    context_at(0);
    std::vector<u32> argb((u64)p.width * p.height);
    u32 s = 12345;
    for (u32 y = 0; y < p.height; y++) {
        for (u32 x = 0; x < p.width; x++) {
            s = s * 1664525u + 1013904223u;
            u32 noise = (s >> 28) & 3;
            argb[(u64)y * p.width + x] =
                0xFF000000u | ((x + noise) & 255) << 16 | ((y * 2 + x / 3) & 255) << 8 | ((x * y / 64 + noise) & 255);
        }
    }
    Vp8lTestOptions o;
    o.predictor = 1;
    o.subtract_green = 1;
    o.cache_bits = 8;
    p.lossless = webp_test_riff({{"VP8L", vp8l_test_encode(argb, (i32)p.width, (i32)p.height, o)}});
    Bytes rgba((u64)p.width * p.height * 4);
    const char* error = nullptr;
    webp_decode_rgba8_into(p.lossless.data(), p.lossless.size(), rgba.data(), &error);
    p.lossless_png = png_of(rgba.data(), p.width, p.height);
    p.lossy = webp_test_riff({{"VP8 ", ivf_first_frame(read_fixture("big.ivf"))}});
    if (webp_decode_rgba8_into(p.lossy.data(), p.lossy.size(), rgba.data(), &error)) {
        p.lossy_png = png_of(rgba.data(), p.width, p.height);
    }
    return p;
}

void decode_loop(benchmark::State& state, const Bytes& file, const char* label) {
    i32 level = (i32)state.range(0);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const Pictures& p = pictures();
    if (file.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    context_at(level);
    for (auto _ : state) {
        ImageInfo info;
        u8* pixels = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        if (!pixels) {
            state.SkipWithError(info.error);
            return;
        }
        benchmark::DoNotOptimize(pixels);
        image_free(pixels, &info);
    }
    state.counters["MP/s"] =
        benchmark::Counter((double)p.width * p.height * 1e-6 * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(os_cpu_level_name(level)) + " " + label);
}

void BM_webp_lossless(benchmark::State& state) {
    decode_loop(state, pictures().lossless, "webp lossless");
}
void BM_webp_lossless_reference_png(benchmark::State& state) {
    decode_loop(state, pictures().lossless_png, "png of the same pixels");
}
void BM_webp_lossy(benchmark::State& state) {
    decode_loop(state, pictures().lossy, "webp lossy");
}
void BM_webp_lossy_reference_png(benchmark::State& state) {
    decode_loop(state, pictures().lossy_png, "png of the same pixels");
}
BENCHMARK(BM_webp_lossless)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webp_lossless_reference_png)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webp_lossy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webp_lossy_reference_png)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- JPEG ----

const char* const JPEG_FILES[] = {
    "flower.png.im_q85_420.jpg",       "flower.png.im_q85_444.jpg",      "flower.png.im_q85_gray.jpg",
    "flower.png.im_q85_420_progr.jpg", "flower.png.im_q85_420_R13B.jpg",
};

const Bytes& jpeg_file(u32 index) {
    static Bytes files[sizeof(JPEG_FILES) / sizeof(JPEG_FILES[0])];
    Bytes& b = files[index];
    if (!b.empty()) return b;
    b = read_file(std::string("/usr/share/libjxl-testdata/jxl/flower/") + JPEG_FILES[index]);
    return b;
}

void BM_jpeg_decode_qv(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 index = (u32)state.range(1);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const Bytes& file = jpeg_file(index);
    if (file.empty()) {
        state.SkipWithError("libjxl-testdata is not installed");
        return;
    }
    context_at(level);
    ImageInfo info = {};
    for (auto _ : state) {
        u8* p = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        benchmark::DoNotOptimize(p);
        image_free(p, &info);
    }
    state.SetLabel(std::string(os_cpu_level_name(level)) + " " + JPEG_FILES[index]);
    state.counters["MP/s"] =
        benchmark::Counter((double)info.width * info.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_jpeg_decode_qv)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

// The reference: the decoded pixels of the same file written as PNG at the screenshot level.
void BM_jpeg_pixels_png_write_qv(benchmark::State& state) {
    u32 index = (u32)state.range(0);
    const Bytes& file = jpeg_file(index);
    if (file.empty()) {
        state.SkipWithError("libjxl-testdata is not installed");
        return;
    }
    context_at(os_cpu_level_detect());
    ImageInfo info = {};
    u8* pixels = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
    Bytes out(image_png_write_bound(info.width, info.height));
    Arena* arena = arena_create(QV_MB(256), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    for (auto _ : state) {
        arena_reset(arena);
        u64 n = image_png_write(pixels, info.width, info.height, (u64)info.width * 4, 4, out.data(), out.size(), &a);
        benchmark::DoNotOptimize(n);
    }
    arena_destroy(arena);
    image_free(pixels, &info);
    state.SetLabel(JPEG_FILES[index]);
    state.counters["MP/s"] =
        benchmark::Counter((double)info.width * info.height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_jpeg_pixels_png_write_qv)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
