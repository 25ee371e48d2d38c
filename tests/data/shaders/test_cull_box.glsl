#version 450
// test_cull_box: culled instances drawn as their world boxes (eight corners by the vertex index,
// the box's 36 indices), depth tested, flat coloured by instance; the instances are read through
// a visible-index list from the instance's first instance on, as GPU culling leaves them.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(push_constant, scalar) uniform _Push {
    uint _BaseInstance;
};
layout(set = 0, binding = 0, std140) uniform _CullBoxView {
    mat4 view_proj;
};
layout(set = 1, binding = 32, std430) readonly buffer visible_buffer {
    uint visible[];
};
layout(set = 1, binding = 33, std430) readonly buffer instances_buffer {
    uint instances[];
};
layout(location = 0) flat out vec4 v_color;
void main() {
    uint instance = visible[gl_InstanceIndex], w = instance * 8u, corner = uint(gl_VertexIndex) & 7u;
    vec3 lo = uintBitsToFloat(uvec3(instances[w], instances[w + 1u], instances[w + 2u]));
    vec3 hi = uintBitsToFloat(uvec3(instances[w + 3u], instances[w + 4u], instances[w + 5u]));
    vec3 p = vec3((corner & 1u) != 0u ? hi.x : lo.x, (corner & 2u) != 0u ? hi.y : lo.y, (corner & 4u) != 0u ? hi.z : lo.z);
    gl_Position = view_proj * vec4(p, 1.0);
    v_color = vec4(float(instance & 255u) / 255.0, float((instance >> 8) & 255u) / 255.0, 0.5,
                   1.0 + float(_BaseInstance) * 0.0);
}
#endif

#define QV_OWN_VERTEX 1
#include "test_triangle_stages.glsl"
