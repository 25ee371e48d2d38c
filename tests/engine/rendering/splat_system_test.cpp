// The splat system's records, buffers and uploads: settings and their defaults, the sRGB curve,
// the init, scene and upload limits, the buffers init and a scene make (read back from the device),
// uploads through the staging rings landing where asked, and resizes that keep or remake the layer.
#include "engine/rendering/splat_system.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/splat_import.h"
#include "lib/rng.h"

// Needs no device: the setters and splat_srgb_to_linear run on a bare SplatSystem, so init is
// never called here.
TEST(SplatSystem, settings_take_their_defaults_and_srgb_follows_its_curve) {
    SplatSystem* s = new SplatSystem();
    const f32 nan = NAN;
    SplatRenderParams p = {{0.0f, -2.0f, nan, -1.0f, 0.5f, 0.0f, 0.25f, -0.7f, -1.0f, 3.0f, -4.0f}};
    splat_system_set_params(s, &p);
    // Words 0, 2, 3 and 5 go in as 0, NaN, -1 and 0 and come back as defaults, and word 7 goes in
    // as -0.7 and comes back as 0.7. Words 1, 8 and 10 keep their negative values, so the rule
    // differs from word to word. EXPECT_EQ is exact, so the literals must round to the very floats
    // the setter stores.
    const f32 want[11] = {2048.0f, -2.0f, 0.003921569f, 2.828427f, 0.5f, 1.0f, 0.25f, 0.7f, -1.0f, 3.0f, -4.0f};
    for (u32 i = 0; i < 11; i++) EXPECT_EQ(s->params.words[i], want[i]) << "word " << i;
    const struct {
        SplatDofParams in;
        f32 focal, f_number, max_coc;
    } dofs[] = {{{1, 3.0f, 0.0f, 0.0f, 0.0f}, 0.05f, 2.8f, 64.0f},
                {{1, 3.0f, -1.0f, nan, -5.0f}, 0.05f, 2.8f, 64.0f},
                {{0, 0.0f, 0.085f, 1.4f, 16.0f}, 0.085f, 1.4f, 16.0f}};
    // Zero, negative and NaN lens values each fall back to 0.05, 2.8 and 64, while the focus
    // distance is copied as given. The third row shows that a disabled record still stores its
    // lens values unchanged.
    for (const auto& d : dofs) {
        splat_system_set_dof(s, &d.in);
        EXPECT_EQ(s->dof.enabled, d.in.enabled);
        EXPECT_EQ(s->dof.focus_distance, d.in.focus_distance);
        EXPECT_EQ(s->dof.focal_length, d.focal);
        EXPECT_EQ(s->dof.f_number, d.f_number);
        EXPECT_EQ(s->dof.max_coc, d.max_coc);
    }
    splat_system_set_depth_test(s, 7);
    EXPECT_EQ(s->depth_test, 1u);
    // 0.04045 is where the curve's straight part meets its power part, so that row checks the
    // join: 0.04045 / 12.92 is about 0.00313. For 0.5 the power part gives ((0.5 + 0.055) / 1.055)
    // ^ 2.4, about 0.214.
    const f32 srgb[][2] = {{0.0f, 0.0f}, {0.04045f, 0.04045f / 12.92f}, {0.5f, 0.2140411f}, {1.0f, 1.0f}};
    for (const auto& c : srgb) EXPECT_NEAR(splat_srgb_to_linear(c[0]), c[1], 1e-6f) << c[0];
    delete s;
}

// Runs without a device, so each assert has to fire before the first GPU call. EXPECT_DEATH runs
// its statement in a child process, which leaves the parent's `s` as it was for the next check.
TEST(SplatSystemDeathTest, limits_assert) {
    SplatSystem* s = new SplatSystem();
    const struct {
        SplatSystemInitDesc desc;
        const char* text;
    } inits[] = {{{64, 64, 0, 0, 0}, "splat_system_init: max_splats must be > 0"},
                 {{0, 64, 8, 0, 0}, "splat_system_init: render dims must be > 0"},
                 {{64, 0, 8, 0, 0}, "splat_system_init: render dims must be > 0"},
                 {{64, 64, 8, 9, 0}, "splat_system_init: max_visible 9 exceeds max_splats 8"}};
    // The expected text is matched as a regular expression, which is why the brackets in the slice
    // messages further down are escaped.
    for (const auto& i : inits) EXPECT_DEATH(splat_system_init(s, &i.desc), i.text);
    // Set by hand because init, which would normally store the capacity, cannot run here.
    s->max_splats = 100;
    EXPECT_DEATH(splat_system_set_scene(s, nullptr, 101, nullptr, 1, nullptr, 0, 0),
                 "splat_system_set_scene: 101 splats exceeds capacity 100");
    // Past the arrays and past the staging buffer, before anything reaches the device.
    std::vector<u8> bytes(SPLAT_STAGING_BYTES + 1);
    // Non-zero handles stand in for live buffers, and the splat count alone fixes the array
    // lengths: 2^20 splats make 24 * 2^20 = 25165824 record bytes and 48 * 2^20 = 50331648 SH
    // bytes.
    s->records = s->sh = 1;
    s->has_sh = 1;
    s->scene_splats = 1u << 20;
    // The slice starts at 0 and fits well inside the 25165824 byte array, so only the staging
    // limit can stop it.
    EXPECT_DEATH(splat_system_upload_records(s, 0, bytes.data(), SPLAT_STAGING_BYTES + 1),
                 "splat upload: slice of 4194305 exceeds the 4194304 staging buffer");
    // The slice starts at the last record and is one byte too long: 25165800 + 25 = 25165825. The
    // SH case below also ends exactly one byte past its array.
    EXPECT_DEATH(splat_system_upload_records(s, 24 * (1u << 20) - 24, bytes.data(), 25),
                 "splat upload: slice \\[25165800, 25165825\\) past the 25165824 byte record array");
    EXPECT_DEATH(splat_system_upload_sh(s, 48 * (1u << 20) - 47, bytes.data(), 48),
                 "splat upload: SH slice \\[50331601, 50331649\\) past the 50331648 byte array");
    delete s;
}

namespace {

// Gives each test a fresh SplatSystem on a live device. SetUp does not call splat_system_init,
// because every test picks its own dimensions and capacity and must call it first.
struct SplatSystemGpu : GpuValidatedDeviceTest {
    SplatSystem* s = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        s = new SplatSystem();
    }
    void TearDown() override {
        // The system's buffers belong to the device, so shutdown has to come before the base class
        // tears the device down.
        splat_system_shutdown(s);
        delete s;
        GpuValidatedDeviceTest::TearDown();
    }
    // The buffer's first `size` bytes as the device holds them after the frame.
    std::vector<u8> read(GpuBuffer b, u32 size) {
        // Opens and closes a frame of its own, so it must not be called between another
        // gpu_begin_frame and gpu_end_frame. The wait makes sure the copy has finished before the
        // bytes are fetched.
        gpu_begin_frame();
        gpu_queue_buffer_read(b);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u8> out(size);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function
        // returns the bytes.
        EXPECT_NE(gpu_get_buffer_read(b, 0, out.data(), size), 0u);
        return out;
    }
};

// Takes the low byte of each generator step, so equal seeds give equal bytes and a shorter run is
// a prefix of a longer one.
std::vector<u8> seeded_bytes(u32 size, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 3);
    std::vector<u8> out(size);
    for (u8& b : out) b = (u8)pcg32_next(&g);
    return out;
}

}  // namespace

TEST_F(SplatSystemGpu, init_and_the_scene_make_their_buffers_at_their_sizes) {
    // The fields are width, height, max_splats, max_visible and depth_t_mode, in that order.
    SplatSystemInitDesc d = {40, 24, 5000, 0, 1};
    splat_system_init(s, &d);
    EXPECT_EQ(s->max_visible, 5000u) << "max_visible 0 is max_splats";
    EXPECT_EQ(s->sort.capacity, 5000u);
    EXPECT_EQ(s->depth_t_mode, 1u);
    EXPECT_FALSE(s->records) << "no scene buffers before a scene";
    RendererViewParams none = {};
    gpu_begin_frame();
    splat_system_prepare(s, &none);
    gpu_end_frame();
    EXPECT_EQ(s->has_prev, 0u) << "a frame without a scene does nothing";
    EXPECT_EQ(s->lod_workgroups, 0u);
    // The thread is started inside the statement, so it lives in the child process and the
    // parent's system is not touched.
    EXPECT_DEATH(std::thread([&] { splat_system_prepare(s, &none); }).join(), "splat_system_prepare: main thread only");
    EXPECT_EQ(splat_system_layer_texture(s), gpu_get_render_target_color(s->layer, 0));
    EXPECT_EQ(gpu_get_render_target_format(s->layer, 0), (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    EXPECT_EQ(gpu_get_render_target_samples(s->layer).has_depth_texture, 1u);
    std::vector<SplatPackedRecord> records(3000);
    // One random block serves three uses: all of it is the SH data, its first 72000 bytes are the
    // records, and 576 bytes from offset 100 are the chunk headers. Only the bytes are compared,
    // so the headers need not make sense as boxes. 3000 splats at 256 to a chunk need 12 headers.
    std::vector<u8> bytes = seeded_bytes(3000 * 48, 1);
    memcpy(records.data(), bytes.data(), 3000 * 24);
    std::vector<SplatChunkHeader> chunks(12);
    memcpy(chunks.data(), bytes.data() + 100, sizeof(SplatChunkHeader) * 12);
    gpu_begin_frame();
    splat_system_set_scene(s, records.data(), 3000, chunks.data(), 12, bytes.data(), 1, 2500);
    gpu_end_frame();
    // Records, chunks and SH are sized by the scene's 3000 splats, the view records by the 5000
    // given to init, and depth_t by 8 bytes for each of the 40 x 24 pixels. The last row works out
    // as 20 groups of 16 bytes plus 16385 entries of 16, so 320 + 262160 = 262480.
    const struct {
        GpuBuffer buffer;
        u32 size;
    } sizes[] = {
        {s->records, 3000 * 24},      {s->chunks, 12 * 48},  {s->sh, 3000 * 48},
        {s->view_records, 5000 * 28}, {s->counters, 16},     {s->draw_args, 20},
        {s->depth_t, 40 * 24 * 8},    {s->quad_indices, 12}, {s->lod_wg_map, (5000 + 255) / 256 * 16 + 16385 * 16}};
    for (const auto& b : sizes) EXPECT_EQ(gpu_buffer_size(b.buffer), b.size);
    EXPECT_EQ(s->drawn_count, 2500u);
    EXPECT_EQ(s->chunk_count, 12u);
    std::vector<u8> got = read(s->records, 3000 * 24);
    EXPECT_EQ(memcmp(got.data(), records.data(), got.size()), 0);
    got = read(s->sh, 3000 * 48);
    EXPECT_EQ(memcmp(got.data(), bytes.data(), got.size()), 0);

    // A second scene replaces the first: no SH keeps one record, drawn 0 draws every splat.
    gpu_begin_frame();
    // Null records still make a buffer of full size. The SH buffer shrinks to a single 48 byte
    // record rather than going away.
    splat_system_set_scene(s, nullptr, 700, chunks.data(), 3, nullptr, 0, 0);
    gpu_end_frame();
    EXPECT_EQ(gpu_buffer_size(s->records), 700u * 24);
    EXPECT_EQ(gpu_buffer_size(s->sh), 48u);
    EXPECT_EQ(s->drawn_count, 700u);
    EXPECT_EQ(s->scene_splats, 700u);
}

TEST_F(SplatSystemGpu, uploads_land_where_asked_through_the_rings) {
    // The division gives 174762 splats, so the array holds 175762 * 24 = 4218288 bytes. The full
    // staging slice written at offset 500 ends at 4194804 and still fits.
    const u32 splats = SPLAT_STAGING_BYTES / 24 + 1000;  // room for a whole staging buffer
    SplatSystemInitDesc d = {16, 16, splats, 4096, 1};
    splat_system_init(s, &d);
    gpu_begin_frame();
    // With null data but has_sh set, both arrays get their full size. The expected copies below
    // start as zeros, so bytes that no upload reaches must read back as zero.
    splat_system_set_scene(s, nullptr, splats, nullptr, 0, nullptr, 1, 0);
    gpu_end_frame();
    std::vector<u8> want(splats * 24, 0), want_sh(splats * 48, 0);
    const std::vector<u8> whole = seeded_bytes(SPLAT_STAGING_BYTES, 9);
    // Five slices in one frame wrap the ring of three; later ones overwrite earlier bytes.
    const struct {
        // The rows cover a slice at the start, one of odd length, one that ends on the last record
        // byte, and one at offset 130, which is no multiple of four. That last one rewrites bytes
        // 130 to 176 of the third slice, so the result depends on the copies keeping their order.
        u32 offset, size;
    } slices[] = {{0, 24}, {4800, 2400}, {100, 77}, {splats * 24 - 240, 240}, {130, 2000}};
    gpu_begin_frame();
    // Fills a staging buffer to its limit, and most of the later slices land on top of it. `want`
    // is patched in the same order as the uploads, so it ends up with the last writer's bytes.
    splat_system_upload_records(s, 500, whole.data(), SPLAT_STAGING_BYTES);
    memcpy(want.data() + 500, whole.data(), SPLAT_STAGING_BYTES);
    u64 seed = 20;
    for (const auto& c : slices) {
        std::vector<u8> b = seeded_bytes(c.size, seed++);
        splat_system_upload_records(s, c.offset, b.data(), c.size);
        memcpy(want.data() + c.offset, b.data(), c.size);
        std::vector<u8> sh = seeded_bytes(c.size, seed++);
        // An SH record is twice the size of a packed record, so doubling the offset stays inside
        // the SH array. It also keeps an overlap: the third slice covers 200 to 276 and the fifth
        // starts at 260.
        splat_system_upload_sh(s, c.offset * 2, sh.data(), c.size);
        memcpy(want_sh.data() + c.offset * 2, sh.data(), c.size);
    }
    splat_system_upload_records(s, 0, nullptr, 24);      // no data
    splat_system_upload_records(s, 0, whole.data(), 0);  // nothing to copy
    gpu_end_frame();
    // One full slice plus five small ones is 6, and 6 mod 3 = 0. The SH ring took 5, which leaves
    // it at 2. The two empty calls must not take a slot, or the record ring would stand at 2.
    EXPECT_EQ(s->staging_next[0], 0u) << "six record slices went round the ring twice";
    EXPECT_EQ(s->staging_next[1], 2u);
    std::vector<u8> got = read(s->records, splats * 24);
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size()), 0);
    got = read(s->sh, splats * 48);
    EXPECT_EQ(memcmp(got.data(), want_sh.data(), got.size()), 0);

    // Without SH an SH slice is ignored.
    gpu_begin_frame();
    // The ring index has to survive both the scene change and the ignored slice, so it still reads
    // 2.
    splat_system_set_scene(s, nullptr, 10, nullptr, 0, nullptr, 0, 0);
    splat_system_upload_sh(s, 0, whole.data(), 48);
    gpu_end_frame();
    EXPECT_EQ(s->staging_next[1], 2u);
}

TEST_F(SplatSystemGpu, resizes_keep_or_remake_the_layer_and_depth) {
    SplatSystemInitDesc d = {32, 16, 64, 0, 0};
    splat_system_init(s, &d);
    const GpuRenderTarget layer = s->layer;
    // The rows run in order on one system, starting from 32 x 16. The same size is a no-op, and so
    // is any size with a zero side, even when the other side changes. Only the last row makes a
    // new render target.
    const struct {
        u32 w, h;
        bool remade;
    } rows[] = {{32, 16, false}, {0, 0, false}, {0, 20, false}, {48, 0, false}, {48, 20, true}};
    for (const auto& r : rows) {
        const GpuRenderTarget before = s->layer;
        splat_system_resize(s, r.w, r.h);
        EXPECT_EQ(s->layer != before, r.remade) << r.w << " x " << r.h;
    }
    EXPECT_NE(s->layer, layer);
    GpuSize2 size = gpu_get_render_target_size(s->layer, 0);
    EXPECT_EQ(size.width, 48.0f);
    EXPECT_EQ(size.height, 20.0f);
    // The depth buffer is resized along with the layer even though this system was made with
    // depth_t_mode 0.
    EXPECT_EQ(gpu_buffer_size(s->depth_t), 48u * 20 * 8);
    EXPECT_EQ(s->render_width, 48u);
}

namespace {

constexpr u32 kW = 64, kH = 48;

// A seeded scene of `n` splats in three chunks before a camera at z = 6 looking down -z: some
// behind it, some off to the side, some too faint; colours, SH bytes and rotations at random.
struct SplatScene {
    std::vector<SplatPackedRecord> records;
    std::vector<SplatChunkHeader> chunks;
    std::vector<u8> sh;
    explicit SplatScene(u32 n) {
        Pcg32 g;
        pcg32_seed(&g, 77, 5);
        records.resize(n);
        // Rounds up to whole chunks of 256: 700 splats make 3 chunks and 300 make 2.
        chunks.resize((n + 255) / 256);
        for (u32 c = 0; c < chunks.size(); c++) {
            SplatChunkHeader& h = chunks[c];
            // Each chunk's box sits 3 units further along z than the one before: -6 to 2, -3 to 5,
            // then 0 to 8. Only the third reaches past a camera at z = 6.
            const f32 lo[3] = {-4.0f, -3.0f, -6.0f + 3.0f * c}, hi[3] = {4.0f, 3.0f, 2.0f + 3.0f * c};
            for (u32 k = 0; k < 3; k++) {
                h.pos_min[k] = lo[k], h.pos_max[k] = hi[k];
                // The upper log-scale differs for each axis, so a mix-up between axes changes the
                // result.
                h.log_scale_min[k] = -4.0f, h.log_scale_max[k] = -1.0f + 0.3f * k;
            }
        }
        for (SplatPackedRecord& r : records) {
            // Every bit pattern is a valid position, alpha and scale, because these fields are
            // fractions of the chunk's ranges. Raw generator words will do.
            r.packed_pos_xy = pcg32_next(&g);
            r.packed_pos_z_alpha = pcg32_next(&g);
            r.packed_scale = pcg32_next(&g);
            f32 q[4], len = 0.0f;
            for (f32& v : q) {
                v = pcg32_range_f32(&g, -1.0f, 1.0f);
                len += v * v;
            }
            // `len` is complete by now and stays fixed in this loop, so all four components are
            // divided by the same length.
            for (f32& v : q) v /= sqrtf(len);
            r.packed_rotation = splat_pack_rotation(q);
            // Red alone ranges below 0 and above 1, which exercises the clamp at zero and shows
            // that values above 1 are kept.
            r.packed_dc_rg = (u32)splat_half(pcg32_range_f32(&g, -0.1f, 1.2f)) |
                             (u32)splat_half(pcg32_range_f32(&g, 0.0f, 1.0f)) << 16;
            r.packed_dc_b = splat_half(pcg32_range_f32(&g, 0.0f, 1.0f));
        }
        sh = seeded_bytes(n * 48, 31);
    }
};

// Maps a bit field to 0 to 1 with both ends exact: 11 bits of 2047 give 1.0. `bits` has to stay
// below 32 for the shift to be defined.
f32 unorm(u32 word, u32 shift, u32 bits) {
    return (f32)((word >> shift) & ((1u << bits) - 1u)) / (f32)((1u << bits) - 1u);
}

f32 half_lo(u32 w) {
    return mesh_half_to_float((u16)(w & 0xFFFF));
}
f32 half_hi(u32 w) {
    return mesh_half_to_float((u16)(w >> 16));
}

// What the preprocess makes of record i (in double): false when it is culled.
bool cpu_preprocess(const SplatScene& sc, const SplatPreprocessUniforms& u, u32 i, f64 weight, f64 out[10]) {
    const SplatPackedRecord& r = sc.records[i];
    const SplatChunkHeader& c = sc.chunks[i / 256];
    // These uniform words are not in the order of s->params.words: the minimum alpha is word 0
    // here and word 2 there.
    const f64 min_alpha = u.words[0], sh_degree = u.words[1], max_radius = u.words[2], extent = u.words[3];
    const f64 dilation = u.words[4], opacity_scale = u.words[5], scale_mod = u.words[6];
    f64 alpha = unorm(r.packed_pos_z_alpha, 16, 16) * weight * opacity_scale;
    if (alpha < min_alpha) return false;
    const f64 q[3] = {unorm(r.packed_pos_xy, 0, 16), unorm(r.packed_pos_xy, 16, 16),
                      unorm(r.packed_pos_z_alpha, 0, 16)};
    f64 pos[3], v[3];
    for (u32 k = 0; k < 3; k++) pos[k] = c.pos_min[k] + q[k] * (c.pos_max[k] - c.pos_min[k]);
    for (u32 k = 0; k < 3; k++)
        v[k] = u.model_view[k] * pos[0] + u.model_view[4 + k] * pos[1] + u.model_view[8 + k] * pos[2] +
               u.model_view[12 + k];
    // The camera looks down -z, so depth in front of it is positive. Written as a negated
    // comparison, the test below also rejects a NaN depth, and it keeps the later divisions away
    // from zero.
    const f64 depth = -v[2];
    if (!(depth > 0.01)) return false;
    for (u32 a = 0; a < 2; a++) {
        // The two tangents of an axis may come in either order, hence fmin and fmax. The limit is
        // 0.65 of the window's width from its middle, where the edge itself is at 0.5. For
        // tangents -1 and 1 a centre is kept out to 1.3, so a splat just off screen can still
        // reach in.
        f64 t = v[a] / depth, lo = fmin(u.tangents[2 * a], u.tangents[2 * a + 1]);
        f64 hi = fmax(u.tangents[2 * a], u.tangents[2 * a + 1]);
        if (fabs(t - 0.5 * (lo + hi)) > 0.65 * (hi - lo)) return false;
    }
    const f64 qs[3] = {unorm(r.packed_scale, 0, 11), unorm(r.packed_scale, 11, 10), unorm(r.packed_scale, 21, 11)};
    f64 scale[3];
    // Scales are interpolated as logarithms and only then raised with exp, so equal steps in the
    // packed bits are equal ratios in size.
    for (u32 k = 0; k < 3; k++)
        scale[k] = exp(c.log_scale_min[k] + qs[k] * (c.log_scale_max[k] - c.log_scale_min[k])) * scale_mod;
    f64 comp[4], sum = 0.0;
    // The low two bits name the component that was left out; the other three follow in order, 10
    // bits each, from bit 2. With `largest` = 1, x is in bits 2 to 11, z in 12 to 21 and w in 22
    // to 31. `shift` moves on only for stored components.
    u32 largest = r.packed_rotation & 3u, shift = 2;
    for (u32 k = 0; k < 4; k++) {
        if (k == largest) continue;
        // The left-out component has the largest magnitude, so the others lie within 0.7071 of
        // zero: 0 decodes to -0.7071 and 1023 to +0.7071.
        comp[k] = (unorm(r.packed_rotation, shift, 10) - 0.5) * 1.41421356;
        sum += comp[k] * comp[k];
        shift += 10;
    }
    // Unit length gives back the missing component, taken as positive because q and -q are the
    // same rotation. The fmax matters for bit patterns whose three parts already sum past 1.
    comp[largest] = sqrt(fmax(0.0, 1.0 - sum));
    const f64 x = comp[0], y = comp[1], z = comp[2], w = comp[3];
    // Row-major rotation, then M = R S and the view covariance W M M^T W^T.
    const f64 rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    f64 wm[3][3];
    for (u32 a = 0; a < 3; a++)
        for (u32 b = 0; b < 3; b++) {
            wm[a][b] = 0;
            // model_view is column-major, so [k * 4 + a] is row a, column k. Multiplying by
            // scale[b] scales the columns of the rotation, which is R S.
            for (u32 k = 0; k < 3; k++) wm[a][b] += u.model_view[k * 4 + a] * rot[k][b] * scale[b];
        }
    // The rows of the Jacobian of focal * x / depth and focal * y / depth. Depth is -z, so the
    // derivative by z has a plus sign.
    const f64 ju[3] = {u.focal[0] / depth, 0.0, u.focal[0] * v[0] / (depth * depth)};
    const f64 jv[3] = {0.0, u.focal[1] / depth, u.focal[1] * v[1] / (depth * depth)};
    f64 pu[3] = {}, pv[3] = {};  // J rows times W M
    for (u32 b = 0; b < 3; b++)
        for (u32 k = 0; k < 3; k++) pu[b] += ju[k] * wm[k][b], pv[b] += jv[k] * wm[k][b];
    // The screen covariance is the symmetric matrix [a bb; bb d] in square pixels. Dilation is
    // added to the diagonal only, so it widens the splat equally in every direction and keeps even
    // a tiny one from vanishing.
    f64 a = dilation, bb = 0.0, d = dilation;
    for (u32 k = 0; k < 3; k++) a += pu[k] * pu[k], bb += pu[k] * pv[k], d += pv[k] * pv[k];
    if (u.coc_scale > 0.0f) {
        // Defocus blur grows with distance from the focus plane and is capped at max_coc. Half the
        // circle's diameter is added as a standard deviation: a circle of 12 pixels adds 36 to
        // both diagonal terms. A coc_scale of 0 leaves the ellipse sharp.
        f64 coc = fmin(u.coc_scale * fabs(depth - u.focus_distance) / depth, u.max_coc);
        a += 0.25 * coc * coc, d += 0.25 * coc * coc;
    }
    // Closed-form eigenvalues of the 2 x 2 covariance. With a = 5, d = 2 and bb = 2 the middle is
    // 3.5 and the spread 2.5, so they are 6 and 1. The smaller one is held at 0 because rounding
    // could push it below and its root is taken next.
    const f64 middle = 0.5 * (a + d), spread = sqrt(0.25 * (a - d) * (a - d) + bb * bb);
    const f64 l1 = middle + spread, l2 = fmax(middle - spread, 0.0);
    f64 dir[2] = {bb, l1 - a}, len = hypot(dir[0], dir[1]);
    dir[0] /= len, dir[1] /= len;
    // Each radius is capped by itself, so a long thin splat above the limit becomes rounder rather
    // than shrinking in proportion.
    const f64 r1 = fmin(sqrt(l1), max_radius), r2 = fmin(sqrt(l2), max_radius);
    f64 clip[4];
    for (u32 k = 0; k < 4; k++)
        clip[k] = u.proj[k] * v[0] + u.proj[4 + k] * v[1] + u.proj[8 + k] * v[2] + u.proj[12 + k];
    const f64 cx = (clip[0] / clip[3] * 0.5 + 0.5) * u.size[0], cy = (clip[1] / clip[3] * 0.5 + 0.5) * u.size[1];
    // Tests a square of the larger radius, so it culls only splats that are wholly outside. With
    // an extent of 2.83 and a radius of 10 the reach is 28.3: a centre at x = -28 stays and one at
    // -29 goes.
    const f64 reach = extent * r1;
    if (cx + reach < 0 || cy + reach < 0 || cx - reach > u.size[0] || cy - reach > u.size[1]) return false;
    f64 colour[3] = {half_lo(r.packed_dc_rg), half_hi(r.packed_dc_rg), half_lo(r.packed_dc_b)};
    if (u.has_sh && sh_degree >= 1.0) {
        // The degree is rounded and held to 3. Leaving out the constant band, it needs 3, 8 or 15
        // coefficients per channel.
        const u32 deg = std::min((u32)(sh_degree + 0.5), 3u), per = (deg + 1) * (deg + 1) - 1;
        f64 dw[3], n = 0.0;
        for (u32 k = 0; k < 3; k++) {
            // The direction runs from the camera to the splat, in the space the records' positions
            // are stored in, before model_view. Reversing it would flip the sign of the odd bands.
            dw[k] = pos[k] - u.camera_pos[k];
            n += dw[k] * dw[k];
        }
        for (f64& e : dw) e /= sqrt(n);
        // These shadow the quaternion's x, y and z; inside this block the names mean the view
        // direction.
        const f64 x = dw[0], y = dw[1], z = dw[2];
        // The real spherical harmonics of bands 1 to 3 (their usual signs and constants).
        const f64 pi = 3.14159265358979323846, c1 = sqrt(3.0 / (4.0 * pi)), c2 = sqrt(15.0 / (4.0 * pi));
        const f64 c20 = sqrt(5.0 / (16.0 * pi)), c22 = sqrt(15.0 / (16.0 * pi)), c31 = sqrt(35.0 / (32.0 * pi));
        const f64 c32 = sqrt(105.0 / (4.0 * pi)), c33 = sqrt(21.0 / (32.0 * pi)), c30 = sqrt(7.0 / (16.0 * pi));
        const f64 c34 = sqrt(105.0 / (16.0 * pi));
        const f64 basis[15] = {-c1 * y,
                               c1 * z,
                               -c1 * x,
                               c2 * x * y,
                               -c2 * y * z,
                               c20 * (3 * z * z - 1),
                               -c2 * x * z,
                               c22 * (x * x - y * y),
                               -c31 * y * (3 * x * x - y * y),
                               c32 * x * y * z,
                               -c33 * y * (5 * z * z - 1),
                               c30 * z * (5 * z * z - 3),
                               -c33 * x * (5 * z * z - 1),
                               c34 * z * (x * x - y * y),
                               -c31 * x * (x * x - 3 * y * y)};
        // Byte 128 is zero, 0 is -1 and 255 is just under 1.
        auto coef = [&](u32 k) { return (sc.sh[i * 48 + k] - 128.0) / 128.0; };
        // Channels are packed one after another with a stride of `per`, so the stride follows the
        // degree in use: green starts at byte 3 for degree 1 and at byte 15 for degree 3.
        for (u32 ch = 0; ch < 3; ch++)
            for (u32 k = 0; k < per; k++) colour[ch] += basis[k] * coef(ch * per + k);
    }
    for (f64& e : colour) {
        // The clamp comes after the SH sum, which can go negative, and before the sRGB conversion.
        e = fmax(e, 0.0);
        if (u.srgb_colors) e = e <= 0.04045 ? e / 12.92 : pow((e + 0.055) / 1.055, 2.4);
    }
    // The callers index this by number: 0 and 1 are the centre in pixels, 2 and 3 the radii, 4 to
    // 6 the colour, 7 the alpha, 8 the view depth used for sorting and 9 the device depth. `out`
    // is left alone when the splat is culled.
    const f64 o[10] = {cx, cy, r1, r2, colour[0], colour[1], colour[2], fmin(alpha, 1.0), depth, clip[2] / clip[3]};
    memcpy(out, o, sizeof o);
    return true;
}

// A camera at `position` looking at `target` over the tests' kW x kH target, and the view record
// the system's prepare step takes from it.
RendererViewParams splat_test_view(const f32 position[3], const f32 target[3], Camera* cam) {
    CameraDesc cd = {};
    memcpy(cd.position, position, sizeof cd.position);
    memcpy(cd.target, target, sizeof cd.target);
    camera_init(cam, &cd);
    // Has to run before the copies below, which take the matrices from `cam`. View fields that are
    // not copied stay zero.
    camera_update(cam, kW, kH);
    RendererViewParams view = {};
    memcpy(view.view, cam->view, sizeof view.view);
    memcpy(view.proj, cam->proj, sizeof view.proj);
    memcpy(view.view_proj, cam->view_proj, sizeof view.view_proj);
    memcpy(view.position, cd.position, sizeof view.position);
    return view;
}

}  // namespace

TEST_F(SplatSystemGpu, the_preprocess_and_sort_match_a_cpu_run_of_the_same_records) {
    const u32 n = 700;
    SplatScene scene(n);
    SplatSystemInitDesc d = {kW, kH, 1024, 0, 1};
    splat_system_init(s, &d);
    gpu_begin_frame();
    splat_system_set_scene(s, scene.records.data(), n, scene.chunks.data(), (u32)scene.chunks.size(), scene.sh.data(),
                           1, 0);
    gpu_end_frame();
    Camera cam = {};
    const f32 eye[3] = {0.0f, 0.0f, 6.0f}, at[3] = {0.3f, 0.0f, -1.0f};
    RendererViewParams view = splat_test_view(eye, at, &cam);

    const struct {
        const char* name;
        SplatRenderParams params;
        SplatDofParams dof;
    } rows[] = {
        {"defaults", {{}}, {}},
        {"SH of degree 1, sRGB colours, wide and faint", {{0, 1, 0, 3, 1.5f, 0.6f, 0.8f, 0, 1, 0, 0}}, {}},
        {"SH of degree 2", {{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {}},
        {"SH of degree 3, sRGB colours", {{0, 3, 0, 0, 0, 0, 0, 0, 1, 0, 0}}, {}},
        {"depth of field, capped radius", {{6, 0, 0.05f, 0, 0, 0, 0, 0, 0, 0, 0}}, {1, 5.0f, 0.05f, 1.4f, 12.0f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both settings are replaced in full for each row, so nothing carries over from the row
        // before.
        splat_system_set_params(s, &row.params);
        splat_system_set_dof(s, &row.dof);
        gpu_begin_frame();
        splat_system_prepare(s, &view);
        // Queued after prepare in the same frame, so the copies hold this row's output.
        // sort.result says which key buffer the sorted keys ended in, so it is read only once
        // prepare has run.
        for (GpuBuffer b : {s->counters, s->view_records, s->draw_args, s->depth_t, splat_sort_result_payload(&s->sort),
                            s->sort.keys[s->sort.result]})
            gpu_queue_buffer_read(b);
        gpu_end_frame();
        gpu_wait_idle();

        f32 mv[16];
        mat4_mul(mv, view.view, s->model);
        SplatPreprocessUniforms u;
        // The CPU run takes its uniforms from the engine's own function, so this test compares
        // what is done with them, not how they are worked out.
        splat_preprocess_uniforms(s, &view, mv, view.position, &u);
        std::vector<std::array<f64, 10>> want;
        for (u32 i = 0; i < n; i++) {
            std::array<f64, 10> o;
            if (cpu_preprocess(scene, u, i, 1.0, o.data())) want.push_back(o);
        }
        // Sorted by view depth, nearest first, so that want[k] lines up with the k-th entry of the
        // GPU's sorted order.
        std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a[8] < b[8]; });
        // Both bounds keep the comparison meaningful: enough splats must survive, and enough must
        // be culled to try the rejection paths.
        ASSERT_GT(want.size(), 50u);
        ASSERT_LT(want.size(), n - 50) << "some are culled";

        u32 counters[4], args[5];
        ASSERT_NE(gpu_get_buffer_read(s->counters, 0, counters, 16), 0u);
        ASSERT_NE(gpu_get_buffer_read(s->draw_args, 0, args, 20), 0u);
        EXPECT_EQ(counters[0], want.size());
        // Six indices for one quad, one instance per visible splat, and zero for the three
        // offsets.
        const u32 want_args[5] = {6, (u32)want.size(), 0, 0, 0};
        for (u32 k = 0; k < 5; k++) EXPECT_EQ(args[k], want_args[k]) << "draw argument " << k;
        std::vector<u32> depth_t(kW * kH * 2);
        ASSERT_NE(gpu_get_buffer_read(s->depth_t, 0, depth_t.data(), kW * kH * 8), 0u);
        // Prepare leaves each pixel cleared to depth 0 and transmittance 1.0, whose bits are
        // 0x3F800000. ASSERT stops at the first bad pixel rather than reporting up to 3072 of
        // them.
        for (u32 p = 0; p < kW * kH; p++) {
            ASSERT_EQ(depth_t[2 * p], 0u) << p;
            ASSERT_EQ(depth_t[2 * p + 1], 0x3F800000u) << p;
        }
        // The count check above does not stop the test, so the smaller count keeps the loop inside
        // both lists when they differ.
        const u32 count = counters[0] < want.size() ? counters[0] : (u32)want.size();
        std::vector<u32> order(count), keys(count);
        std::vector<SplatViewRecord> recs(1024);
        ASSERT_NE(gpu_get_buffer_read(splat_sort_result_payload(&s->sort), 0, order.data(), count * 4), 0u);
        ASSERT_NE(gpu_get_buffer_read(s->sort.keys[s->sort.result], 0, keys.data(), count * 4), 0u);
        ASSERT_NE(gpu_get_buffer_read(s->view_records, 0, recs.data(), 1024 * 28), 0u);
        u32 worst_axis = 0;
        for (u32 k = 0; k < count; k++) {
            // Only the keys and the payload are sorted. The view records stay where they were
            // written, and the payload holds their indices.
            const SplatViewRecord& r = recs[order[k]];
            const auto& w = want[k];
            if (k) {
                EXPECT_LE(keys[k - 1], keys[k]) << "nearest first";
            }
            f32 depth;
            // The key is the bit pattern of the view depth. Positive floats order the same way as
            // their bits read as unsigned integers: 1.0 is 0x3F800000 and 2.0 is 0x40000000. That
            // lets the u32 comparison above check the depth order.
            memcpy(&depth, &keys[k], 4);
            EXPECT_NEAR(depth, w[8], 1e-4 * w[8]) << k;
            EXPECT_NEAR(r.depth, w[9], 1e-5) << k;
            EXPECT_NEAR(r.centre[0], w[0], 2e-3) << k;
            EXPECT_NEAR(r.centre[1], w[1], 2e-3) << k;
            // An axis packs x and y as two halves, and its length is the radius. Only lengths are
            // compared here; the imported splat test below covers direction.
            const f64 a1 = hypot(half_lo(r.axes[0]), half_hi(r.axes[0]));
            const f64 a2 = hypot(half_lo(r.axes[1]), half_hi(r.axes[1]));
            if (fabs(a1 - w[2]) > 2e-3 * w[2] + 1e-3 || fabs(a2 - w[3]) > 2e-3 * w[3] + 1e-3) worst_axis++;
            const f64 got_c[4] = {half_lo(r.colour_rg), half_hi(r.colour_rg), half_lo(r.colour_b_alpha),
                                  half_hi(r.colour_b_alpha)};
            for (u32 c = 0; c < 4; c++) EXPECT_NEAR(got_c[c], w[4 + c], 2e-3 * fabs(w[4 + c]) + 1e-4) << k << " " << c;
        }
        EXPECT_EQ(worst_axis, 0u) << "splats whose axes differ";
    }
}

// A splat read from a PLY row keeps its shape: the screen ellipse the preprocess makes of it is the
// projection of the file's covariance R S^2 R^T with the import's axis change (y and z negated)
// applied, C R S^2 R^T C, worked out here in double from the file's own quaternion and scales.
TEST_F(SplatSystemGpu, an_imported_splat_keeps_the_covariance_of_its_file) {
    SplatSystemInitDesc d = {kW, kH, 1024, 0, 1};
    splat_system_init(s, &d);
    Camera cam = {};
    // Looking straight at the origin from z = 6 puts the splat in the middle of the view at depth
    // 6. Its view x and y are then zero, which removes the perspective term from the Jacobian.
    const f32 eye[3] = {0.0f, 0.0f, 6.0f}, at[3] = {0.0f, 0.0f, 0.0f};
    RendererViewParams view = splat_test_view(eye, at, &cam);
    const struct {
        f32 rot[4];  // as the file stores it: w, x, y, z
    } rows[] = {{{0.8f, 0.3f, -0.4f, 0.5f}}, {{0.7071068f, 0.0f, 0.0f, 0.7071068f}}, {{0.2f, -0.9f, 0.1f, 0.35f}}};
    // Three different scales, so a rotation applied wrongly changes the ellipse.
    const f64 scale[3] = {0.8, 0.2, 0.05};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rot[0]);
        // x y z, f_dc, opacity, log-scales, rotation: the 14 required columns in slot order.
        f32 file[14] = {0, 0, 0, 0.2f, 0.3f, 0.1f, 4.0f};
        // The file stores natural logarithms of the scales. The quaternion is copied as written,
        // and the first and third rows are not unit length (0.8, 0.3, -0.4, 0.5 has a squared
        // length of 1.14), so the import has to cope with that too.
        for (u32 k = 0; k < 3; k++) file[7 + k] = (f32)log(scale[k]);
        memcpy(file + 10, row.rot, 16);
        SplatImporter im = {};
        // The first 14 slots map straight to the columns of `file`, and -1 marks the rest as
        // absent.
        for (i32 i = 0; i < SPLAT_PLY_SLOTS; i++) im.ply.slots[i] = i < 14 ? i : -1;
        f32 position[3], log_scale[3];
        SplatPackedRecord record;
        // The importer writes into these one-element locals, so only row 0 may be decoded.
        im.positions = position, im.log_scales = log_scale, im.prepacked = &record;
        splat_import_decode_ply_row(&im, 0, file);
        SplatChunkHeader chunk = {};
        for (u32 k = 0; k < 3; k++) {
            // Equal minimum and maximum make the chunk's range zero, so position and scale decode
            // exactly whatever the packed bits say. That leaves the rotation as the part of the
            // shape that is quantised.
            chunk.pos_min[k] = chunk.pos_max[k] = position[k];
            chunk.log_scale_min[k] = chunk.log_scale_max[k] = log_scale[k];
        }
        gpu_begin_frame();
        splat_system_set_scene(s, &record, 1, &chunk, 1, nullptr, 0, 0);
        gpu_end_frame();
        gpu_begin_frame();
        splat_system_prepare(s, &view);
        gpu_queue_buffer_read(s->counters);
        gpu_queue_buffer_read(s->view_records);
        gpu_end_frame();
        gpu_wait_idle();
        u32 counters[4];
        SplatViewRecord got;
        ASSERT_NE(gpu_get_buffer_read(s->counters, 0, counters, 16), 0u);
        ASSERT_EQ(counters[0], 1u);
        ASSERT_NE(gpu_get_buffer_read(s->view_records, 0, &got, sizeof got), 0u);

        f64 q[4], len = 0.0;
        for (u32 k = 0; k < 4; k++) q[k] = row.rot[k], len += q[k] * q[k];
        for (f64& e : q) e /= sqrt(len);
        const f64 w = q[0], x = q[1], y = q[2], z = q[3];
        const f64 r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
        const f64 flip[3] = {1, -1, -1};
        f64 cov[2][2] = {};  // the engine's x and y rows and columns of C R S^2 R^T C
        // The upper 2 x 2 block is enough because view and model leave the x and y axes unturned
        // here; a tilted camera would need the full 3 x 3 matrix and the Jacobian's third column.
        for (u32 i = 0; i < 2; i++)
            for (u32 j = 0; j < 2; j++)
                for (u32 k = 0; k < 3; k++) cov[i][j] += flip[i] * r[i][k] * scale[k] * scale[k] * r[j][k] * flip[j];
        f32 mv[16];
        mat4_mul(mv, view.view, s->model);
        SplatPreprocessUniforms u;
        splat_preprocess_uniforms(s, &view, mv, view.position, &u);
        const f64 depth = 6.0, fx = u.focal[0] / depth, fy = u.focal[1] / depth, dilation = u.words[4];
        const f64 want_a = fx * fx * cov[0][0] + dilation, want_d = fy * fy * cov[1][1] + dilation;
        const f64 want_b = fx * fy * cov[0][1];
        // The record's two axes span the same ellipse: their outer products add up to it.
        const f64 a1[2] = {half_lo(got.axes[0]), half_hi(got.axes[0])};
        const f64 a2[2] = {half_lo(got.axes[1]), half_hi(got.axes[1])};
        // Summing outer products makes the check independent of the sign and order of the axes.
        // Axes (3, 0) and (0, 2) give a = 9, dd = 4 and b = 0.
        const f64 a = a1[0] * a1[0] + a2[0] * a2[0], dd = a1[1] * a1[1] + a2[1] * a2[1];
        const f64 b = a1[0] * a1[1] + a2[0] * a2[1];
        // One tolerance of 1% of the trace serves all three terms, since want_b can be zero and a
        // relative bound on it would then fail.
        const f64 tolerance = 0.01 * (want_a + want_d);
        EXPECT_NEAR(a, want_a, tolerance);
        EXPECT_NEAR(dd, want_d, tolerance);
        EXPECT_NEAR(b, want_b, tolerance);
    }
}

TEST_F(SplatSystemGpu, the_layer_accumulates_the_splats_front_to_back_and_keeps_their_depth_as_a_cpu_splat) {
    const u32 n = 300;
    SplatScene scene(n);
    SplatSystemInitDesc d = {kW, kH, 512, 0, 1};
    splat_system_init(s, &d);
    Camera cam = {};
    const f32 eye[3] = {0.0f, 0.0f, 8.0f}, at[3] = {0.0f, 0.0f, -1.0f};
    RendererViewParams view = splat_test_view(eye, at, &cam);
    const f32 jitter[2] = {0.25f, -0.5f};
    gpu_begin_frame();
    splat_system_set_scene(s, scene.records.data(), n, scene.chunks.data(), (u32)scene.chunks.size(), nullptr, 0, 0);
    // Prepare has to come before the draw in the frame, since the draw uses the visible count and
    // sorted order it makes.
    splat_system_prepare(s, &view);
    splat_system_draw_layer(s, jitter);
    for (GpuBuffer b : {s->counters, s->view_records, splat_sort_result_payload(&s->sort)}) gpu_queue_buffer_read(b);
    gpu_end_frame();
    gpu_wait_idle();
    u32 counters[4];
    ASSERT_NE(gpu_get_buffer_read(s->counters, 0, counters, 16), 0u);
    ASSERT_GT(counters[0], 20u);
    std::vector<u32> order(counters[0]);
    std::vector<SplatViewRecord> recs(512);
    ASSERT_NE(gpu_get_buffer_read(splat_sort_result_payload(&s->sort), 0, order.data(), counters[0] * 4), 0u);
    ASSERT_NE(gpu_get_buffer_read(s->view_records, 0, recs.data(), 512 * 28), 0u);
    std::vector<u16> layer(kW * kH * 4), plain(kW * kH * 4);
    std::vector<u32> depth_t(kW * kH * 2);
    ASSERT_EQ(gpu_read_texture(splat_system_layer_texture(s), 0, 0, layer.data(), (u32)layer.size() * 2), 1u);
    // The same frame without the depth/transmittance buffer draws the same layer.
    s->depth_t_mode = 0;
    gpu_begin_frame();
    // The depth copy is queued before the second draw, which must not write this buffer in mode 0.
    // There is no new prepare, so both draws use the same sorted records and the layers can be
    // compared bit for bit.
    gpu_queue_buffer_read(s->depth_t);
    splat_system_draw_layer(s, jitter);
    gpu_end_frame();
    gpu_wait_idle();
    s->depth_t_mode = 1;
    ASSERT_NE(gpu_get_buffer_read(s->depth_t, 0, depth_t.data(), kW * kH * 8), 0u);
    ASSERT_EQ(gpu_read_texture(splat_system_layer_texture(s), 0, 0, plain.data(), (u32)plain.size() * 2), 1u);
    EXPECT_EQ(memcmp(layer.data(), plain.data(), layer.size() * 2), 0);

    // The CPU splat at each pixel centre: corner coordinates q from the two axes, nearest first.
    // Record centres count from device (-1, -1), which the viewport puts at the last row.
    const f64 min_alpha = s->params.words[2], extent = s->params.words[3];
    // A splat counts as opaque enough for depth when its alpha at the pixel is at least 1 minus
    // this value.
    const f64 depth_alpha = s->params.words[7];
    u32 off = 0, covered = 0, depth_off = 0, depth_set = 0, transmittance_off = 0;
    f64 worst = 0.0;
    for (u32 y = 0; y < kH; y++)
        for (u32 x = 0; x < kW; x++) {
            // The jitter moves the splats, so the sample point moves the other way. Row 0 is the
            // top while record centres count upwards, hence kH - (y + 0.5): pixel (0, 0) samples
            // at (0.25, 48) with this jitter.
            const f64 px = x + 0.5 - jitter[0], py = kH - (y + 0.5) - jitter[1];
            f64 c[4] = {}, t = 1.0;  // t: the product of (1 - alpha) over the pixel's splats
            f32 nearest = 0.0f;      // device depth of the nearest splat opaque enough
            for (u32 k = 0; k < counters[0]; k++) {
                const SplatViewRecord& r = recs[order[k]];
                const f64 a1[2] = {half_lo(r.axes[0]), half_hi(r.axes[0])};
                const f64 a2[2] = {half_lo(r.axes[1]), half_hi(r.axes[1])};
                // Solves (dx, dy) = qx * a1 + qy * a2 by Cramer's rule. With axes (2, 0) and (0,
                // 1) an offset of (2, 1) gives q = (1, 1). Flat splats have a determinant near
                // zero and are skipped before the division.
                const f64 det = a1[0] * a2[1] - a2[0] * a1[1];
                if (fabs(det) < 1e-12) continue;
                const f64 dx = px - r.centre[0], dy = py - r.centre[1];
                const f64 qx = (dx * a2[1] - dy * a2[0]) / det, qy = (a1[0] * dy - a1[1] * dx) / det;
                // The cut is a square in q, matching a drawn quad, not a circle.
                if (fabs(qx) > extent || fabs(qy) > extent) continue;
                const f64 alpha = half_hi(r.colour_b_alpha) * exp(-0.5 * (qx * qx + qy * qy));
                if (alpha < min_alpha) continue;
                // A larger device depth is nearer here, so the maximum keeps the nearest splat,
                // and 0 remains where no splat is opaque enough.
                if (alpha >= 1.0 - depth_alpha) nearest = fmaxf(nearest, r.depth);
                const f64 rgb[3] = {half_lo(r.colour_rg), half_hi(r.colour_rg), half_lo(r.colour_b_alpha)};
                // Each splat gets only what the nearer ones let through. Two splats of alpha 0.5
                // add 0.5 and then 0.25, so c[3] is 0.75 and t is 0.25.
                const f64 left = 1.0 - c[3];
                for (u32 ch = 0; ch < 3; ch++) c[ch] += left * alpha * rgb[ch];
                c[3] += left * alpha;
                t *= 1.0 - fmin(alpha, 1.0);
            }
            covered += c[3] > 0.05;
            f32 got;
            memcpy(&got, &depth_t[2 * (y * kW + x)], 4);
            depth_set += got > 0.0f;
            depth_off += fabsf(got - nearest) > 1e-6f;
            f32 got_t;
            memcpy(&got_t, &depth_t[2 * (y * kW + x) + 1], 4);
            transmittance_off += fabs(got_t - t) > 0.02;
            for (u32 ch = 0; ch < 4; ch++) {
                const f64 e = fabs(mesh_half_to_float(layer[(y * kW + x) * 4 + ch]) - c[ch]);
                worst = fmax(worst, e);
                off += e > 0.02;
            }
        }
    EXPECT_GT(covered, kW * kH / 4) << "the splats cover a good part of the layer";
    // Allows 1% of the 12288 channel values, which is 122, to differ by more than 0.02.
    EXPECT_LE(off, kW * kH * 4 / 100) << "worst " << worst;  // quad edges and half rounding
    // Without this floor the depth comparison could pass with both sides zero everywhere.
    EXPECT_GT(depth_set, kW * kH / 10);
    EXPECT_LE(depth_off, kW * kH / 100) << "pixels whose nearest opaque depth differs";
    EXPECT_LE(transmittance_off, kW * kH / 100) << "pixels whose transmittance differs";
}
