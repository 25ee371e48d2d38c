// ui_geometry.h: the small geometry the UI's batch builder, text drawing, clip paths and quads share:
// element rectangles through their transforms, rotation with skew, the perspective tilt, 2x2
// linear parts, vectors, UTF-8 lengths; and the quad rules that follow CSS: fitting corner radii
// to a box, sizing a radial gradient, the reach of shadows and outlines, the quad program variant.
// A linear part is (a, b, c, d): x' = x a + y c, y' = x b + y d; a projective row (e, f) and term g
// divide both by q = x e + y f + 1 + g.
// Callers: the batch builder, element declaration, tests.
// Threads: any; every function is pure.
// Never: keeps state; allocates.
#pragma once

#include "engine/ui/weave/weave.h"

struct UIDecomposedTransform;
struct UIElementExt;
struct UIQuadInstance;

struct UIRect {
    f32 x, y, w, h;
};

struct UIMat2 {
    f32 a, b, c, d;
};

struct UIVec2 {
    f32 x, y;
};

struct UIVec3 {
    f32 x, y, z;
};

struct UIInt3 {
    i32 x, y, z;
};

struct UIUint3 {
    u32 x, y, z;
};

// The command's bounding box through its element's scale and offset.
UIRect ui_command_box(const Weave_RenderCommand* command);
UIRect ui_rect_transform(const UIDecomposedTransform* transform, UIRect rect);
// As ui_command_box, then a rotated element's centre goes through its rotation; the size stays.
UIRect ui_custom_draw_box(const Weave_RenderCommand* command);

// Rotation by `rotation` degrees after a skew, both skews clamped to [-89.9, 89.9] degrees.
UIMat2 ui_rotate_skew_matrix(f32 rotation, f32 skew_x, f32 skew_y);
u32 ui_skew_limit_exceeded(f32 skew_x, f32 skew_y);
// Folds a tilt of rx about x and ry about y (degrees), seen from `perspective` (0: none), into the
// linear part; returns the projective row (e, f).
UIVec2 ui_tilt_transform(f32 perspective, f32 tilt_x, f32 tilt_y, UIMat2* linear);

UIVec2 ui_mat2_apply(UIMat2 m, f32 x, f32 y);
f32 ui_mat2_area_scale(UIMat2 m);

f32 ui_vec2_dot(UIVec2 a, UIVec2 b);
f32 ui_vec2_length(UIVec2 v);
UIVec2 ui_vec2_sub(UIVec2 a, UIVec2 b);
UIVec3 ui_vec3_max(UIVec3 a, UIVec3 b);
UIVec3 ui_vec3_min(UIVec3 a, UIVec3 b);
// Sign bits flipped, so that unsigned comparison follows signed order.
UIUint3 ui_int3_to_ordered(UIInt3 v);
UIRect ui_rect_or(UIRect rect, UIRect fallback);
// Bytes of the code point in UTF-8; 0 for surrogates and above U+10FFFF.
u32 ui_utf8_length(u32 codepoint);
u32 ui_utf8_is_continuation(u8 byte);

// Radii (tl, tr, bl, br) times `scale`, shrunk together so that no side's two radii overlap, times
// `factor`.
void ui_corner_radii_fit(f32 out[4], const f32 radii[4], f32 scale, f32 w, f32 h, f32 factor);
// Radial gradient ending shape: `center` relative to the box centre, `half` the half size;
// size keyword 0 closest-side, 1 farthest-corner, 2 farthest-side, 3 closest-corner.
UIVec2 ui_radial_gradient_size(u32 circle, u32 size_keyword, UIVec2 center, UIVec2 half);
// Pixels the element's outer shadows and outline reach beyond its box; 0 when none.
f32 ui_shadow_reach(const UIElementExt* ext, f32 scale);

// Quad program variants: 0 general, then the specialised ones.
enum UIQuadVariant {
    UI_QUAD_VARIANT_GENERAL = 0,
    UI_QUAD_VARIANT_SURFACE = 1,
    UI_QUAD_VARIANT_SURFACE_CLIP = 2,
    UI_QUAD_VARIANT_SURFACE_PAINT = 3,
    UI_QUAD_VARIANT_SURFACE_CLIP_PAINT = 4,
    UI_QUAD_VARIANT_SHADOW = 5,
    UI_QUAD_VARIANT_SHADOW_CLIP = 6,
    UI_QUAD_VARIANTS = 7,
};

u32 ui_quad_variant(const UIQuadInstance* quad);
// Pixels a quad may touch, (x0, y0, x1, y1): its box (an outer shadow's grown by its reach) with the
// corners through its transform; -1e30 to 1e30 when a corner's projective denominator is at most
// 1e-6.
void ui_quad_bounds(const UIQuadInstance* quad, f32 out[4]);
// The program name of a variant; any other number names the general program.
const char* ui_quad_variant_program(u32 variant);
// Removes the backdrop from a quad's paint: the next paint record or the plain colour.
// Returns the remaining paint flags.
u32 ui_quad_strip_backdrop(UIQuadInstance* quad);
