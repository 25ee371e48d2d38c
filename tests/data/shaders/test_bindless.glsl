#version 450
// test_bindless: the whole target in four quadrants, each showing the texture whose slot the push
// constants give for it (left top, right top, left bottom, right bottom), read through the slot
// table with nearest sampling.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_scalar_block_layout : require

#include "test_full_target.glsl"

#ifdef QV_FRAGMENT
layout(push_constant, scalar) uniform _Slots {
    uvec4 slots;
};
layout(set = 2, binding = 32) uniform texture2D textures[];
layout(set = 0, binding = 96) uniform sampler nearest_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    uvec2 q = uvec2(greaterThanEqual(v_uv, vec2(0.5)));
    uint slot = slots[q.y * 2u + q.x];
    out_color = texture(sampler2D(textures[nonuniformEXT(slot)], nearest_clamp), fract(v_uv * 2.0));
}
#endif
