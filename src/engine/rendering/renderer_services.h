// renderer_services.h: small services other renderer modules share: the registry of storage-block
// names (so a missing block can be named in diagnostics after the shader source is gone), the
// box-against-planes test, the bracketed name list of log lines, the god-rays defaults, the GPU
// summary and the hardware upscaler's render-size range.
// Callers: the pipeline table and feature buffer publishing (block names), material binding
// (naming a missing block), culling, logging, the god-rays front end, quality and resize code.
// Threads: main thread for the block-name registry; the pure helpers anywhere.
// Errors: none; a null or empty block name is ignored.
// Never: keeps a caller's string (names are copied into the renderer's shared arena); changes
// renderer state outside the block-name registry.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/type_desc.h"

struct RendererState;
struct Allocator;

// One registered storage-block name: its FNV-1a 32 hash and a copy of the text.
struct RendererBlockName {
    u32 hash;
    const char* name;
};

// Registers `name` unless an entry with its hash exists (the first name of a hash stays).
void renderer_note_block_name(RendererState* renderer, const char* name);
// The registered name with FNV-1a 32 hash `hash`, null when none.
const char* renderer_block_name(const RendererState* renderer, u32 hash);

// 0 when some plane (a, b, c, d; inside where a x + b y + c z + d >= 0) has the whole box (min x,
// y, z, max x, y, z) outside; else 1. Each plane tests only the corner farthest along its normal
// and the first failing plane ends the test; no planes give 1.
u32 renderer_box_in_planes(const f32 box[6], const f32 (*planes)[4], u32 count);

// "prefix[a b c]" made with `allocator` (the caller frees it with the allocator); no names give
// "prefix[]".
char* renderer_format_name_list(Allocator* allocator, const char* prefix, const char* const* names, u32 count);

// The god-rays feature's reflected settings.
struct GodRaysParams {
    f32 intensity;
    f32 density;
    f32 decay;
    u32 samples;
    f32 falloff_radius;
    f32 sky_distance;
    f32 luma_min;
    f32 luma_max;
    f32 clamp_max;
};
static_assert(sizeof(GodRaysParams) == 36 && offsetof(GodRaysParams, samples) == 12 &&
                  offsetof(GodRaysParams, clamp_max) == 32,
              "GodRaysParams layout");
// Writes the default settings into every field of `params` and returns it.
GodRaysParams* god_rays_params_default(GodRaysParams* params);
extern const TypeDesc god_rays_params_type;

// What a diagnostics screen or a settings heuristic reads about the GPU.
struct RendererGpuSummary {
    u32 mobile;           // always 0: a desktop platform
    u32 memory_kind;      // the adapter's kind (GpuAdapterKind: discrete, integrated, software)
    u64 video_memory;     // bytes
    u64 output_pixels;    // trunc(output width x pixel ratio) x trunc(output height x pixel ratio)
    u32 tier;             // the built-in tier table's tier, 0 when it names no such GPU
    char description[100];  // the adapter's name, cut to 32 bytes, zero-filled
};
// Fills `out` from the adapter and the renderer's output size; returns `out`.
RendererGpuSummary* renderer_gpu_summary(RendererGpuSummary* out, const RendererState* renderer);

// The render-size range the hardware temporal upscaler accepts for an output size: 1 with the
// smallest minimum and largest maximum over its quality modes when temporal upscaling is on, the
// hardware upscaler is wanted (not forced to software) and it is loaded and supported; else 0 and
// the outputs untouched.
u32 renderer_upscaler_size_range(RendererState* renderer, u32 output_width, u32 output_height, u32* min_width,
                                 u32* min_height, u32* max_width, u32* max_height);
