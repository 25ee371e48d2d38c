// renderer_camera.h: view and camera maths: matrices, tangents and frustum planes of a `Camera`,
// its basis, look-at, screen rays and projections, the union camera of two stereo eyes, and the
// renderer's per-view record `RendererViewParams` (from a camera, from matrices, mirrored in a
// plane) with its history step and the cell-relative helpers of large worlds.
// Conventions: matrices are 4 x 4 f32, column-major (row r, column c at c·4 + r), transforming
// column vectors (p' = M·p); right-handed, +Y up, cameras look along -Z. The clip conventions
// (y-up, depth 0 to 1) come from the GPU backend; with depth 0 to 1 the projection is reversed
// (near just above 1, far toward 0, depth tests GREATER).
// Callers: the renderer's frame preparation, features with views of their own, the application.
// Threads: any: pure arithmetic on caller-owned records, no state, no allocation.
// Errors: camera_update_matrices refuses a size, clip range or field of view (180 degrees or more,
// or tangents with left not below right or bottom not below top) that has no projection (ERROR in
// "rendering"; the previous matrices stay). Singular matrices give zero inverses and zero rays.
// Never: normalises a quaternion in place (readers normalise their copy).
#pragma once

#include "engine/rendering/renderer.h"

struct Vec2 {
    f32 x, y;
};
struct Vec3 {
    f32 x, y, z;
};

// The per-view record; the main view's copy lives in the renderer.
struct RendererViewParams {
    i32 origin[3];  // integer world cell positions are relative to
    f32 position[3];
    f32 right[3], up[3], forward[3];
    f32 tangents[4];  // left, right, bottom, top
    f32 view[16];
    f32 proj[16];  // with any temporal jitter
    f32 view_proj[16];
    f32 proj_unjittered[16];
    f32 view_proj_unjittered[16];
    f32 inv_view_proj_rotation[16];  // clip coordinates to camera-relative world directions
    f32 prev_view_proj[16];
    f32 prev_position[3];
    f32 near, far;
    i32 width, height;
    i32 history_reset;
    f32 mirror_plane[4];
};

// What a view keeps between frames for its previous-frame fields (one per view, the caller's).
struct ViewHistory {
    u32 valid;
    i32 cell_x, cell_y, cell_z;
    f32 view_proj[16];  // unjittered
    f32 camera_pos[3];  // relative to the cell
};

// Explicit matrices of a view (view_params_from_matrices).
struct RendererViewMatricesDesc {
    i32 origin[3];
    f32 position[3];
    f32 view[16];
    f32 proj[16];  // unjittered
    f32 jitter_x, jitter_y;
    f32 near, far;
    i32 width, height;
    i32 reset;
};

// A LOD table: `count` (at least 1) entries of 12 bytes whose third word is an f32 squared distance.
struct LodDistanceTable {
    u32 count;
    const void* entries;
};

// Positions relative to an integer cell: an f32[3] table and the cell they are relative to.
struct CellPositions {
    const f32* positions;
    i32 cell[3];
};

// What camera_init starts a camera from; null takes every default.
struct CameraDesc {
    f32 position[3];
    f32 target[3];
    f32 euler[3];  // radians, used when use_euler is set
    u32 use_euler;
    f32 fov;  // vertical degrees; 0 or below: 60
};

// ---- Cameras ----

// A zeroed camera at the description's position (default (0, 0, 3)) rotated by its Euler angles or
// looking at its target (default the origin) with +Y up; looking straight up or down it keeps -Z
// as its screen-up direction, and at its own target it keeps the identity, so the rotation is
// always a unit quaternion. Matrices and frustum for a 16 x 9 viewport. Returns `camera`.
Camera* camera_init(Camera* camera, const CameraDesc* desc);

void camera_update_matrices(Camera* camera, u32 width, u32 height);
void camera_update(Camera* camera, u32 width, u32 height);
void camera_tangents(const Camera* camera, f32 aspect, f32 out[4]);
void camera_frustum(const Camera* camera, Frustum* out);
void camera_set_tangents(Camera* camera, f32 left, f32 right, f32 bottom, f32 top);
void camera_set_lens_shift(Camera* camera, f32 x, f32 y);
Vec3 camera_right(const Camera* camera);
Vec3 camera_up(const Camera* camera);
Vec3 camera_forward(const Camera* camera);
void camera_look_at(Camera* camera, const f32 target[3]);
void camera_slice_corners(const Camera* camera, f32 a, f32 b, Vec3 out[8]);
void camera_screen_ray(const Camera* camera, f32 x, f32 y, f32 width, f32 height, Vec3* out_point, Vec3* out_direction);
void camera_stereo_union(Camera* out, const Camera* left, const Camera* right);
void perspective_from_tangents(f32 out[16], f32 left, f32 right, f32 bottom, f32 top, f32 near_plane, f32 far_plane);
void project_to_screen(const f32 view_proj[16], const f32 point[3], f32 width, f32 height, f32 out[2]);
// Moves the image a projection makes by `offsets` in normalised device units, x right and y down
// the image whatever way the clip space's y points (clip xy += offsets x clip w).
void projection_offset(f32 proj[16], const f32 offsets[2]);
Vec2 pixel_to_ndc(f32 x, f32 y, f32 width, f32 height);
f32 ndc_to_pixel_y(f32 y, f32 height);
f32 clip_depth_from_unit(f32 t);
u32 lod_pick_by_distance(const LodDistanceTable* lods, const f32 a[3], const f32 b[3]);

// ---- View records ----

void view_params_from_camera(RendererViewParams* out, const Camera* camera, const f32 proj[16], i32 width, i32 height,
                             i32 reset, ViewHistory* history);
void view_params_from_matrices(RendererViewParams* out, const RendererViewMatricesDesc* desc,
                               ViewHistory* history);
// Fills the previous-frame fields from the history, moved into the view's cell (copies of the
// current ones, history_reset 1, on the first frame or a reset), then stores this frame in it.
void renderer_view_apply_history(RendererViewParams* view, ViewHistory* history, bool reset);
void view_params_mirrored(RendererViewParams* out, const RendererViewParams* source, const f32 plane[4], i32 width,
                          i32 height);
void view_params_slice_corners(const RendererViewParams* view, f32 a, f32 b, Vec3 out[8]);
#define RENDERER_VIEW_COMPACT_SIZE 156u
void view_params_compact(u8 out[RENDERER_VIEW_COMPACT_SIZE], const RendererViewParams* view);

// ---- Matrix and cell helpers ----

void mat4_mul(f32 out[16], const f32 a[16], const f32 b[16]);
// The inverse by cofactors; false and the zero matrix when the determinant is exactly 0.
bool mat4_inverse(f32 out[16], const f32 m[16]);
void inverse_rotation_view_proj(f32 out[16], const f32 proj[16], const f32 view_rotation[16]);
void plane_transform(f32 out[4], const f32 m[16], const f32 plane[4]);
void mat4_mul_rotation(f32 out[16], const f32 m[16], const f32 a[16]);
Vec3 point_relative_to_cell(const i32 cell[3], f64 x, f64 y, f64 z);
i32 cell_index(f32 local, f64 origin, f64 size);
f32 cell_offset(i32 cell, f64 origin, f64 size);
f32 box_plane_max_distance(const f32 center[3], const f32 half_extents[3], const f32 normal[3], f32 d);
void cell_relative_position(f32 out[3], const CellPositions* record, u32 index, const i32 cell[3]);
void rotate_cell(f64 out[3], const f32 m[16], const i32 cell[3]);
