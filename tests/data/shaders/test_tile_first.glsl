#version 450
// test_tile_first: the first stage of a tile pass: the left half of the target renders red with
// full coverage; the right half renders nothing and keeps the clears.

#include "test_full_target.glsl"

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_coverage;
void main() {
    if (v_uv.x >= 0.5) discard;
    out_color = vec4(1.0, 0.0, 0.0, 1.0);
    out_coverage = vec4(1.0);
}
#endif
