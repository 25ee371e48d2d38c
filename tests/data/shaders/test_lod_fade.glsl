#version 450
// test_lod_fade: the shaders' LOD-fade dither for every fade byte over an 8 x 8 block of pixels:
// word fade x 64 + y x 8 + x is 1 where the byte draws that pixel.
#extension GL_EXT_scalar_block_layout : require
#include "qv_lod_fade.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 1, binding = 64, scalar) buffer _Covers {
    uint covers[];
};
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= 256u * 64u) return;
    uint fade = i / 64u, y = (i / 8u) % 8u, x = i % 8u;
    covers[i] = qv_lod_fade_covers(fade, uvec2(x, y)) ? 1u : 0u;
}
#endif
