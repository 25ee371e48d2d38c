#version 450
// Slot tables of every kind and both tile inputs, read by a fragment stage.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_scalar_block_layout : require
layout(set = 2, binding = 32) uniform texture2D slots_2d[];
layout(set = 3, binding = 32) uniform textureCube slots_cube[];
layout(set = 4, binding = 32) uniform texture2DArray slots_array[];
layout(set = 5, binding = 32) uniform texture3D slots_3d[];
layout(set = 6, binding = 32) uniform texture2DArray tile_color;
layout(set = 6, binding = 33) uniform texture2DArray tile_coverage;
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(set = 0, binding = 1, scalar) uniform _Slots {
    uint slot;
};
layout(location = 0) out vec4 out_color;
void main() {
    vec4 c = texture(sampler2D(slots_2d[slot], linear_clamp), vec2(0.5));
    c += texture(samplerCube(slots_cube[slot], linear_clamp), vec3(1.0, 0.0, 0.0));
    c += texture(sampler2DArray(slots_array[slot], linear_clamp), vec3(0.5, 0.5, 1.0));
    c += texture(sampler3D(slots_3d[slot], linear_clamp), vec3(0.5));
    c += texelFetch(sampler2DArray(tile_color, linear_clamp), ivec3(gl_FragCoord.xy, 0), 0);
    c += texelFetch(sampler2DArray(tile_coverage, linear_clamp), ivec3(gl_FragCoord.xy, 0), 0);
    out_color = c;
}
