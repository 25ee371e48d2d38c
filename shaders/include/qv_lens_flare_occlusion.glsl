// qv_lens_flare_occlusion.glsl: the lens flare's occlusion pass (both depth forms): one thread per
// source slot measures how much of a disc around the source the scene hides and keeps it, smoothed,
// in the slot's 48 bytes of the state buffer.
//
// The formula we chose:
// - The disc: `samples` points of a Vogel spiral (radius r sqrt((k + 0.5) / samples), angle
//   2.39996 k + 0.785 x (frame mod 8)), r the occlusion radius in vertical device units, the
//   horizontal offsets scaled by height / width so the disc is round on screen.
// - A point sees the source when the scene's device depth there is not nearer than the source's
//   (reversed depth: d <= source depth; the sun's depth is 0, so only the sky's far plane sees it).
//   Points off the screen see it only with allow_off_screen (flag 2).
// - raw = the share of points that see it. A slot in the reset mask starts at raw; otherwise
//   visibility = (visibility + raw) / 2 each frame. Slots outside the active mask are cleared.
// - Slot layout: (visibility, raw, device x, device y), (depth, samples, frame mod 8, active), 0.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    vec4 sources[8];
    ivec4 counts;
    ivec4 reset;
    vec4 screen;
};
layout(set = 1, binding = 64, std430) buffer _LensFlareState {
    vec4 slots[24];
} state;
layout(set = 2, binding = 32) uniform texture2D depth_tex;

void main() {
    int i = int(gl_GlobalInvocationID.x);
    if (i >= counts.x || i >= 8) return;
    vec4 src = sources[i];
    bool live = ((reset.y >> i) & 1) != 0;
    if (!live) {
        state.slots[i * 3] = vec4(0.0, 0.0, src.xy);
        state.slots[i * 3 + 1] = vec4(src.z, 0.0, float(counts.z), 0.0);
        state.slots[i * 3 + 2] = vec4(0.0);
        return;
    }
    ivec2 size = textureSize(depth_tex, 0);
    int n = max(counts.y, 1);
    float r = screen.y, aspect_inv = 1.0 / max(screen.x, 1e-6);
    bool off_ok = (counts.w & 2) != 0;
    float seen = 0.0;
    for (int k = 0; k < n; k++) {
        float rad = r * sqrt((float(k) + 0.5) / float(n));
        float a = 2.39996 * float(k) + 0.785 * float(counts.z);
        vec2 p = src.xy + vec2(cos(a) * rad * aspect_inv, sin(a) * rad);
        vec2 uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThanEqual(uv, vec2(1.0)))) {
            seen += off_ok ? 1.0 : 0.0;
            continue;
        }
        float d = texelFetch(depth_tex, ivec2(uv * vec2(size)), 0).r;
        seen += d <= src.z ? 1.0 : 0.0;
    }
    float raw = seen / float(n);
    float prev = state.slots[i * 3].x;
    float vis = ((reset.x >> i) & 1) != 0 ? raw : 0.5 * (prev + raw);
    state.slots[i * 3] = vec4(vis, raw, src.xy);
    state.slots[i * 3 + 1] = vec4(src.z, float(n), float(counts.z), 1.0);
    state.slots[i * 3 + 2] = vec4(0.0);
}
