#version 450
// test_sample_depth: six vertices over the target write, into the samples of the pushed mask, the
// pushed depth plus x / 256 at pixel column x; the multiview twin adds 0.125 per view.
#extension GL_EXT_scalar_block_layout : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#include "test_full_target.glsl"

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_uv;
layout(push_constant, scalar) uniform _Push {
    float depth;
    uint mask;
};
void main() {
    float d = depth + floor(gl_FragCoord.x) / 256.0;
#ifdef QV_MULTIVIEW
    d += 0.125 * float(gl_ViewIndex);
#endif
    gl_FragDepth = d;
    gl_SampleMask[0] = int(mask);
}
#endif
