// qv_ui_clip.glsl: the coverage of a pixel by a clip-path chain, for fragment programs that
// declared `clip_paths` (the _ClipPaths buffer) before including it. A record holds up to eight
// points in target pixels (a rounded rectangle its four corners, top-left, top-right,
// bottom-right, bottom-left, and its radii in words 8-11), the count, the records back to its
// parent, and its kind (0 polygon, 1 rounded rectangle, 2 shape: not clipped here).
// The loops stay loops: unrolled, they make the programs slow to build on software devices.
#extension GL_EXT_control_flow_attributes : require

vec2 ui_clip_point(int r, int i) {
    return vec2(clip_paths[r].words[2 * i], clip_paths[r].words[2 * i + 1]);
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

// Signed distance to a rounded rectangle given by its corners and radii (tl, tr, bl, br).
float ui_clip_rounded(vec2 p, int r) {
    vec2 o = ui_clip_point(r, 0);
    vec2 ex = ui_clip_point(r, 1) - o, ey = ui_clip_point(r, 3) - o;
    float w = length(ex), h = length(ey);
    if (w < 1e-6 || h < 1e-6) return 1e6;
    vec2 l = vec2(dot(p - o, ex) / w, dot(p - o, ey) / h);
    vec2 half_size = vec2(w, h) * 0.5;
    vec2 d = l - half_size;
    int corner = (d.x < 0.0 ? 0 : 1) + (d.y < 0.0 ? 0 : 2);
    float radius = min(clip_paths[r].words[8 + corner], min(half_size.x, half_size.y));
    vec2 q = abs(d) - half_size + vec2(radius);
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
}

float ui_clip_coverage(vec2 p, float clip_index) {
    float cover = 1.0;
    int at = int(clip_index + 0.5) - 1;
    [[dont_unroll]] for (int k = 0; k < 16 && at >= 0; k++) {
        int n = int(clip_paths[at].words[16] + 0.5);
        int kind = int(clip_paths[at].words[18] + 0.5);
        if (kind == 1 && n == 4) {
            cover *= clamp(0.5 - ui_clip_rounded(p, at), 0.0, 1.0);
        } else if (kind == 0 && n >= 3) {
            cover *= clamp(0.5 - ui_clip_polygon(p, at, min(n, 8)), 0.0, 1.0);
        }
        int back = int(clip_paths[at].words[17] + 0.5);
        if (back == 0) break;
        at -= back;
    }
    return cover;
}
