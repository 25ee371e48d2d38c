// paint.h: the painterly filter: an eight-sector, variance-weighted smoothing of the frame at half
// resolution (each sector's mean colour votes by how flat the sector is), blended back into the
// full-size frame through a keep mask limited to a band of world height or a range of view
// distances. Owns its parameters and their defaults, the 29-tap table with each tap's eight
// sector weights, the blocks its three passes read, and the state: three RGBA16F storage
// textures ("paint: source", "paint: painted", "paint: output") and four compute pipelines
// ("paint_prep", "paint_prep_r32f", "paint_filter", "paint_composite").
// Callers: the renderer's paint feature (init when added, resize, execute every frame, destroy)
// and tests.
// Threads: the renderer's main thread; paint_execute records inside a GPU frame.
// Errors: none are checked: a texture or pipeline the device refuses is a zero handle and is
// used as one (its passes record nothing visible).
// Never: reads the frame back; allocates on the CPU; keeps the colour or depth it is given.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"

#define PAINT_TAP_COUNT 29

struct PaintParams {
    i32 enabled;         // 1: the feature runs only while non-zero
    f32 radius;          // 1.6: tap spacing at 1080 rows, through paint_radius
    f32 variance_scale;  // 8000
    f32 variance_power;  // 4
    f32 sector_angle;    // 0.58 radians: shapes the tap weights
    f32 band_height;     // 0: the world height the band mask is centred on
    f32 band_width;      // 0.05
    i32 mask_mode;       // 0: height band, 1: view distance
    f32 mask_start;      // 3
    f32 mask_end;        // 30
    f32 mask_amount;     // 1
    i32 clamp_colors;    // 0: colours are compressed by c / (c + 1) instead of clamped to 1
    f32 variance_cap;    // 0: no cap
};
static_assert(sizeof(PaintParams) == 52, "PaintParams layout");

// The prepare pass's 112-byte block, which the filter pass carries after its taps.
struct PaintUniforms {
    f32 row_y[4];  // elements 1, 5, 9, 13 of the matrix: its y row
    f32 row_w[4];  // elements 3, 7, 11, 15: its w row
    f32 size[4];   // width, height, half width, half height
    f32 depth[4];  // render width / width, render height / height, band height, band width (>= 1e-4)
    f32 vote[4];   // variance scale, variance power, 3 x the tap spacing (unread), variance cap (>= 0)
    f32 mask[4];   // 1 for the distance mask, start (>= 0), end (> start), amount in [0, 1]
    f32 tone[4];   // 1 when colours clamp, then zeros
};
static_assert(sizeof(PaintUniforms) == 112, "PaintUniforms layout");

// The filter pass's block: per tap its offset in full-size pixels (x, y, 0, 0) and the weights of
// sectors 0-3 (a) and 4-7 (b), then the prepare block.
struct PaintFilterBlock {
    f32 taps[PAINT_TAP_COUNT][4];
    f32 weights_a[PAINT_TAP_COUNT][4];
    f32 weights_b[PAINT_TAP_COUNT][4];
    PaintUniforms uniforms;
};
static_assert(sizeof(PaintFilterBlock) == 1504 && offsetof(PaintFilterBlock, weights_a) == 464 &&
                  offsetof(PaintFilterBlock, weights_b) == 928 && offsetof(PaintFilterBlock, uniforms) == 1392,
              "PaintFilterBlock layout");

struct PaintState {
    u32 width, height;            // full size, at least 1
    u32 half_width, half_height;  // full size >> 1, at least 1
    GpuTexture source, painted, output;
    GpuComputePipeline prep, prep_r32f, filter, composite;
};

// Writes the defaults into `p` and returns it.
PaintParams* paint_params_default(PaintParams* p);

// Zeroes the state, makes the targets for the size, then the four pipelines.
void paint_init(PaintState* s, u32 width, u32 height);
// Stores the size (0 counts as 1) and the half size, then makes source, painted and output.
void paint_create_targets(PaintState* s, u32 width, u32 height);
void paint_destroy_targets(PaintState* s);
// Nothing for the stored size; otherwise the targets are made again (the pipelines stay).
void paint_resize(PaintState* s, u32 width, u32 height);
// The pipelines, then the targets; the state is zero again.
void paint_destroy(PaintState* s);

// The tap spacing in full-size pixels: the radius scaled by the rows over 1080 (never below 1x),
// within [0, 3.75].
f32 paint_radius(const PaintParams* p, u32 height);
// The 29 taps of the disc of radius 3 taps, rows from -3 to 3: offsets `radius` apart and the
// eight sector weights of each, normalised per tap to a Gaussian of 1.2 taps. Sector j of b lies
// opposite sector j of a.
void paint_fill_taps(f32 offsets[][4], f32 weights_a[][4], f32 weights_b[][4], const PaintParams* p, f32 radius);
// The prepare block for this frame: `matrix` is the camera's inverse view-projection (16 floats,
// column-major), `render_width` x `render_height` the renderer's render size.
void paint_fill_uniforms(const PaintState* s, const PaintParams* p, const f32* matrix, u32 render_width,
                         u32 render_height, PaintUniforms* out);

// Records prepare, filter and composite over `colour` and the scene depth (`r32f_depth`: an R32F
// copy, else the depth target) and returns `output`, ready for shader reading.
GpuTexture paint_execute(PaintState* s, GpuTexture colour, GpuTexture depth, bool r32f_depth, u32 render_width,
                         u32 render_height, const f32* matrix, const PaintParams* p);
