#version 450
// test_texture_array: the whole target in three vertical stripes, stripe k showing element k of a
// texture array binding (the slots from the bound texture's on), nearest sampled.
#extension GL_EXT_nonuniform_qualifier : require

#include "test_full_target.glsl"

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D layers[3];
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    uint k = min(uint(v_uv.x * 3.0), 2u);
    out_color = texture(sampler2D(layers[nonuniformEXT(k)], nearest_clamp), v_uv);
}
#endif
