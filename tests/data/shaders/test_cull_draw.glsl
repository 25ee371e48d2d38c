#version 450
// test_cull_draw: each culled instance drawn as one small triangle over its own pixel of a 64 x 32
// target (instance i at column i % 64, row i / 64), red = its draw + 1 out of 255. The vertex
// index carries the draw: its draws index [0, 1, 2] with base vertex 3 x draw, so a wrong first
// index, base vertex or first instance shows as a wrong colour or place.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(push_constant, scalar) uniform _Push {
    uint _BaseInstance;
};
layout(set = 1, binding = 32, std430) readonly buffer visible_buffer {
    uint visible[];
};
layout(location = 0) flat out vec4 v_color;
void main() {
    uint instance = visible[gl_InstanceIndex];
    uint draw = uint(gl_VertexIndex) / 3u, corner = uint(gl_VertexIndex) % 3u;
    vec2 offset = corner == 0u ? vec2(-0.4, -0.4) : corner == 1u ? vec2(0.8, -0.4) : vec2(-0.4, 0.8);
    vec2 pixel = vec2(float(instance % 64u), float(instance / 64u)) + 0.5 + offset;
    gl_Position = vec4(pixel.x / 32.0 - 1.0, 1.0 - pixel.y / 16.0, 0.0, 1.0);
    v_color = vec4(float(draw + 1u) / 255.0, 1.0, 0.0, 1.0 + float(_BaseInstance) * 0.0);
}
#endif

#define QV_OWN_VERTEX 1
#include "test_triangle_stages.glsl"
