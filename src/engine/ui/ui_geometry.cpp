// ui_geometry.cpp: element rectangles and transforms, vectors, UTF-8 lengths, and the quad geometry
// rules (corner-radius fit, radial gradient size, shadow reach, program variant).
#include "engine/ui/ui_geometry.h"

#include <math.h>

#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_element.h"

// Computes where UI elements land on screen and how their quads are shaped and drawn, keeping no
// state between calls. Boxes go first through scale and offset, then, for custom draws, through a
// rotation of their centre; the rotate, skew and tilt functions build the 2x2 part and projective
// row that ui_quad_bounds reads back from a quad. The quad functions read packed floats, so flags
// and kinds are compared at half steps instead of for equality. Angles arrive in degrees and are
// converted by this factor.
static const f32 ui_geometry_deg = 3.14159265358979f / 180.0f;

// Scaling is about the origin, not the rectangle's own corner, so the position scales too: x 10
// and w 30 with scale 2 and offset 5 give x 25 and w 60.
UIRect ui_rect_transform(const UIDecomposedTransform* t, UIRect r) {
    if (t->scale_x == 1 && t->scale_y == 1 && t->translate_x == 0 && t->translate_y == 0) return r;
    return {r.x * t->scale_x + t->translate_x, r.y * t->scale_y + t->translate_y, r.w * t->scale_x, r.h * t->scale_y};
}

UIRect ui_command_box(const Weave_RenderCommand* command) {
    UIDecomposedTransform t;
    ui_command_transform(&t, command);
    const Weave_BoundingBox* bb = &command->boundingBox;
    return ui_rect_transform(&t, {bb->x, bb->y, bb->width, bb->height});
}

UIRect ui_custom_draw_box(const Weave_RenderCommand* command) {
    UIDecomposedTransform t;
    ui_command_transform(&t, command);
    const Weave_BoundingBox* bb = &command->boundingBox;
    UIRect r = ui_rect_transform(&t, {bb->x, bb->y, bb->width, bb->height});
    // Orientation turns the centre about the origin. With (0, 1, -1, 0), a box at (10, 0) sized 20
    // by 10 has its centre moved from (20, 5) to (-5, 20), so its corner becomes (-15, 15).
    const f32* o = t.orientation;
    if (o[0] == 1 && o[1] == 0 && o[2] == 0 && o[3] == 1) return r;
    f32 cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    r.x = cx * o[0] + cy * o[2] - r.w / 2;
    r.y = cx * o[1] + cy * o[3] - r.h / 2;
    return r;
}

// Keeps tanf away from 90 degrees, where it grows without bound; at 89.9 it is about 573.
static f32 ui_skew_clamp(f32 degrees) {
    return degrees < -89.9f ? -89.9f : (degrees > 89.9f ? 89.9f : degrees);
}

UIMat2 ui_rotate_skew_matrix(f32 rotation, f32 skew_x, f32 skew_y) {
    skew_x = ui_skew_clamp(skew_x);
    skew_y = ui_skew_clamp(skew_y);
    f32 si = sinf(rotation * ui_geometry_deg), co = cosf(rotation * ui_geometry_deg);
    f32 tx = skew_x != 0 ? tanf(skew_x * ui_geometry_deg) : 0;
    f32 ty = skew_y != 0 ? tanf(skew_y * ui_geometry_deg) : 0;
    // Skew applies first, then rotation. With no rotation and skew_x 45 this is (1, 0, 1, 1),
    // which sends (0, 10) to (10, 10).
    return {co - si * ty, co * ty + si, co * tx - si, si * tx + co};
}

// Uses the same bound as ui_skew_clamp, so it is true just when the matrix would be built from a
// changed angle; exactly 89.9 passes.
u32 ui_skew_limit_exceeded(f32 skew_x, f32 skew_y) {
    return fabsf(skew_x) > 89.9f || fabsf(skew_y) > 89.9f;
}

UIVec2 ui_tilt_transform(f32 perspective, f32 tilt_x, f32 tilt_y, UIMat2* m) {
    if (tilt_x == 0 && tilt_y == 0) return {0, 0};
    f32 sa = sinf(tilt_x * ui_geometry_deg), ca = cosf(tilt_x * ui_geometry_deg);
    f32 sb = sinf(tilt_y * ui_geometry_deg), cb = cosf(tilt_y * ui_geometry_deg);
    f32 m0 = perspective > 0 ? -1 / perspective : 0, m1 = perspective > 0 ? ca / perspective : 0;
    // An all-zero matrix counts as unset and becomes the identity, but only once there is a tilt;
    // the early return leaves it zero.
    if (m->a == 0 && m->b == 0 && m->c == 0 && m->d == 0) *m = {1, 0, 0, 1};
    // The row below needs the linear part from before the tilt, hence the copy. From the identity,
    // perspective 100 and tilt_y 30 give a = 0.866 and e = 0.005, so x = 20 lands at 17.32 / 1.1,
    // about 15.7.
    UIMat2 o = *m;
    *m = {cb * o.a, ca * o.b + sa * sb * o.a, cb * o.c, ca * o.d + sa * sb * o.c};
    return {m0 * sa * o.b + m1 * sb * o.a, m0 * sa * o.d + m1 * sb * o.c};
}

UIVec2 ui_mat2_apply(UIMat2 m, f32 x, f32 y) {
    return {x * m.a + y * m.c, x * m.b + y * m.d};
}

// Square root of the determinant's size: the uniform scale with the same area. Scales of 2 and 8
// give 4, and mirroring does not make it negative.
f32 ui_mat2_area_scale(UIMat2 m) {
    return sqrtf(fabsf(m.a * m.d - m.b * m.c));
}

f32 ui_vec2_dot(UIVec2 a, UIVec2 b) {
    return a.x * b.x + a.y * b.y;
}

f32 ui_vec2_length(UIVec2 v) {
    return sqrtf(v.x * v.x + v.y * v.y);
}

UIVec2 ui_vec2_sub(UIVec2 a, UIVec2 b) {
    return {a.x - b.x, a.y - b.y};
}

UIVec3 ui_vec3_max(UIVec3 a, UIVec3 b) {
    return {fmaxf(a.x, b.x), fmaxf(a.y, b.y), fmaxf(a.z, b.z)};
}

UIVec3 ui_vec3_min(UIVec3 a, UIVec3 b) {
    return {fminf(a.x, b.x), fminf(a.y, b.y), fminf(a.z, b.z)};
}

// For example, -1 becomes 0x7FFFFFFF and 0 becomes 0x80000000, so -1 still sorts first.
UIUint3 ui_int3_to_ordered(UIInt3 v) {
    return {(u32)v.x ^ 0x80000000u, (u32)v.y ^ 0x80000000u, (u32)v.z ^ 0x80000000u};
}

// Only four zeros mean unset; an empty rectangle at a non-zero position is kept.
UIRect ui_rect_or(UIRect rect, UIRect fallback) {
    return rect.x == 0 && rect.y == 0 && rect.w == 0 && rect.h == 0 ? fallback : rect;
}

u32 ui_utf8_length(u32 cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    // Must precede the three-byte test, whose range contains the surrogates.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp <= 0xFFFF) return 3;
    return cp <= 0x10FFFF ? 4 : 0;
}

u32 ui_utf8_is_continuation(u8 byte) {
    return byte >= 0x80 && byte <= 0xBF;
}

void ui_corner_radii_fit(f32 out[4], const f32 radii[4], f32 scale, f32 w, f32 h, f32 factor) {
    f32 s[4];
    for (u32 i = 0; i < 4; i++) s[i] = radii[i] * scale;
    // Top, bottom, left and right, matched by index with the sides below. The radii are already
    // scaled here, so w and h must be in scaled units.
    const f32 sums[4] = {s[0] + s[1], s[2] + s[3], s[0] + s[2], s[1] + s[3]};
    const f32 sides[4] = {w, w, h, h};
    f32 f = 1;
    for (u32 i = 0; i < 4; i++) {
        // One shared factor keeps the corners' proportions: radii of 30 in a 100 by 40 box sum to
        // 60, so 40 / 60 shrinks all four to 20. Sides without radii are skipped to avoid dividing
        // by zero.
        if (sums[i] > 0) f = fminf(f, sides[i] / sums[i]);
    }
    // A negative side would otherwise give negative radii.
    f = fmaxf(f, 0);
    for (u32 i = 0; i < 4; i++) out[i] = s[i] * f * factor;
}

UIVec2 ui_radial_gradient_size(u32 circle, u32 size_keyword, UIVec2 center, UIVec2 half) {
    // Distances from the centre to the two vertical edges, then the two horizontal ones; the
    // absolute values also serve a centre outside the box.
    f32 ax = fabsf(half.x + center.x), bx = fabsf(half.x - center.x);
    f32 ay = fabsf(half.y + center.y), by = fabsf(half.y - center.y);
    f32 nx = fminf(ax, bx), fx = fmaxf(ax, bx), ny = fminf(ay, by), fy = fmaxf(ay, by);
    const f32 root2 = 1.41421356f;
    f32 r;
    switch (size_keyword) {
        case 0:
            if (!circle) return {nx, ny};
            r = fminf(nx, ny);
            break;
        case 2:
            if (!circle) return {fx, fy};
            r = fmaxf(fx, fy);
            break;
        case 3:
            // Root 2 stretches the side-touching ellipse until it passes through the corner,
            // keeping its proportions: at (nx, ny) each axis contributes one half.
            if (!circle) return {nx * root2, ny * root2};
            r = sqrtf(nx * nx + ny * ny);
            break;
        default:
            if (!circle) return {fx * root2, fy * root2};
            r = sqrtf(fx * fx + fy * fy);
            break;
    }
    return {r, r};
}

f32 ui_shadow_reach(const UIElementExt* ext, f32 scale) {
    f32 reach = 0;
    for (u32 i = 0; i < ext->shadow_count; i++) {
        const UIShadow* s = &ext->shadows[i];
        if (s->inset) continue;
        // Negative spread does not reduce the reach, and the 2 pixel margin is not scaled. Offset
        // (3, -4), spread 2, blur 10 at scale 2 give (4 + 2 + 15) * 2 + 2 = 44.
        f32 r = (fmaxf(fabsf(s->offset_x), fabsf(s->offset_y)) + fmaxf(s->spread, 0) + 1.5f * s->blur) * scale + 2;
        reach = fmaxf(reach, r);
    }
    if (ext->outline_width > 0) reach = fmaxf(reach, fmaxf(ext->outline_width + ext->outline_offset, 0) * scale + 2);
    return reach;
}

u32 ui_quad_variant(const UIQuadInstance* q) {
    // These features override the specialised choices below, so they are tested first.
    if (q->f[UI_QUAD_EFFECT] > 0 || q->f[UI_QUAD_BORDER_STYLE] > 0.5f || q->f[UI_QUAD_SHAPE_MASK] > 0.5f)
        return UI_QUAD_VARIANT_GENERAL;
    f32 kind = q->f[UI_QUAD_CLIP_MODE];
    // The clip mode packs a kind below 4 plus 4 when clipped; the 0.01 absorbs a value slightly
    // under a multiple of 4. A value of 5 gives c = 1 and k = 1, hence variant 1 + 5 = 6.
    f32 c = floorf(kind * 0.25f + 0.01f);
    f32 k = kind - 4 * c;
    u32 clip = c > 0.5f ? 1u : 0u;
    // Adding clip relies on each clipped variant directly following its plain one in the enum.
    if (k > 0.5f) return clip + UI_QUAD_VARIANT_SHADOW;
    if (q->f[UI_QUAD_PAINT_KINDS] > 0.5f) return clip + UI_QUAD_VARIANT_SURFACE_PAINT;
    return clip + UI_QUAD_VARIANT_SURFACE;
}

void ui_quad_bounds(const UIQuadInstance* q, f32 out[4]) {
    const f32* f = q->f;
    f32 kind = fmodf(f[UI_QUAD_CLIP_MODE], 4);
    f32 r = 0;
    // Only kind 1 grows the box, though ui_quad_variant sends other non-zero kinds to the shadow
    // program as well.
    if (kind > 0.5f && kind < 1.5f) {
        f32 offset = fmaxf(fabsf(f[UI_QUAD_SHADOW_OFFSET]), fabsf(f[UI_QUAD_SHADOW_OFFSET + 1]));
        r = ceilf(3 * f[UI_QUAD_SHADOW_BLUR] + fmaxf(f[UI_QUAD_SHADOW_SPREAD], 0) + offset) + 2;
    }
    const f32 x0 = f[UI_QUAD_X] - r, y0 = f[UI_QUAD_X + 1] - r;
    const f32 x1 = f[UI_QUAD_X] + f[UI_QUAD_X + 2] + r, y1 = f[UI_QUAD_X + 1] + f[UI_QUAD_X + 3] + r;
    const f32 corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    const f32* m = &f[UI_QUAD_ORIENTATION];
    const f32* p = &f[UI_QUAD_PERSPECTIVE];
    out[0] = out[1] = 1e30f;
    out[2] = out[3] = -1e30f;
    for (u32 i = 0; i < 4; i++) {
        f32 x = corners[i][0], y = corners[i][1];
        f32 w = x * p[0] + y * p[1] + 1 + p[2];
        // At or behind the viewing plane the division would flip or blow up the corner, so the
        // quad is reported as touching everything.
        if (w <= 1e-6f) {
            out[0] = out[1] = -1e30f;
            out[2] = out[3] = 1e30f;
            return;
        }
        f32 sx = (x * m[0] + y * m[2]) / w, sy = (x * m[1] + y * m[3]) / w;
        out[0] = fminf(out[0], sx);
        out[1] = fminf(out[1], sy);
        out[2] = fmaxf(out[2], sx);
        out[3] = fmaxf(out[3], sy);
    }
}

const char* ui_quad_variant_program(u32 variant) {
    // Indexed by UIQuadVariant, so the order must follow the enum.
    static const char* const names[UI_QUAD_VARIANTS] = {
        "ui_quad",
        "ui_quad_surface",
        "ui_quad_surface_clip",
        "ui_quad_surface_paint",
        "ui_quad_surface_clip_paint",
        "ui_quad_shadow",
        "ui_quad_shadow_clip",
    };
    return names[variant < UI_QUAD_VARIANTS ? variant : 0];
}

u32 ui_quad_strip_backdrop(UIQuadInstance* q) {
    // Bit 4 marks the backdrop. If other paints remain, the first index steps one record on, which
    // expects the backdrop's record to come first.
    u32 f = (u32)q->f[UI_QUAD_PAINT_KINDS] & ~4u;
    if (f != 0) {
        q->f[UI_QUAD_PAINT_FIRST] += 1;
        q->f[UI_QUAD_PAINT_KINDS] = (f32)f;
        return f;
    }
    q->f[UI_QUAD_PAINT_FIRST] = 0;
    q->f[UI_QUAD_PAINT_COUNT] = 0;
    // Opacity folds into the plain colour's alpha before it is cleared: alpha 0.8 at opacity 0.5
    // becomes 0.4.
    q->f[UI_QUAD_A] *= q->f[UI_QUAD_PAINT_OPACITY];
    q->f[UI_QUAD_PAINT_OPACITY] = 0;
    q->f[UI_QUAD_PAINT_KINDS] = 0;
    return 0;
}
