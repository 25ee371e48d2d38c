// qv_ui_quad.glsl: the quad programs. Every variant binds the same resources and reads the same
// 160-byte records; a variant file defines what it may meet before including this one:
// UI_QUAD_SHADOWS (outer and inset box shadows only) or UI_QUAD_SURFACE (fills and borders only),
// UI_QUAD_CLIP (quads with a clip-path chain) and UI_QUAD_PAINT (fills from paint records); the
// general program defines none of the first two, meets everything and also draws cut corners.
// A quad is a rounded rectangle (four radii) in its own pixel space, mapped to the target by its
// linear part (a, b, c, d) and projective row (e, f, g). With border widths it draws only the ring
// between the box and the box inset by the widths; a shadow quad draws the Gaussian-blurred,
// offset and spread box outside the element's box (outer) or inside its padding box (inset).
// A painted quad (paint flags above 0) fills with its colour (alpha from word 7) under its paint
// records: one gradient (flag 1) or `count` tiled gradient layers, the first on top (flag 2),
// interpolated in sRGB and composed in linear light;
// a backdrop header record (flag 4) comes first: the blurred backdrop it maps to lies under the
// fill; a stroke icon (flag 8) covers only the union of its strokes, in the quad's colour; the
// paint value multiplies the whole fill.
#include "qv_ui.glsl"

#if !defined(UI_QUAD_SHADOWS) && !defined(UI_QUAD_SURFACE)
#define UI_QUAD_GENERAL 1
#define UI_QUAD_CLIP 1
#define UI_QUAD_PAINT 1
#endif

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    uint first_instance;
    uint indices_per_quad;
    vec2 origin;  // pixels of the target at its top-left: a layer's raster box, else 0
    vec2 reserved;
};

layout(set = 1, binding = 32, scalar) readonly buffer _Quads {
    Quad quads[];
};
layout(location = 0) out vec2 v_pos;  // the quad's own pixel space
layout(location = 1) flat out vec4 v_box;
layout(location = 2) flat out vec4 v_color;
layout(location = 3) flat out vec4 v_radii;
layout(location = 4) flat out vec4 v_borders;
layout(location = 5) flat out vec4 v_shadow;  // offset x, y, blur (standard deviation), spread
layout(location = 6) flat out vec4 v_kind;    // shadow kind, corner flags, corner length, clip path
layout(location = 7) flat out vec4 v_paint;   // first paint record, count, flags, paint value

void main() {
    Quad q = quads[first_instance + uint(gl_InstanceIndex)];
    float kind = q.words[0];
    float clip_index = floor(kind * 0.25 + 0.01);
    float shadow = kind - 4.0 * clip_index;
    // An outer shadow reaches past the box by three deviations, the spread and the offset.
    float reach = 0.0;
    if (shadow > 0.5 && shadow < 1.5) {
        reach = ceil(3.0 * q.words[6] + max(q.words[7], 0.0) + max(abs(q.words[4]), abs(q.words[5]))) + 2.0;
    }
    // Six vertices draw the quad; the rest of a 24-index batch collapse to nothing.
    vec2 corner = gl_VertexIndex < 6 ? ui_corner(gl_VertexIndex) : vec2(0.0);
    vec2 p = q.box.xy - vec2(reach) + corner * (q.box.zw + vec2(2.0 * reach));
    if (gl_VertexIndex >= 6) p = q.box.xy;
    vec4 m = vec4(q.words[12], q.words[13], q.words[14], q.words[15]);
    if (m == vec4(0.0)) m = vec4(1.0, 0.0, 0.0, 1.0);
    vec2 s = vec2(p.x * m.x + p.y * m.z, p.x * m.y + p.y * m.w);
    float w = p.x * q.words[20] + p.y * q.words[21] + 1.0 + q.words[22];
    // Clip position times w: the varyings interpolate correctly under the projective part.
    vec4 clip = ui_pixel_to_clip(s / w - origin, target_size);
    gl_Position = vec4(clip.xy * w, 0.0, w);
    v_pos = p;
    v_box = q.box;
    v_color = q.color;
    v_radii = q.radii;
    v_borders = q.borders;
    v_shadow = vec4(q.words[4], q.words[5], q.words[6], q.words[7]);
    v_kind = vec4(shadow, q.words[17], q.words[18], clip_index);
    v_paint = vec4(q.words[1], q.words[2], q.words[3], q.words[9]);
}
#endif

#ifdef QV_FRAGMENT
layout(set = 1, binding = 35, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
layout(set = 1, binding = 36, scalar) readonly buffer _Paints {
    Paint paints[];
};
#include "qv_ui_clip.glsl"
layout(set = 2, binding = 33) uniform texture2D tex;
layout(set = 2, binding = 37) uniform texture2D backdropTex;
layout(set = 2, binding = 98) uniform sampler linear;
layout(set = 2, binding = 102) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_pos;
layout(location = 1) flat in vec4 v_box;
layout(location = 2) flat in vec4 v_color;
layout(location = 3) flat in vec4 v_radii;
layout(location = 4) flat in vec4 v_borders;
layout(location = 5) flat in vec4 v_shadow;
layout(location = 6) flat in vec4 v_kind;
layout(location = 7) flat in vec4 v_paint;
layout(location = 0) out vec4 out_color;

// Signed distance from p to a box (x, y, w, h) with radii (tl, tr, bl, br); negative inside.
// Flagged corners (bits in radius order) are cut straight at `cut` pixels along each side.
float ui_box_distance(vec2 p, vec4 box, vec4 radii, float flags, float cut) {
    vec2 half_size = box.zw * 0.5;
    vec2 d = p - (box.xy + half_size);
    int corner = (d.x < 0.0 ? 0 : 1) + (d.y < 0.0 ? 0 : 2);
    float r = min(radii[corner], min(half_size.x, half_size.y));
    vec2 q = abs(d) - half_size + vec2(r);
    float dist = length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
#ifdef UI_QUAD_GENERAL
    if (flags > 0.5 && (int(flags + 0.5) & (1 << corner)) != 0 && cut > 0.0) {
        // The corner's cut: a 45-degree line through the points `cut` from the corner.
        vec2 e = abs(d) - half_size;  // 0 at the corner, negative inside
        float chamfer = (e.x + e.y + cut) * 0.70710678;
        dist = max(max(e.x, e.y), chamfer);
    }
#endif
    return dist;
}

// Coverage of the inside of a distance field, a pixel wide at the edge.
float ui_cover(float dist, float pixel) {
    return clamp(0.5 - dist / pixel, 0.0, 1.0);
}

// The error function, to 2.5e-5 (a rational approximation).
float ui_erf(float x) {
    float s = sign(x), a = abs(x);
    float t = 1.0 / (1.0 + 0.47047 * a);
    float y = 1.0 - t * (0.3480242 + t * (-0.0958798 + t * 0.7478556)) * exp(-a * a);
    return s * y;
}

// Coverage of a box blurred by a Gaussian of deviation `sigma`.
float ui_blurred(float dist, float sigma, float pixel) {
    if (sigma < 0.01) return ui_cover(dist, pixel);
    return 0.5 - 0.5 * ui_erf(dist / (sigma * 1.41421356));
}

vec4 ui_inner_box(vec4 box, vec4 borders) {
    return vec4(box.x + borders.x, box.y + borders.z, box.z - borders.x - borders.y, box.w - borders.z - borders.w);
}

vec4 ui_inner_radii(vec4 radii, vec4 borders) {
    // Each corner loses the larger of its two sides' widths.
    return max(radii - vec4(max(borders.x, borders.z), max(borders.y, borders.z), max(borders.x, borders.w),
                            max(borders.y, borders.w)),
               vec4(0.0));
}

#ifdef UI_QUAD_PAINT
float ui_paint_word(int i, int w) {
    return paints[i].words[w];
}

vec4 ui_paint_vec4(int i, int w) {
    return vec4(ui_paint_word(i, w), ui_paint_word(i, w + 1), ui_paint_word(i, w + 2), ui_paint_word(i, w + 3));
}

// Premultiplied sRGB to premultiplied linear light.
vec4 ui_paint_to_linear(vec4 c) {
    if (c.a <= 0.0) return vec4(0.0);
    vec3 s = clamp(c.rgb / c.a, 0.0, 1.0);
    vec3 l = mix(s / 12.92, pow((s + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), s));
    return vec4(l * c.a, c.a);
}

// A gradient record at `c`, pixels from the centre of the area it was planned for: premultiplied
// sRGB, interpolated between the stops as they are stored.
// Words 0-15 four premultiplied stop colours, 16-19 their positions in pixels along the gradient,
// 20-23 direction and half length (linear) or centre offset and radii (radial), 24 the kind
// (1 linear, 2 radial), 26 the stop count, 27 the last stop's position, 30 repeating.
vec4 ui_paint_gradient(int i, vec2 c) {
    vec4 shape = ui_paint_vec4(i, 20);
    float t;
    if (ui_paint_word(i, 24) > 1.5) {
        vec2 radii = max(shape.zw, vec2(1e-4));
        t = length((c - shape.xy) / radii) * radii.x;
    } else {
        t = dot(c, shape.xy) + shape.z;
    }
    vec4 at = ui_paint_vec4(i, 16);
    int n = clamp(int(ui_paint_word(i, 26) + 0.5), 1, 4);
    float period = ui_paint_word(i, 27) - at.x;
    if (ui_paint_word(i, 30) > 0.5 && period > 1e-4) t = at.x + mod(t - at.x, period);
    vec4 color = ui_paint_vec4(i, 0);
    [[dont_unroll]] for (int k = 1; k < n; k++) {
        if (t <= at[k - 1]) break;
        float span = at[k] - at[k - 1];
        color = mix(ui_paint_vec4(i, 4 * (k - 1)), ui_paint_vec4(i, 4 * k),
                    span > 0.0 ? clamp((t - at[k - 1]) / span, 0.0, 1.0) : 1.0);
    }
    return color;
}

// A background layer: the gradient tile at words 32-35 (x, y, width, height from the box's
// corner), repeated across x (bit 1 of word 31) and y (bit 2) or drawn once.
vec4 ui_paint_layer(int i, vec2 p) {
    vec4 tile = ui_paint_vec4(i, 32);
    int repeat = int(ui_paint_word(i, 31) + 0.5);
    vec2 size = max(tile.zw, vec2(1e-4));
    vec2 l = p - tile.xy;
    if ((repeat & 1) != 0) l.x = mod(l.x, size.x);
    else if (l.x < 0.0 || l.x >= size.x) return vec4(0.0);
    if ((repeat & 2) != 0) l.y = mod(l.y, size.y);
    else if (l.y < 0.0 || l.y >= size.y) return vec4(0.0);
    return ui_paint_gradient(i, l - size * 0.5);
}

// Signed distance in pixels to a stroke icon at `c`, pixels from the box centre. Record `i` is the
// header (word 26 the point count); records of four points follow, each point x, y, a join value
// (above 0.5: a segment from the point before) and the stroke radius. A point that does not join
// is a round dot, so every stroke starts with one and has round caps and joins.
float ui_paint_strokes(int i, vec2 c) {
    int n = int(ui_paint_word(i, 26) + 0.5);
    float d = 1e30;
    vec2 prev = vec2(0.0);
    [[dont_unroll]] for (int k = 0; k < n; k++) {
        vec4 pt = ui_paint_vec4(i + 1 + k / 4, 4 * (k % 4));
        vec2 a = k > 0 && pt.z > 0.5 ? prev : pt.xy;
        vec2 ab = pt.xy - a;
        float h = clamp(dot(c - a, ab) / max(dot(ab, ab), 1e-12), 0.0, 1.0);
        d = min(d, length(c - a - ab * h) - pt.w);
        prev = pt.xy;
    }
    return d;
}

// The fill of a painted quad with straight alpha.
vec4 ui_paint_fill(vec2 p, float pixel) {
    int at = int(v_paint.x + 0.5), count = int(v_paint.y + 0.5), flags = int(v_paint.z + 0.5);
    int header = at;
    if ((flags & 4) != 0) at += 1;
    vec4 color = vec4(v_color.rgb * v_color.a, v_color.a);
    vec2 local = p - v_box.xy;
    if ((flags & 8) != 0) {
        color *= ui_cover(ui_paint_strokes(at, local - v_box.zw * 0.5), pixel);
    } else if ((flags & 2) != 0) {
        [[dont_unroll]] for (int k = count - 1; k >= 0; k--) {
            vec4 layer = ui_paint_to_linear(ui_paint_layer(at + k, local));
            color = layer + color * (1.0 - layer.a);
        }
    } else if ((flags & 1) != 0) {
        vec4 g = ui_paint_to_linear(ui_paint_gradient(at, local - v_box.zw * 0.5));
        color = g + color * (1.0 - g.a);
    }
    if ((flags & 4) != 0) {
        // The blurred copy of what lies behind, from the element's rectangle of the backdrop atlas,
        // under the fill at the header's strength.
        vec4 window = ui_paint_vec4(header, 0), edges = ui_paint_vec4(header, 4);
        vec2 uv = clamp(gl_FragCoord.xy * window.xy + window.zw, edges.xy, edges.zw);
        vec4 behind = texture(sampler2D(backdropTex, linear_clamp), uv) * ui_paint_word(header, 25);
        color += behind * (1.0 - color.a);
    }
    color *= v_paint.w;
    return color.a > 1e-6 ? vec4(color.rgb / color.a, color.a) : vec4(0.0);
}
#endif

void main() {
    float pixel = max(length(vec2(length(dFdx(v_pos)), length(dFdy(v_pos)))) * 0.70710678, 1e-4);
    float shadow = v_kind.x;
    float outer = ui_box_distance(v_pos, v_box, v_radii, v_kind.y, v_kind.z);
    float alpha;
#ifndef UI_QUAD_SURFACE
    if (shadow > 0.5) {
        float spread = v_shadow.w;
        if (shadow < 1.5) {
            // Outer: the offset box grown by the spread, blurred, outside the element's box.
            vec4 b = vec4(v_box.xy + v_shadow.xy - vec2(spread), v_box.zw + vec2(2.0 * spread));
            vec4 r = max(v_radii + vec4(spread), vec4(0.0));
            if (b.z <= 0.0 || b.w <= 0.0) discard;
            float cover = ui_blurred(ui_box_distance(v_pos, b, r, v_kind.y, v_kind.z), v_shadow.z, pixel);
            alpha = cover * (1.0 - ui_cover(outer, pixel));
        } else {
            // Inset: inside the padding box, everything but the offset box shrunk by the spread.
            vec4 inner = ui_inner_box(v_box, v_borders);
            vec4 inner_r = ui_inner_radii(v_radii, v_borders);
            vec4 b = vec4(inner.xy + v_shadow.xy + vec2(spread), inner.zw - vec2(2.0 * spread));
            vec4 r = max(inner_r - vec4(spread), vec4(0.0));
            float hole = b.z > 0.0 && b.w > 0.0
                             ? ui_blurred(ui_box_distance(v_pos, b, r, 0.0, 0.0), v_shadow.z, pixel)
                             : 0.0;
            alpha = (1.0 - hole) * ui_cover(ui_box_distance(v_pos, inner, inner_r, 0.0, 0.0), pixel);
        }
#ifdef UI_QUAD_CLIP
        if (v_kind.w > 0.5) alpha *= ui_clip_coverage(gl_FragCoord.xy, v_kind.w);
#endif
        out_color = vec4(v_color.rgb, v_color.a * alpha);
        return;
    }
#endif
#ifndef UI_QUAD_SHADOWS
    alpha = ui_cover(outer, pixel);
    if (any(greaterThan(v_borders, vec4(0.0)))) {
        // A border quad draws the ring between its box and the padding box.
        vec4 inner = ui_inner_box(v_box, v_borders);
        float inside = 0.0;
        if (inner.z > 0.0 && inner.w > 0.0) {
            inside = ui_cover(ui_box_distance(v_pos, inner, ui_inner_radii(v_radii, v_borders), 0.0, 0.0), pixel);
        }
        alpha *= 1.0 - inside;
    }
#ifdef UI_QUAD_CLIP
    if (v_kind.w > 0.5) alpha *= ui_clip_coverage(gl_FragCoord.xy, v_kind.w);
#endif
    vec4 fill = v_color;
#ifdef UI_QUAD_PAINT
    if (v_paint.z > 0.5) fill = ui_paint_fill(v_pos, pixel);
#endif
    vec2 uv = (v_pos - v_box.xy) / max(v_box.zw, vec2(1e-6));
    vec4 texel = texture(sampler2D(tex, linear), uv);
    out_color = vec4(fill.rgb * texel.rgb, fill.a * texel.a * alpha);
#else
    out_color = vec4(0.0);
#endif
}
#endif
