// renderer_services.cpp: block-name registry, box-against-planes, name lists, god-rays defaults
// and the hardware upscaler's size range.
#include "engine/rendering/renderer_services.h"

#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_upscaler.h"
#include "engine/rendering/gpu_tier.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_quality.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

// Keeps a renderer's storage-block names findable by hash and gathers small helpers that work from
// their arguments or the GPU's answers. A name is hashed, looked up and, when new, copied into the
// renderer's arena and appended to a growing array. renderer_block_name scans that array, so a
// hash resolves only after its name was noted. Apart from this registry, the functions here write
// no renderer state: they fill the caller's outputs or return a value.
void renderer_note_block_name(RendererState* r, const char* name) {
    if (!name || !name[0]) return;
    u32 hash = fnv1a32_cstr(name);
    // The check compares hashes alone and runs before the growth step, so noting a name again
    // costs no arena memory.
    if (renderer_block_name(r, hash)) return;
    if (r->block_name_count == r->block_name_capacity) {
        // Doubling from 16; the old array stays in the arena (the list only grows).
        u32 capacity = r->block_name_capacity ? r->block_name_capacity * 2 : 16;
        RendererBlockName* grown =
            (RendererBlockName*)arena_push(r->arena, (u64)capacity * sizeof(RendererBlockName), 8, 0);
        // The first growth has no entries to move, so the old pointer is not read then.
        if (r->block_name_count) memcpy(grown, r->block_names, r->block_name_count * sizeof(RendererBlockName));
        r->block_names = grown;
        r->block_name_capacity = capacity;
    }
    // The terminator is copied too (length + 1), because readers take the copy as a C string.
    u32 length = cstr_len(name);
    char* copy = (char*)arena_push(r->arena, length + 1, 1, 0);
    memcpy(copy, name, length + 1);
    r->block_names[r->block_name_count++] = {hash, copy};
}

const char* renderer_block_name(const RendererState* r, u32 hash) {
    for (u32 i = 0; i < r->block_name_count; i++)
        if (r->block_names[i].hash == hash) return r->block_names[i].name;
    return nullptr;
}

// Each plane is judged alone, so 1 means "not ruled out": a box outside near where two planes meet
// can still pass.
u32 renderer_box_in_planes(const f32 box[6], const f32 (*planes)[4], u32 count) {
    for (u32 i = 0; i < count; i++) {
        const f32* p = planes[i];
        // For plane (1, 0, 0, -5) a box with x from 0 to 4 tests x = 4 and gets -1, so it is
        // outside; x up to 6 gives 1 and passes.
        f32 x = p[0] > 0.0f ? box[3] : box[0];
        f32 y = p[1] > 0.0f ? box[4] : box[1];
        f32 z = p[2] > 0.0f ? box[5] : box[2];
        // Written as a negated >=, so a NaN sum counts as outside.
        if (!(p[0] * x + p[1] * y + p[2] * z + p[3] >= 0.0f)) return 0;
    }
    return 1;
}

char* renderer_format_name_list(Allocator* allocator, const char* prefix, const char* const* names, u32 count) {
    StringBuilder sb = sb_create(256, allocator);
    if (prefix) sb_append_cstr(&sb, prefix);
    sb_append_char(&sb, '[');
    for (u32 i = 0; i < count; i++) {
        if (i) sb_append_char(&sb, ' ');
        // A null name is skipped but its separator stays: "a", null, "b" prints two spaces between
        // a and b.
        if (names[i]) sb_append_cstr(&sb, names[i]);
    }
    sb_append_char(&sb, ']');
    return (char*)sb_cstr(&sb);
}

// The descriptor takes its count from this table, so a new GodRaysParams member needs an entry
// here and a line in god_rays_params_default.
static const FieldDesc k_god_rays_params_fields[] = {
    FIELD_DESC(GodRaysParams, intensity, FIELD_TYPE_F32),      FIELD_DESC(GodRaysParams, density, FIELD_TYPE_F32),
    FIELD_DESC(GodRaysParams, decay, FIELD_TYPE_F32),          FIELD_DESC(GodRaysParams, samples, FIELD_TYPE_U32),
    FIELD_DESC(GodRaysParams, falloff_radius, FIELD_TYPE_F32), FIELD_DESC(GodRaysParams, sky_distance, FIELD_TYPE_F32),
    FIELD_DESC(GodRaysParams, luma_min, FIELD_TYPE_F32),       FIELD_DESC(GodRaysParams, luma_max, FIELD_TYPE_F32),
    FIELD_DESC(GodRaysParams, clamp_max, FIELD_TYPE_F32),
};
const TypeDesc god_rays_params_type = type_desc_plain("GodRaysParams", sizeof(GodRaysParams), 4,
                                                      k_god_rays_params_fields,
                                                      QV_ARRAY_COUNT(k_god_rays_params_fields));

GodRaysParams* god_rays_params_default(GodRaysParams* p) {
    p->intensity = 1.0f;
    p->density = 0.85f;
    p->decay = 0.96f;
    p->samples = 32;
    p->falloff_radius = 0.75f;
    p->sky_distance = 0.0f;
    p->luma_min = 0.0f;
    p->luma_max = 0.0f;
    p->clamp_max = 12.0f;
    return p;
}

RendererGpuSummary* renderer_gpu_summary(RendererGpuSummary* out, const RendererState* r) {
    memset(out, 0, sizeof *out);
    GpuAdapterInfo adapter = {};
    gpu_adapter_info(&adapter);
    out->mobile = 0;
    out->memory_kind = adapter.kind;
    out->video_memory = adapter.memory_bytes;
    // Truncates like a cast: 1366 at ratio 1.25 is 1707.5 and counts as 1707 pixels.
    u32 w = (u32)((f32)r->display_width * r->pixel_ratio), h = (u32)((f32)r->display_height * r->pixel_ratio);
    out->output_pixels = (u64)w * h;
    out->tier = gpu_tier_lookup(renderer_builtin_tier_table(), adapter.name, out->mobile);
    cstr_copy_n(out->description, sizeof out->description, adapter.name, 32);
    return out;
}

u32 renderer_upscaler_size_range(RendererState* r, u32 output_width, u32 output_height, u32* min_width,
                                 u32* min_height, u32* max_width, u32* max_height) {
    if (!r->desc.upscale || r->desc.software_upscale || !r->hardware_upscale_wanted) return 0;
    // A 0 given while the upscaler is pending is not a final answer.
    if (gpu_temporal_upscale_pending() || !gpu_supports_temporal_upscale()) return 0;
    u32 w0 = 0, h0 = 0;
    if (gpu_temporal_upscale_render_size(output_width, output_height, &w0, &h0)) {
        // The backend's direct answer is a single size: it is both ends of the range.
        *min_width = *max_width = w0;
        *min_height = *max_height = h0;
        return 1;
    }
    // The minimums start at the largest u32 and the maximums at 0, so the first answering mode
    // replaces them all. Modes accepting widths 960 to 1920 and 640 to 1280 give 640 to 1920.
    u32 answered = 0, lo_w = 0xFFFFFFFFu, lo_h = 0xFFFFFFFFu, hi_w = 0, hi_h = 0;
    for (u32 mode = 0; mode <= 4; mode++) {
        GpuTemporalUpscaleSettings s = {};
        if (!gpu_temporal_upscale_optimal_settings(mode, output_width, output_height, &s) || !s.render_width)
            continue;
        answered = 1;
        // Width and height are folded separately, so the two minimums may come from different
        // modes.
        if (s.min_render_width < lo_w) lo_w = s.min_render_width;
        if (s.min_render_height < lo_h) lo_h = s.min_render_height;
        if (s.max_render_width > hi_w) hi_w = s.max_render_width;
        if (s.max_render_height > hi_h) hi_h = s.max_render_height;
    }
    // Leaving here keeps the starting extremes out of the caller's variables.
    if (!answered) return 0;
    *min_width = lo_w;
    *min_height = lo_h;
    *max_width = hi_w;
    *max_height = hi_h;
    return 1;
}
