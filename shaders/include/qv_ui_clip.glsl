// qv_ui_clip.glsl: the coverage of a pixel by a clip-path chain, for fragment programs that
// declared `clip_paths` (the _ClipPaths buffer) before including it. A record holds up to eight
// points in target pixels, the count, the records back to its parent and its kind: 0 a polygon;
// 1 a rounded rectangle (points 0, 1 and 3 three of its corners, radii tl, tr, bl, br in words
// 8-11; word 19 set: words 28-43 map target pixels back to the rectangle, drawn in perspective);
// 2 a polygon whose coverage an opacity ramp along the mask coordinate (words 28-43) multiplies.
// Words 20-27 are two bands the shape wholly contains: pixels inside either skip the shape.
// The loops stay loops: unrolled, they make the programs slow to build on software devices.
#extension GL_EXT_control_flow_attributes : require

float ui_clip_word(int r, int i) {
    return clip_paths[r].words[i];
}

vec2 ui_clip_point(int r, int i) {
    return vec2(ui_clip_word(r, 2 * i), ui_clip_word(r, 2 * i + 1));
}

vec4 ui_clip_vec4(int r, int i) {
    return vec4(ui_clip_word(r, i), ui_clip_word(r, i + 1), ui_clip_word(r, i + 2), ui_clip_word(r, i + 3));
}

// Signed distance to a simple polygon, negative inside (even-odd).
float ui_clip_polygon(vec2 p, int r, int n) {
    vec2 v0 = ui_clip_point(r, 0);
    float d = dot(p - v0, p - v0);
    float s = 1.0;
    [[dont_unroll]] for (int i = 0, j = n - 1; i < n; j = i, i++) {
        vec2 vi = ui_clip_point(r, i), vj = ui_clip_point(r, j);
        vec2 e = vj - vi, w = p - vi;
        vec2 b = w - e * clamp(dot(w, e) / max(dot(e, e), 1e-12), 0.0, 1.0);
        d = min(d, dot(b, b));
        bvec3 c = bvec3(p.y >= vi.y, p.y < vj.y, e.x * w.y > e.y * w.x);
        if (all(c) || all(not(c))) s = -s;
    }
    return s * sqrt(d);
}

// Signed distance to a rounded box at local coordinates `c` from its centre.
float ui_clip_rounded_box(vec2 c, vec2 half_size, vec4 radii) {
    int corner = (c.x < 0.0 ? 0 : 1) + (c.y < 0.0 ? 0 : 2);
    float radius = clamp(radii[corner], 0.0, min(half_size.x, half_size.y));
    vec2 q = abs(c) - half_size + vec2(radius);
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
}

// A projective rounded record: distance in the rectangle's own pixels at target pixel p.
float ui_clip_local_distance(vec2 p, int r) {
    vec3 h = vec3(p, 1.0);
    float w = max(dot(ui_clip_vec4(r, 32).xyz, h), 1e-6);
    vec2 l = vec2(dot(ui_clip_vec4(r, 28).xyz, h), dot(ui_clip_vec4(r, 36).xyz, h)) / w;
    vec4 rect = ui_clip_vec4(r, 40);
    vec2 half_size = rect.zw * 0.5;
    return ui_clip_rounded_box(l - rect.xy - half_size, half_size, ui_clip_vec4(r, 8));
}

// Signed distance in target pixels to a rounded rectangle record.
float ui_clip_rounded(vec2 p, int r) {
    if (ui_clip_word(r, 19) > 0.5) {
        // Local pixels become target pixels through the distance's change over one pixel.
        float d = ui_clip_local_distance(p, r);
        vec2 g = vec2(ui_clip_local_distance(p + vec2(1.0, 0.0), r), ui_clip_local_distance(p + vec2(0.0, 1.0), r)) - d;
        return d / max(length(g), 1e-6);
    }
    vec2 o = ui_clip_point(r, 0);
    vec2 ex = ui_clip_point(r, 1) - o, ey = ui_clip_point(r, 3) - o;
    float w = max(length(ex), 1e-6), h = max(length(ey), 1e-6);
    vec2 half_size = vec2(w, h) * 0.5;
    vec2 l = vec2(dot(p - o, ex) / w, dot(p - o, ey) / h);
    return ui_clip_rounded_box(l - half_size, half_size, ui_clip_vec4(r, 8));
}

// The mask ramp's opacity at pixel p: stops at words 36-39, opacities at 40-43.
float ui_clip_mask(vec2 p, int r) {
    vec3 h = vec3(p, 1.0);
    float w = dot(ui_clip_vec4(r, 32).xyz, h);
    if (w <= 1e-12) return 0.0;
    float u = dot(ui_clip_vec4(r, 28).xyz, h) / w;
    vec4 at = ui_clip_vec4(r, 36), opacity = ui_clip_vec4(r, 40);
    if (u <= at.x) return opacity.x;
    [[dont_unroll]] for (int i = 1; i < 4; i++) {
        if (u < at[i]) {
            float span = at[i] - at[i - 1];
            return mix(opacity[i - 1], opacity[i], span > 0.0 ? (u - at[i - 1]) / span : 1.0);
        }
    }
    return opacity.w;
}

bool ui_clip_in_band(vec2 p, vec4 band) {
    return p.x >= band.x && p.x <= band.z && p.y >= band.y && p.y <= band.w;
}

float ui_clip_coverage(vec2 p, float clip_index) {
    float cover = 1.0;
    int at = int(clip_index + 0.5) - 1;
    [[dont_unroll]] for (int k = 0; k < 16 && at >= 0; k++) {
        int n = int(ui_clip_word(at, 16) + 0.5);
        int kind = int(ui_clip_word(at, 18) + 0.5);
        if (!ui_clip_in_band(p, ui_clip_vec4(at, 20)) && !ui_clip_in_band(p, ui_clip_vec4(at, 24))) {
            if (kind == 1 && n == 4) {
                cover *= clamp(0.5 - ui_clip_rounded(p, at), 0.0, 1.0);
            } else if (n >= 3) {
                cover *= clamp(0.5 - ui_clip_polygon(p, at, min(n, 8)), 0.0, 1.0);
                if (kind == 2) cover *= clamp(ui_clip_mask(p, at), 0.0, 1.0);
            }
        }
        int back = int(ui_clip_word(at, 17) + 0.5);
        if (back == 0) break;
        at -= back;
    }
    return cover;
}
