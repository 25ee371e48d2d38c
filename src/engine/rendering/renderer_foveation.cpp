// renderer_foveation.cpp: the foveation shading-rate image: rates by distance from each view's
// projection centre, rebuilt only when what it was built for changes.
#include "engine/rendering/renderer_foveation.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/thread_context.h"

// Keeps one shading-rate image matched to the current views. renderer_foveation_update runs per
// frame: it finds the projection centres, compares them and the settings with those of the last
// build, and returns early when nothing relevant changed. Otherwise renderer_foveation_build fills
// a temporary byte array, asking renderer_foveation_rate for each tile, and the array becomes the
// new texture. The image, its settings and its centres live in RendererState and must change
// together.
u8 renderer_foveation_rate(u32 level, f32 d2, u32 allow_4x4) {
    // (outer, inner) squared radii: level 1 keeps the most at full rate, level 3 the least.
    static const f32 k_radii[3][2] = {{4.0f, 0.64f}, {0.81f, 0.36f}, {0.5625f, 0.2025f}};
    const f32* t = k_radii[level == 1 ? 0 : level == 2 ? 1 : 2];
    if (allow_4x4 && d2 > t[0]) return RENDERER_FOVEATION_RATE_4X4;
    if (d2 > t[1]) return RENDERER_FOVEATION_RATE_2X2;
    return RENDERER_FOVEATION_RATE_1X1;
}

u32 renderer_foveation_build(u32 level, u32 width, u32 height, u32 tile, const f32 (*centres)[2], u32 views,
                             u32 allow_4x4, u8* out) {
    // Rounds up so a partial tile at the edge gets a byte: width 100 with tile 16 gives 7 columns.
    // tile must not be 0.
    u32 cols = (width + tile - 1) / tile, rows = (height + tile - 1) / tile;
    for (u32 y = 0; y < rows; y++)
        for (u32 x = 0; x < cols; x++) {
            f32 tx = ((f32)x + 0.5f) * (f32)tile, ty = ((f32)y + 0.5f) * (f32)tile;
            // The nearest centre wins, so a tile close to any one view's centre keeps that view's
            // finer rate.
            f32 d2 = INFINITY;
            for (u32 v = 0; v < views; v++) {
                // Scaled by half the image size: in a 1000-pixel width with the centre at 500, a
                // tile centre at 900 gives dx = 0.8.
                f32 dy = (ty - centres[v][1]) * 2.0f / (f32)height, dx = (tx - centres[v][0]) * 2.0f / (f32)width;
                f32 d = dy * dy + dx * dx;
                if (d < d2) d2 = d;
            }
            out[y * cols + x] = renderer_foveation_rate(level, d2, allow_4x4);
        }
    return cols * rows;
}

void renderer_foveation_release(RendererState* r) {
    if (r->foveation_image) gpu_destroy_texture(r->foveation_image);
    r->foveation_image = 0;
    // Update calls this on every frame without an image, so repeated calls must do no harm.
    memset(r->foveation_built, 0, sizeof r->foveation_built);
}

GpuTexture renderer_foveation_image(const RendererState* r) {
    return r->foveation_image;
}

void renderer_foveation_update(RendererState* r, const Camera* cam) {
    GpuShadingRateCaps caps = gpu_shading_rate_caps();
    bool density = renderer_output_mode(r) == RENDERER_OUTPUT_TILE && r->output_target &&
                   gpu_render_target_density_map(r->output_target);
    // Without rate images (no tile size) there is nothing to build: the passes shade at full rate.
    if (!r->foveation || density || !caps.supported || !caps.tile_size || !r->render_width || !r->render_height) {
        renderer_foveation_release(r);
        return;
    }
    u32 views = r->view_count > 1 ? r->view_count : 1;
    // The centre array holds four entries.
    if (views > 4) views = 4;
    f32 centres[4][2] = {};
    for (u32 v = 0; v < views; v++) {
        const Camera* c = views > 1 && v < 2 && r->frame_lists ? &r->frame_lists->view_cameras[v] : cam;
        renderer_projection_centre(r, c->proj, centres[v]);
    }
    // Five u32 values have no padding, so memcmp compares them exactly.
    const u32 built[5] = {r->foveation, r->render_width, r->render_height, views, r->sample_count};
    bool rebuild = !r->foveation_image || memcmp(built, r->foveation_built, sizeof built) != 0;
    // Measured against the centres of the last build, not the last frame, so slow drift adds up:
    // with 16-pixel tiles, a move of more than 4 pixels rebuilds.
    f32 quarter = 0.25f * (f32)caps.tile_size;
    for (u32 v = 0; v < views && !rebuild; v++)
        rebuild = fabsf(centres[v][0] - r->foveation_centres[v][0]) > quarter ||
                  fabsf(centres[v][1] - r->foveation_centres[v][1]) > quarter;
    if (!rebuild) return;
    memcpy(r->foveation_centres, centres, sizeof centres);
    u32 tile = caps.tile_size;
    // Must match the rounding in renderer_foveation_build, which writes this many bytes.
    u32 cols = (r->render_width + tile - 1) / tile, rows = (r->render_height + tile - 1) / tile;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8* bytes = (u8*)arena_push(arena, (u64)cols * rows, 1, 0);
    // 4x4 needs both the device's additional rates and fewer than 2 samples; otherwise the outer
    // zone stays 2x2.
    u32 allow_4x4 = caps.additional_rates && r->sample_count < 2;
    renderer_foveation_build(r->foveation, r->render_width, r->render_height, tile, centres, views, allow_4x4, bytes);
    if (r->foveation_image) gpu_destroy_texture(r->foveation_image);
    GpuShadingRateImageDesc d = {cols, rows, bytes, "renderer_foveation"};
    r->foveation_image = gpu_make_shading_rate_image(&d);
    memcpy(r->foveation_built, built, sizeof built);
    temp_scope_end(scope);
}
