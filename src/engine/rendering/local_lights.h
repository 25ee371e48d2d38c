// local_lights.h: the records of the scene's local lights (points, spots and rectangular area
// lights): the caller's description, the 48-byte GPU record and rect extension the forward shaders
// read, the CPU item kept per light, how a description becomes records and how a record is packed
// for the light buffer (intensity scale, view layers, the sign and index conventions).
// GPU record: row 0 = position, radius (negative for spots and rects); row 1 = linear colour,
// intensity x scale; row 2 = spot axis / d, 1 + cos(outer) / d (d = cos inner - cos outer, at
// least 1e-4), or a rect's unit direction and -(extension index + 1); a point's row 2 is zero.
// Callers: the lights feature (create, set, enable, per-frame rewrites), the clustering.
// Threads: any: pure functions of their arguments.
// Errors: bad light parameters never fail: the light is stored as a point, or with radius 0 (not
// drawn) for a radius not above 0 or a broken rect, after an ERROR (WARN for the cone clamp) in
// module "features".
// Never: allocates or keeps state.
#pragma once

#include "lib/base.h"

struct RendererLocalLightDesc {
    f32 position[3];
    f32 radius;    // range; must be > 0
    f32 color[3];  // sRGB-encoded
    f32 intensity;
    f32 direction[3];      // spot axis or the way a rect faces; any non-zero length
    f32 cone_outer;        // radians; 0 makes a point light
    f32 cone_inner;        // radians
    u32 kind;              // 1: rect; else point or spot by cone_outer
    f32 up[3];             // a rect's up
    f32 size[2];           // a rect's width and height
    f32 barn_door_angle;   // radians, clamped to [0, pi/2]
    f32 barn_door_length;  // 0: no barn doors
    u8 view_mask;          // 0: every view; else lit while it shares a bit with the view layers
};

#define LOCAL_LIGHT_KIND_RECT 1u

struct LocalLightGpuRecord {
    f32 rows[3][4];
};
static_assert(sizeof(LocalLightGpuRecord) == 48, "light buffer records are 48 bytes");

struct RectLightGpuExtension {
    f32 rows[3][4];  // right, width / 2; up, height / 2; cos(barn angle), barn length, 0, 0
};
static_assert(sizeof(RectLightGpuExtension) == 48, "rect extensions are 48 bytes");

// The CPU item of one light (the light table's 108-byte item).
struct LocalLightRecord {
    LocalLightGpuRecord gpu;
    RectLightGpuExtension rect;  // zero for points and spots
    u32 enabled;
    u32 is_rect;
    u8 view_mask;
};
static_assert(sizeof(LocalLightRecord) == 108, "light table items are 108 bytes");
static_assert(offsetof(LocalLightRecord, enabled) == 96 && offsetof(LocalLightRecord, view_mask) == 104,
              "LocalLightRecord layout");

// Builds the light's records from `desc` (enabled 1). False only for a rect that cannot be drawn;
// it is still filled, with radius 0.
bool local_light_build_records(const RendererLocalLightDesc* desc, LocalLightRecord* out);
// What is written at `slot` of the light buffer: zero when disabled or hidden from every current
// view layer; else the record with intensity x scale, a rect's extension index (max_lights + slot)
// in row 2 w and a negative radius for directed lights. Returns 1 when `out_ext` holds an
// extension to write at max_lights + slot.
u32 local_light_gpu_pack(const LocalLightRecord* light, u32 slot, u32 max_lights, f32 intensity_scale,
                         u32 view_layer_mask, LocalLightGpuRecord* out, RectLightGpuExtension* out_ext);
